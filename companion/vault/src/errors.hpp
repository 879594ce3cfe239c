#pragma once
// The errors of the vault files and their operations. The message of each is
// the text the companion shows; none carries a password, key or phrase.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "companion/vault/src/password_strength.hpp"

namespace orvane_vault {

class VaultError : public std::exception {
 public:
  enum class Kind { corrupt, wrong_seed, kdf_failed, weak_password, io, already_exists, not_found, wrong_password };

  static VaultError corrupt(std::string detail);
  static VaultError wrong_seed(std::string detail);
  static VaultError kdf_failed(std::int32_t rc);
  static VaultError weak_password(PasswordStrength strength);
  // `operation` names what failed; `underlying` is the failure's own text.
  static VaultError io(std::string operation, std::optional<std::string> underlying = std::nullopt);
  static VaultError already_exists();
  static VaultError not_found();
  static VaultError wrong_password();

  Kind kind() const { return kind_; }
  // The detail of corrupt and wrong_seed, the operation of io.
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& underlying() const { return underlying_; }
  std::int32_t rc() const { return rc_; }
  PasswordStrength strength() const { return strength_; }

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  VaultError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string detail_;
  std::optional<std::string> underlying_;
  std::int32_t rc_ = 0;
  PasswordStrength strength_ = PasswordStrength::too_short;
};

} // namespace orvane_vault
