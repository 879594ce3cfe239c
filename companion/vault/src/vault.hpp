#pragma once
// The open vault: the master secret and the items it protects, with the
// operations that create, open, re-seal and remove the vault's files.
//
// Every operation that can fail throws VaultError, except where a system error
// is passed on as it is (noted). Nothing here locks: the vault boot owns the
// one open vault and serialises its use.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "companion/vault/src/errors.hpp"
#include "companion/vault/src/password_strength.hpp"
#include "companion/vault/src/secret.hpp"

namespace orvane_vault {

class Vault {
 public:
  struct CreateResult;

  // True when both vault.seal and vault.enc exist (the seal is looked for first).
  static bool exists();
  static PasswordStrength password_strength(std::string_view password) { return rate_password(password); }

  // Refuses a weak password and an existing vault; writes vault.seal (seal
  // counter 1), then an empty vault.enc (item counter 1).
  static CreateResult create(std::string_view master_password);
  static Vault unlock(std::string_view master_password);
  // Opens vault.enc with the secret the words stand for and seals that secret
  // under a new password (seal counter of the old seal plus 1, or 1).
  static Vault unlock_with_seed(std::span<const std::string> mnemonic, std::string_view new_password);
  // Removes vault.seal, then vault.enc; a removal failure is thrown as
  // std::filesystem::filesystem_error and stops.
  static void wipe();

  // Raises the item counter (even when the write then fails) and writes vault.enc.
  void seal();
  void change_password(std::string_view old_password, std::string_view new_password);
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, std::string value);
  // Writes nothing when the key is absent.
  void remove(const std::string& key);
  // In ascending order.
  std::vector<std::string> keys() const;

  const SecretKey& master_key() const { return master_key_; }
  std::uint64_t enc_counter() const { return enc_counter_; }

  Vault(const Vault&) = default;
  Vault(Vault&&) = default;
  Vault& operator=(const Vault&) = default;
  Vault& operator=(Vault&&) = default;
  ~Vault();

 private:
  Vault(SecretKey master_key, std::map<std::string, std::string> items, std::uint64_t enc_counter)
      : master_key_(std::move(master_key)), items_(std::move(items)), enc_counter_(enc_counter) {}

  SecretKey master_key_;
  std::map<std::string, std::string> items_;
  std::uint64_t enc_counter_ = 0;
};

struct Vault::CreateResult {
  Vault vault;
  std::vector<std::string> mnemonic;  // the 24 words of the master secret; stored nowhere
};

} // namespace orvane_vault
