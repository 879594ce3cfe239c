#include "companion/app/src/paths.hpp"

#include "companion/platform/src/folders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace orvane_companion {

namespace folders = orvane_platform::folders;

std::string Paths::appSupport() { return folders::data_root(); }

std::string Paths::logsDir() { return folders::log_dir(); }

std::string Paths::launchAgentPlist() {
  return folders::home_dir() + "/Library/LaunchAgents/com.quelk.orvane.zozire.plist";
}

std::string Paths::bundledZozireBinary() {
  const std::string resource = folders::resources_dir() + "/orvane-standalone";
  struct stat info{};
  if (::stat(resource.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return resource;
  return folders::executable_dir() + "/orvane-standalone";
}

void Paths::ensureDirectories() {
  // The launch-agent folder is not created: an older installation's file is
  // only looked for, and this system never had one to put there.
  std::filesystem::create_directories(appSupport());
  std::filesystem::create_directories(logsDir());
}

std::string gateway_database_path() {
  if (const char* value = std::getenv("ORVANE_DB_PATH")) return value;
  return folders::data_root() + "/orvane.db";
}

} // namespace orvane_companion
