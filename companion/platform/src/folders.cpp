/*
 * Passes folder queries on to the core paths module, derives the executable's folder from the
 * target of the /proc/self/exe link, and returns version strings fixed at compile time.
 */
#include "companion/platform/src/folders.hpp"

#include "core/src/paths.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#ifndef ORVANE_COMPANION_VERSION
#define ORVANE_COMPANION_VERSION "dev"
#endif
#ifndef ORVANE_COMPANION_BUILD
#define ORVANE_COMPANION_BUILD "0"
#endif

namespace orvane_platform::folders {

std::string home_dir() { return orvane_core::paths::home_dir(); }

std::string data_root() { return orvane_core::paths::data_root(); }

std::string state_dir() { return orvane_core::paths::state_dir(); }

std::string log_dir() { return orvane_core::paths::log_dir(); }

std::string executable_dir() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink() adds no null byte, so the returned length n bounds the string; a target of
  // /opt/app/bin/tool gives /opt/app/bin.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For /tool the general case below would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string resources_dir() { return executable_dir() + "/resources"; }

std::string app_version() { return ORVANE_COMPANION_VERSION; }

std::string app_build() { return ORVANE_COMPANION_BUILD; }

} // namespace orvane_platform::folders
