/*
 * Overwrites secret memory through OpenSSL before it is released, and compares keys in constant
 * time.
 */
#include "companion/vault/src/secret.hpp"

#include <openssl/crypto.h>

#include "core/src/crypto/digest.hpp"

namespace orvane_vault {

void cleanse(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void cleanse(std::string& text) {
  // The whole capacity: text that was shortened keeps its old bytes there.
  if (text.capacity() > 0) {
    // Growing to the present capacity does not reallocate, so the old bytes are overwritten in
    // place: 5 characters in a capacity of 15 wipe 15 bytes.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
  }
  text.clear();
}

void cleanse(std::vector<std::string>& texts) {
  for (auto& t : texts) cleanse(t);
  texts.clear();
}

SecretKey::SecretKey(std::span<const std::uint8_t, key_length> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SecretKey::equals(const SecretKey& other) const {
  return orvane_core::crypto::constant_time_equal(bytes_, other.bytes_);
}

} // namespace orvane_vault
