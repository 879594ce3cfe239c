#pragma once
// Where Orvane keeps its files on this machine. The gateway and the companion
// both ask here, so they agree on every folder:
//
// - the data root, $XDG_DATA_HOME/orvane, else $HOME/.local/share/orvane:
//   the default database, config.json, the model catalog cache, downloads/,
//   models/, inference-servers/, the vault and its desktop password;
// - the state folder, $HOME/.local/state/orvane: the log folder and the
//   companion's record of the gateway it started;
// - the log folder, $HOME/.local/state/orvane/log.
//
// "." stands in for an unset HOME; XDG_DATA_HOME counts only when it is an
// absolute path, as the XDG base-directory rules say. No other variable
// moves them.
#include <string>

namespace orvane_core::paths {

// $HOME, or "." when it is unset.
std::string home_dir();

// $XDG_DATA_HOME/orvane, else <home>/.local/share/orvane (no trailing slash).
std::string data_root();

// <home>/.local/state/orvane (no trailing slash).
std::string state_dir();

// <home>/.local/state/orvane/log (no trailing slash).
std::string log_dir();

} // namespace orvane_core::paths
