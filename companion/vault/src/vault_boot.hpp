#pragma once
// The companion's one owner of the open vault. At start-up it opens the vault,
// or creates one with a fresh gateway master key and console token, without
// asking anyone; afterwards every read and write of a vault item goes through
// it. One non-recursive mutex is held for each whole operation, key
// derivation included.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/vault/src/errors.hpp"
#include "companion/vault/src/vault.hpp"

namespace orvane_vault {

struct VaultBootResult {
  enum class Kind { created_fresh, unlocked_existing };
  Kind kind = Kind::unlocked_existing;
  std::vector<std::string> mnemonic;  // the 24 words, for created_fresh only

  static VaultBootResult created_fresh(std::vector<std::string> mnemonic) {
    return {Kind::created_fresh, std::move(mnemonic)};
  }
  static VaultBootResult unlocked_existing() { return {}; }
};

class VaultBootError : public std::exception {
 public:
  enum class Kind { create, unlock, already_booted, password_missing };

  static VaultBootError create(VaultError error);
  static VaultBootError unlock(VaultError error);
  static VaultBootError already_booted();
  // Desktop mode: a vault exists but the file with its password does not.
  static VaultBootError password_missing(const std::string& vault_folder, const std::string& password_file);

  Kind kind() const { return kind_; }
  // The vault's error for create and unlock.
  const std::optional<VaultError>& vault_error() const { return vault_error_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  VaultBootError(Kind kind, std::string message, std::optional<VaultError> error)
      : kind_(kind), message_(std::move(message)), vault_error_(std::move(error)) {}
  Kind kind_;
  std::string message_;
  std::optional<VaultError> vault_error_;
};

class VaultBoot {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The companion uses shared(); tests build their own instances.
  explicit VaultBoot(Clock now = std::chrono::system_clock::now);
  VaultBoot(const VaultBoot&) = delete;
  VaultBoot& operator=(const VaultBoot&) = delete;

  static VaultBoot& shared();

  bool is_open();

  // Opens the vault with the password, or creates it (with master_key and
  // console_token) when there is none. Throws VaultBootError; a failure that
  // is not the vault's own passes through and counts as a boot.
  VaultBootResult bootstrap(std::string_view master_password);

  // bootstrap with the desktop vault password. A vault that does not open
  // with it (wrong password or damaged file) is set aside under
  // "<file>.pre-authless-<UTC stamp>" and replaced by a new one; any other
  // unlock failure (an unreadable file, a failed derivation) is thrown and
  // the files stay, since a new vault would strand every value the gateway
  // encrypted under the old master key. So is a vault whose password file is
  // gone (password_missing): no password is made up for it, and its files
  // stay for the user to bring the password file back or recover.
  VaultBootResult bootstrap_desktop();

  // Store or remove one item and write vault.enc; false when no vault is open
  // or the write failed (logged). Never throw.
  bool set(const std::string& key, std::string value);
  bool remove(const std::string& key);
  std::optional<std::string> get(const std::string& key);

  // master_key and console_token, each only when present; empty before a boot.
  std::map<std::string, std::string> snapshot_for_zozire();

  // ORVANE_VAULT_DEV_PASSWORD when set and not empty. Read only here.
  static std::optional<std::string> dev_password_from_env();
  // This installation's desktop vault password, generated and stored on first use.
  static std::string desktop_vault_password();

 private:
  void archive_existing_vault();

  Clock now_;
  std::mutex lock_;
  std::optional<Vault> vault_;
  bool booted_once_ = false;
};

} // namespace orvane_vault
