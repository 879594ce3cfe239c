#pragma once
// Where Orvane keeps its files on this machine. The gateway and the companion
// both ask here, so they agree on every folder:
//
// - the data root, $HOME/.local/share/orvane: the default database,
//   config.json, the model catalog cache, downloads/, models/,
//   inference-servers/ and the vault;
// - the log folder, $HOME/.local/state/orvane/log.
//
// "." stands in for an unset HOME. No other variable moves them.
#include <string>

namespace orvane_core::paths {

// $HOME, or "." when it is unset.
std::string home_dir();

// <home>/.local/share/orvane (no trailing slash).
std::string data_root();

// <home>/.local/state/orvane/log (no trailing slash).
std::string log_dir();

} // namespace orvane_core::paths
