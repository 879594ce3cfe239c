#pragma once
// The companion's fixed file locations, computed at every use from the home
// folder (so a changed HOME is seen at once).
#include <string>

namespace orvane_companion {

struct Paths {
  // The data folder: preferences, vault files, catalogs, downloads, models,
  // server packages (~/.local/share/orvane).
  static std::string appSupport();
  // The log folder (~/.local/state/orvane/log).
  static std::string logsDir();
  // The launch-agent file of an older installation; only looked for and
  // removed.
  static std::string launchAgentPlist();
  // orvane-standalone among the resources, else beside the executable.
  static std::string bundledZozireBinary();
  // Creates the data folder and the log folder with their parents; throws
  // std::filesystem::filesystem_error on the first failure.
  static void ensureDirectories();
};

// The database a companion-run gateway opens: ORVANE_DB_PATH when set, else
// orvane.db in the data folder.
std::string gateway_database_path();

} // namespace orvane_companion
