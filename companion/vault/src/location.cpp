/*
 * Keeps an optional folder override behind a mutex and builds both file paths from it at each
 * call, so a later change also moves paths asked for afterwards.
 */
#include "companion/vault/src/location.hpp"

#include <mutex>
#include <optional>

#include "core/src/paths.hpp"

namespace orvane_vault {

namespace {

std::mutex& location_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& configured() {
  static std::optional<std::string> dir;
  return dir;
}

} // namespace

std::string VaultLocation::directory() {
  std::lock_guard lock(location_mutex());
  // The fallback is an argument, so data_root() is called even when a folder is set.
  return configured().value_or(orvane_core::paths::data_root());
}

void VaultLocation::set_directory(std::string directory) {
  std::lock_guard lock(location_mutex());
  configured() = std::move(directory);
}

std::string VaultLocation::seal_file() { return directory() + "/vault.seal"; }

std::string VaultLocation::enc_file() { return directory() + "/vault.enc"; }

} // namespace orvane_vault
