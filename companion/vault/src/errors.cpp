/*
 * Builds each VaultError through a named function that fixes its kind, composes the message and
 * fills the fields that kind carries. The other fields keep their defaults, so rc() and strength()
 * mean something for their own kind alone.
 */
#include "companion/vault/src/errors.hpp"

namespace orvane_vault {

VaultError VaultError::corrupt(std::string detail) {
  VaultError e(Kind::corrupt, "Vault file corrupt: " + detail);
  e.detail_ = std::move(detail);
  return e;
}

VaultError VaultError::wrong_seed(std::string detail) {
  VaultError e(Kind::wrong_seed, "Recovery-seed problem: " + detail);
  e.detail_ = std::move(detail);
  return e;
}

VaultError VaultError::kdf_failed(std::int32_t rc) {
  VaultError e(Kind::kdf_failed, "Argon2id failed: rc=" + std::to_string(rc));
  e.rc_ = rc;
  return e;
}

VaultError VaultError::weak_password(PasswordStrength strength) {
  VaultError e(Kind::weak_password, "Password is too weak (" + std::string(to_string(strength)) + ")");
  e.strength_ = strength;
  return e;
}

// The message is composed before both arguments are moved into the fields, since a moved-from
// string can no longer be relied on for its text. A failed read gives, for example, "Vault I/O
// error (read vault.seal): No such file or directory".
VaultError VaultError::io(std::string operation, std::optional<std::string> underlying) {
  std::string message = "Vault I/O error (" + operation + ")";
  if (underlying) message += ": " + *underlying;
  VaultError e(Kind::io, std::move(message));
  e.detail_ = std::move(operation);
  e.underlying_ = std::move(underlying);
  return e;
}

VaultError VaultError::already_exists() { return VaultError(Kind::already_exists, "Vault already exists"); }

VaultError VaultError::not_found() { return VaultError(Kind::not_found, "Vault not found"); }

VaultError VaultError::wrong_password() { return VaultError(Kind::wrong_password, "Wrong master password"); }

} // namespace orvane_vault
