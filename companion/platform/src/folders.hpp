#pragma once
// The companion's folders and its own identity on this machine.
//
// The home folder, the data root and the log folder come from the core
// library's paths module, so the companion and the gateway agree on where
// config.json, downloads, models, the vault and the logs live. The
// companion's own folder is the folder of its executable, read from
// /proc/self/exe (the first argument is a bare name when the program is
// started through PATH); its resources lie in "resources" there.
#include <string>

namespace orvane_platform::folders {

// $HOME, or "." when it is unset.
std::string home_dir();
// $XDG_DATA_HOME/orvane, else ~/.local/share/orvane
std::string data_root();
// ~/.local/state/orvane: the log folder and the companion's own records
std::string state_dir();
// ~/.local/state/orvane/log
std::string log_dir();

// The folder that holds the running executable (no trailing slash); "." when
// it cannot be read.
std::string executable_dir();
// executable_dir() + "/resources"
std::string resources_dir();

// The companion's version and build, set at compile time; "dev" and "0" when
// the build does not set them.
std::string app_version();
std::string app_build();

} // namespace orvane_platform::folders
