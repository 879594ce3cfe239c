#include "orvane/core/paths.hpp"

#include "orvane/core/text.hpp"

namespace orvane_core::paths {

std::string home_dir() { return text::env("HOME").value_or("."); }

std::string data_root() { return home_dir() + "/.local/share/orvane"; }

std::string log_dir() { return home_dir() + "/.local/state/orvane/log"; }

} // namespace orvane_core::paths
