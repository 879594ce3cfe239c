/*
 * Builds folder paths from environment variables on each call; no folder is created or checked.
 */
#include "core/src/paths.hpp"

#include "core/src/text.hpp"

namespace orvane_core::paths {

std::string home_dir() { return text::env("HOME").value_or("."); }

std::string data_root() {
  // The empty test must precede front(), which needs a character.
  if (auto xdg = text::env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg + "/orvane";
  return home_dir() + "/.local/share/orvane";
}

std::string state_dir() { return home_dir() + "/.local/state/orvane"; }

std::string log_dir() { return state_dir() + "/log"; }

} // namespace orvane_core::paths
