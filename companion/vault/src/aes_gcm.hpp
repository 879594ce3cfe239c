#pragma once
// AES-256-GCM with additional authenticated data (OpenSSL EVP), 12-byte
// nonces and 16-byte tags.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane_vault {

inline constexpr std::size_t nonce_length = 12;
inline constexpr std::size_t tag_length = 16;

// OpenSSL failed while sealing (not a fault of any input).
class AesGcmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GcmSealed {
  std::vector<std::uint8_t> ciphertext;
  std::array<std::uint8_t, tag_length> tag{};
};

// Throws AesGcmError.
GcmSealed aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

struct GcmOpenFailure {
  enum class Kind { bad_nonce, not_authentic } kind;
  std::string text;
};

// Writes the plaintext into `out` only when the tag checks.
std::expected<void, GcmOpenFailure> aes_gcm_open(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<const std::uint8_t> tag, std::span<std::uint8_t> out);

} // namespace orvane_vault
