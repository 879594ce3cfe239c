#pragma once
// The 32-byte master key that seals provider API keys in the settings table.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json.hpp"

namespace orvane_core::crypto {

struct CryptoError {
  std::string message;
};

// "providers.<backend>.api_key": at least 10 bytes, exact prefix and suffix.
bool is_sensitive_key(std::string_view key);
// A JSON object whose "alg" is the string "aes-256-gcm".
bool is_encrypted_envelope(const json::Json& value);

class MasterKey {
 public:
  explicit MasterKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  ~MasterKey();
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  // ORVANE_MASTER_KEY, trimmed: 64 hexadecimal digits. Unset or blank: none.
  static std::expected<std::optional<std::shared_ptr<const MasterKey>>, CryptoError> from_env();
  static std::expected<std::optional<std::shared_ptr<const MasterKey>>, CryptoError> from_text(
      std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  // The envelope {"alg":"aes-256-gcm","ct":…,"n":…,"v":1} of `plaintext`,
  // with a fresh random nonce.
  std::expected<json::Json, CryptoError> encrypt(std::string_view plaintext) const;
  // The plaintext of an envelope.
  std::expected<std::string, CryptoError> decrypt(const json::Json& envelope) const;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

} // namespace orvane_core::crypto
