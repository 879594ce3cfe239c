#include "orvane/companion/vault_files.hpp"

#include "orvane/companion/paths.hpp"
#include "orvane/platform/folders.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane_companion::vault_files {

std::string seal_file() { return Paths::appSupport() + "/vault.seal"; }

std::string enc_file() { return Paths::appSupport() + "/vault.enc"; }

std::string desktop_password_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The base directory rules ignore a relative value.
  if (config && config[0] == '/') return std::string(config) + "/orvane/desktop-vault-password";
  return orvane_platform::folders::home_dir() + "/.config/orvane/desktop-vault-password";
}

std::expected<void, std::string> wipe() {
  for (const auto& path : {seal_file(), enc_file(), desktop_password_file()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("remove " + path + ": " + std::strerror(errno));
    }
  }
  return {};
}

} // namespace orvane_companion::vault_files
