#pragma once
// The two vault files, byte for byte (all integers big-endian):
//
//   vault.seal, 121 bytes: "ORSL" | 0x02 | m | t | p | reserved 0 (4 bytes
//   each) | salt (32) | seal counter (8) | nonce (12) | ciphertext of the
//   32-byte master secret (32) | tag (16). The first 61 bytes are the AAD; the
//   key is Argon2id(password, salt, t, m, p).
//
//   vault.enc, 41 bytes or more: "ORTV" | 0x02 | item counter (8) | nonce
//   (12) | ciphertext | tag (16, always last). The first 13 bytes are the AAD;
//   the key is the master secret; the plaintext is a compact JSON object of
//   strings with sorted keys.
//
// Both are written atomically (temporary file, fsync, rename). Nothing here
// takes a lock: callers serialise access (the vault boot's lock).
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "companion/vault/src/kdf.hpp"
#include "companion/vault/src/secret.hpp"

namespace orvane_vault::files {

inline constexpr std::array<std::uint8_t, 4> seal_magic{'O', 'R', 'S', 'L'};
inline constexpr std::array<std::uint8_t, 4> enc_magic{'O', 'R', 'T', 'V'};
inline constexpr std::uint8_t format_version = 0x02;
inline constexpr std::size_t salt_length = 32;
inline constexpr std::size_t seal_header_size = 61;
inline constexpr std::size_t enc_header_size = 13;
inline constexpr std::size_t seal_file_size = 121;
inline constexpr std::size_t enc_min_size = 41;

using Salt = std::array<std::uint8_t, salt_length>;
using Items = std::map<std::string, std::string>;

// m, t, p and a zero word.
std::array<std::uint8_t, 16> pack_kdf_params(const KdfParams& params);
// Exactly 16 bytes (throws std::invalid_argument otherwise); the fourth word is ignored.
KdfParams unpack_kdf_params(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, 8> u64_be(std::uint64_t value);
std::uint64_t read_u64_be(std::span<const std::uint8_t, 8> bytes);

std::vector<std::uint8_t> seal_aad(std::span<const std::uint8_t> kdf_params, std::span<const std::uint8_t> salt,
                                   std::uint64_t counter);
std::vector<std::uint8_t> enc_aad(std::uint64_t counter);

// Seals the master secret under the password with the write parameters.
void write_seal(const SecretKey& master_secret, std::string_view password, std::span<const std::uint8_t> salt,
                std::uint64_t counter);

struct SealContents {
  SecretKey master_secret;
  Salt salt{};
  std::uint64_t counter = 0;
};
SealContents read_seal(std::string_view password);

// Bytes 53..60 of vault.seal, without the password. A read failure is thrown
// as std::system_error.
std::uint64_t read_seal_counter();

struct EncContents {
  Items items;
  std::uint64_t counter = 0;
};
EncContents read_enc(const SecretKey& master_key);

// Encrypts the items under the master key with the given (already raised)
// counter and writes vault.enc.
void write_enc(const SecretKey& master_key, const Items& items, std::uint64_t counter);

void atomic_write(std::span<const std::uint8_t> data, const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR; false (with
// errno set) on any other failure.
bool write_all(int fd, std::span<const char> data);

// Creates the vault folder with its missing parents.
void ensure_directory();

} // namespace orvane_vault::files
