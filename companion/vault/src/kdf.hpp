#pragma once
// The key-encryption key: raw Argon2id (version 1.3, no secret, no associated
// data) of the password's UTF-8 bytes, 32 bytes long.
#include <cstdint>
#include <span>
#include <string_view>

#include "companion/vault/src/secret.hpp"

namespace orvane_vault {

struct KdfParams {
  std::uint32_t memory_kib = 0;  // m
  std::uint32_t iterations = 0;  // t
  std::uint32_t parallelism = 0; // p
  bool operator==(const KdfParams&) const = default;
};

// What every new seal is written with (128 MiB, 4 passes, 4 lanes).
inline constexpr KdfParams writer_kdf_params{131072, 4, 4};

// The largest stored values a reader derives with. A damaged seal beyond them
// is refused before any work, so it can neither hang the boot nor ask for
// terabytes of memory; the writer's values sit far below.
inline constexpr KdfParams max_kdf_params{1048576, 16, 16};

bool within_bounds(const KdfParams& params);

// The parameters new seals are written with: writer_kdf_params unless a test
// lowered them to keep its derivations cheap.
KdfParams seal_write_params();
void set_seal_write_params(KdfParams params);

// Throws VaultError::kdf_failed with libargon2's return code.
SecretKey derive_key(std::string_view password, std::span<const std::uint8_t> salt, const KdfParams& params);

} // namespace orvane_vault
