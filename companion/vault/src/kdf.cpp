/*
 * Derives the key that seals the master secret, and holds the cost parameters for new seals.
 * Writers take the process-wide values from seal_write_params; readers pass the values stored in
 * the seal to derive_key, after checking them with within_bounds.
 */
#include "companion/vault/src/kdf.hpp"

#include <argon2.h>

#include <atomic>

#include "companion/vault/src/errors.hpp"

namespace orvane_vault {

namespace {

struct WriteParams {
  std::atomic<std::uint32_t> m{writer_kdf_params.memory_kib};
  std::atomic<std::uint32_t> t{writer_kdf_params.iterations};
  std::atomic<std::uint32_t> p{writer_kdf_params.parallelism};
};

WriteParams& write_params() {
  static WriteParams params;
  return params;
}

} // namespace

// Checks upper limits alone, each inclusive. Values that are too small, such as zero iterations,
// are refused by libargon2 and reach the caller as kdf_failed.
bool within_bounds(const KdfParams& params) {
  return params.memory_kib <= max_kdf_params.memory_kib && params.iterations <= max_kdf_params.iterations &&
         params.parallelism <= max_kdf_params.parallelism;
}

KdfParams seal_write_params() {
  auto& w = write_params();
  return {w.m.load(), w.t.load(), w.p.load()};
}

void set_seal_write_params(KdfParams params) {
  auto& w = write_params();
  w.m = params.memory_kib;
  w.t = params.iterations;
  w.p = params.parallelism;
}

SecretKey derive_key(std::string_view password, std::span<const std::uint8_t> salt, const KdfParams& params) {
  SecretKey key;
  // Zeroed so that the secret and associated data stay absent and libargon2 uses its own memory
  // allocation; the stored seals depend on those two inputs being empty.
  argon2_context ctx{};
  ctx.out = key.mutable_bytes().data();
  ctx.outlen = static_cast<std::uint32_t>(key_length);
  // libargon2 only reads the password; its API wants a mutable pointer.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) throw VaultError::kdf_failed(rc);
  return key;
}

} // namespace orvane_vault
