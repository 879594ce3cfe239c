/*
 * Opens or creates one vault per object and then serves its values under a lock. A flag lets
 * bootstrap() succeed once; it is set on entry and cleared on a vault error, so a refused attempt
 * can be repeated. The desktop variant supplies a stored password, and when the existing vault
 * does not open with it, moves the files aside and boots again into a new vault. Without an open
 * vault, the accessors return false or an empty result instead of throwing.
 */
#include "companion/vault/src/vault_boot.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "companion/platform/src/system_log.hpp"
#include "companion/vault/src/desktop_password.hpp"
#include "companion/vault/src/location.hpp"
#include "companion/vault/src/random.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/text.hpp"

namespace orvane_vault {

namespace {

std::string hex32() {
  // 32 bytes become 64 hex digits; only the byte form is wiped here, as the text goes to the
  // caller.
  auto bytes = random_bytes(32);
  std::string hex = orvane_core::crypto::hex_lower(bytes);
  cleanse(bytes);
  return hex;
}

// ISO-8601 UTC without colons: 2026-03-01T080509Z.
std::string archive_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H%M%SZ", &tm);
  return buf;
}

void log_error(const std::string& message) {
  orvane_platform::system_log().write(orvane_platform::SystemLogLevel::error, message);
}

} // namespace

VaultBootError VaultBootError::create(VaultError error) {
  // Built before the error is moved into the result, while its message can still be read.
  std::string message = "VaultBoot: vault create failed \u2014 " + error.message();
  return VaultBootError(Kind::create, std::move(message), std::move(error));
}

VaultBootError VaultBootError::unlock(VaultError error) {
  std::string message = "VaultBoot: vault unlock failed \u2014 " + error.message();
  return VaultBootError(Kind::unlock, std::move(message), std::move(error));
}

VaultBootError VaultBootError::already_booted() {
  return VaultBootError(Kind::already_booted, "VaultBoot: bootstrap() already called this process", std::nullopt);
}

VaultBootError VaultBootError::password_missing(const std::string& vault_folder, const std::string& password_file) {
  return VaultBootError(Kind::password_missing,
                        "VaultBoot: vault password missing \u2014 the vault in " + vault_folder +
                            " opens with the desktop vault password file " + password_file +
                            ", which is gone. The vault was left untouched: put that file back (from a backup), "
                            "or start afresh with `orvane-companion --uninstall`, which deletes the vault and with it "
                            "the stored provider keys.",
                        std::nullopt);
}

VaultBoot::VaultBoot(Clock now) : now_(std::move(now)) {}

VaultBoot& VaultBoot::shared() {
  // Built on first use; the language makes this initialisation safe against concurrent first
  // calls.
  static VaultBoot instance;
  return instance;
}

bool VaultBoot::is_open() {
  std::lock_guard lock(lock_);
  return vault_.has_value();
}

VaultBootResult VaultBoot::bootstrap(std::string_view master_password) {
  std::lock_guard lock(lock_);
  if (booted_once_) throw VaultBootError::already_booted();
  booted_once_ = true;

  if (Vault::exists()) {
    try {
      vault_ = Vault::unlock(master_password);
    } catch (VaultError& e) {
      // Clears the flag so that the caller may try again, for example with another password.
      booted_once_ = false;
      throw VaultBootError::unlock(std::move(e));
    }
    return VaultBootResult::unlocked_existing();
  }

  try {
    auto created = Vault::create(master_password);
    // Each set() rewrites the item file, so a new vault ends up at item counter 3: 1 from
    // create(), then 2 and 3 for these values.
    created.vault.set("master_key", hex32());
    created.vault.set("console_token", hex32());
    // Assigned once both values are stored, so is_open() stays false when one of the steps above
    // throws.
    vault_ = std::move(created.vault);
    return VaultBootResult::created_fresh(std::move(created.mnemonic));
  } catch (VaultError& e) {
    booted_once_ = false;
    throw VaultBootError::create(std::move(e));
  }
}

// Does not hold lock_ itself, because bootstrap() and archive_existing_vault() each take it.
VaultBootResult VaultBoot::bootstrap_desktop() {
  auto stored = DesktopVaultPassword::load();
  if (!stored) {
    // A new password would only open a new vault: the one on disk would be
    // set aside with every value the gateway encrypted under its master key.
    struct stat info{};
    // Stricter than Vault::exists(): one of the two files is enough to stop, and lstat notices
    // even a dangling link.
    for (const auto& path : {VaultLocation::seal_file(), VaultLocation::enc_file()}) {
      if (::lstat(path.c_str(), &info) == 0)
        throw VaultBootError::password_missing(VaultLocation::directory(), DesktopVaultPassword::file_path());
    }
    stored = DesktopVaultPassword::load_or_create();
  }
  const SecretText password(std::move(*stored));
  try {
    return bootstrap(password.get());
  } catch (const VaultBootError& e) {
    // Only an unlock that failed for a wrong password or a corrupt vault goes on to archiving.
    // Other failures are passed up with the files still in place.
    if (e.kind() != VaultBootError::Kind::unlock) throw;
    const auto kind = e.vault_error()->kind();
    if (kind != VaultError::Kind::wrong_password && kind != VaultError::Kind::corrupt) throw;
    log_error("VaultBoot: existing password vault could not be unlocked by desktop authless mode; archiving old vault: " +
              e.vault_error()->message());
  }
  // Once the files are moved, Vault::exists() is false, so the second bootstrap() takes the create
  // path with the same password.
  archive_existing_vault();
  return bootstrap(password.get());
}

void VaultBoot::archive_existing_vault() {
  std::lock_guard lock(lock_);
  // Taken once for both files, so a pair can be matched by its suffix:
  // vault.seal.pre-authless-2026-03-01T080509Z goes with the vault.enc of the same stamp.
  const std::string stamp = archive_stamp(now_());
  for (const auto& path : {VaultLocation::seal_file(), VaultLocation::enc_file()}) {
    struct stat st{};
    // A file that is not there is skipped, so a lone seal or item file is archived as well.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const std::string target = path + ".pre-authless-" + stamp;
    // Never over an earlier archive (two in the same second).
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
      throw std::filesystem::filesystem_error("archive vault", path, target,
                                              std::error_code(errno, std::generic_category()));
  }
  booted_once_ = false;
}

bool VaultBoot::set(const std::string& key, std::string value) {
  std::lock_guard lock(lock_);
  // The caller gets the same false for a closed vault as for a failed write; only the latter is
  // logged.
  if (!vault_) return false;
  try {
    vault_->set(key, std::move(value));
    return true;
  } catch (const std::exception& e) {
    // Names the key and the error, and leaves the value out of the log.
    log_error("VaultBoot.set(" + key + ") failed: " + e.what());
    return false;
  }
}

bool VaultBoot::remove(const std::string& key) {
  std::lock_guard lock(lock_);
  if (!vault_) return false;
  try {
    // An absent key is no failure: Vault::remove returns without writing, and the result is true.
    vault_->remove(key);
    return true;
  } catch (const std::exception& e) {
    log_error("VaultBoot.delete(" + key + ") failed: " + e.what());
    return false;
  }
}

std::optional<std::string> VaultBoot::get(const std::string& key) {
  std::lock_guard lock(lock_);
  // An empty result may mean a closed vault or an absent key; is_open() tells them apart.
  if (!vault_) return std::nullopt;
  return vault_->get(key);
}

std::map<std::string, std::string> VaultBoot::snapshot_for_zozire() {
  std::lock_guard lock(lock_);
  std::map<std::string, std::string> out;
  if (!vault_) return out;
  // Limited to these two keys, so other stored items stay out of the copy; one that is absent is
  // left out rather than added empty.
  for (const char* key : {"master_key", "console_token"})
    if (auto value = vault_->get(key)) out.emplace(key, std::move(*value));
  return out;
}

std::optional<std::string> VaultBoot::dev_password_from_env() {
  auto value = orvane_core::text::env("ORVANE_VAULT_DEV_PASSWORD");
  // A variable that is set but empty counts as unset, so it is not taken for an empty password.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string VaultBoot::desktop_vault_password() { return DesktopVaultPassword::load_or_create(); }

} // namespace orvane_vault
