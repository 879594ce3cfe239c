/*
 * Hands out the vault's file paths and removes the vault with its generated password, turning
 * exceptions and errno values into error texts.
 */
#include "companion/app/src/vault_files.hpp"

#include "companion/vault/src/desktop_password.hpp"
#include "companion/vault/src/location.hpp"
#include "companion/vault/src/vault.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvane_companion::vault_files {

std::string seal_file() { return orvane_vault::VaultLocation::seal_file(); }

std::string enc_file() { return orvane_vault::VaultLocation::enc_file(); }

std::string desktop_password_file() { return orvane_vault::DesktopVaultPassword::file_path(); }

std::expected<void, std::string> wipe() {
  try {
    // Must come first: if it throws, the password files are not touched, so a vault left behind
    // keeps its password.
    orvane_vault::Vault::wipe();
  } catch (const std::filesystem::filesystem_error& e) {
    // Caught before its base class std::exception, so that the text can name the path.
    return std::unexpected("remove " + e.path1().string() + ": " + e.code().message());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The generated password opens only the vault just removed.
  for (const auto& password : {desktop_password_file(), orvane_vault::DesktopVaultPassword::legacy_file_path()}) {
    // ENOENT counts as done, so a repeated wipe succeeds.
    if (::unlink(password.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("remove " + password + ": " + std::strerror(errno));
    }
  }
  return {};
}

} // namespace orvane_companion::vault_files
