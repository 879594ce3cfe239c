/*
 * Protects a key-value map with a random master secret, which a second file seals under the
 * password. Opening goes from the password or the recovery words to the secret, and from the
 * secret to the items. Changing an item rewrites the item file, while changing the password
 * rewrites only the seal. The two counters run apart: the seal's is read from the old seal and
 * raised, the items' is carried in memory.
 */
#include "companion/vault/src/vault.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "companion/vault/src/bip39.hpp"
#include "companion/vault/src/files.hpp"
#include "companion/vault/src/location.hpp"
#include "companion/vault/src/random.hpp"

namespace orvane_vault {

namespace {

bool file_exists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot
  // be examined.
  return ::stat(path.c_str(), &st) == 0;
}

void require_strong(std::string_view password) {
  const auto strength = rate_password(password);
  if (!is_ok(strength)) throw VaultError::weak_password(strength);
}

files::Salt fresh_salt() {
  files::Salt salt{};
  fill_random(salt);
  return salt;
}

} // namespace

Vault::~Vault() {
  // The items hold the gateway's master key and console token.
  for (auto& [key, value] : items_) cleanse(value);
}

bool Vault::exists() {
  return file_exists(VaultLocation::seal_file()) && file_exists(VaultLocation::enc_file());
}

Vault::CreateResult Vault::create(std::string_view master_password) {
  require_strong(master_password);
  if (exists()) throw VaultError::already_exists();
  files::ensure_directory();
  SecretKey secret;
  fill_random(secret.mutable_bytes());
  files::write_seal(secret, master_password, fresh_salt(), 1);
  // Starts at 0 so that the seal() below writes the first item file with counter 1.
  Vault vault(secret, {}, 0);
  vault.seal();
  // The words are made last, so no failure path leaves a copy of them behind.
  return CreateResult{std::move(vault), BIP39::encode(secret.bytes())};
}

Vault Vault::unlock(std::string_view master_password) {
  if (!exists()) throw VaultError::not_found();
  const files::SealContents seal = files::read_seal(master_password);
  files::EncContents enc = files::read_enc(seal.master_secret);
  return Vault(seal.master_secret, std::move(enc.items), enc.counter);
}

Vault Vault::unlock_with_seed(std::span<const std::string> mnemonic, std::string_view new_password) {
  require_strong(new_password);
  // Asks for the item file alone, since the seal may be lost or unreadable when the words are
  // used.
  if (!file_exists(VaultLocation::enc_file())) throw VaultError::not_found();
  SecretKey secret;
  try {
    secret = BIP39::decode(mnemonic);
  } catch (const BIP39Error& e) {
    throw VaultError::wrong_seed(e.message());
  }
  files::EncContents enc;
  try {
    // Decrypting is the real test of the words: a valid phrase of another vault decodes, yet fails
    // here.
    enc = files::read_enc(secret);
  } catch (const std::exception& e) {
    throw VaultError::wrong_seed(std::string("decryption with derived key failed: ") + e.what());
  }
  std::uint64_t counter = 0;
  try {
    counter = files::read_seal_counter();
  } catch (...) {
    counter = 0;  // no seal, or an unreadable one: the new seal starts again
  }
  // Comes after the items have opened, so wrong words leave the old seal as it was.
  files::write_seal(secret, new_password, fresh_salt(), counter + 1);
  return Vault(secret, std::move(enc.items), enc.counter);
}

void Vault::wipe() {
  for (const auto& path : {VaultLocation::seal_file(), VaultLocation::enc_file()}) {
    if (file_exists(path)) std::filesystem::remove(path);
  }
}

void Vault::seal() {
  ++enc_counter_;  // wraps modulo 2^64; stays raised when the write fails
  files::write_enc(master_key_, items_, enc_counter_);
}

void Vault::change_password(std::string_view old_password, std::string_view new_password) {
  require_strong(new_password);
  const files::SealContents seal = files::read_seal(old_password);
  // The seal is read afresh from disk, and the comparison catches one that opens with the old
  // password but belongs to another secret.
  if (!seal.master_secret.equals(master_key_))
    throw VaultError::corrupt("seal master_secret does not match in-memory key");
  files::write_seal(master_key_, new_password, fresh_salt(), seal.counter + 1);
}

std::optional<std::string> Vault::get(const std::string& key) const {
  const auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // Hands out a copy, which the wiping in this class does not reach.
  return it->second;
}

void Vault::set(const std::string& key, std::string value) {
  auto it = items_.find(key);
  if (it != items_.end()) {
    // Wiped before the assignment, which may release the old buffer with the text still in it.
    cleanse(it->second);
    it->second = std::move(value);
  } else {
    items_.emplace(key, std::move(value));
  }
  seal();
}

void Vault::remove(const std::string& key) {
  const auto it = items_.find(key);
  if (it == items_.end()) return;
  cleanse(it->second);
  items_.erase(it);
  seal();
}

std::vector<std::string> Vault::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [key, value] : items_) out.push_back(key);
  return out;
}

} // namespace orvane_vault
