/*
 * Wraps OpenSSL for SHA-2 digests, random bytes and constant-time comparison, and converts bytes
 * to and from hexadecimal. The digest functions fetch their algorithm on first use and share one
 * template that does the hashing. Failures inside OpenSSL throw, whereas malformed hexadecimal
 * text is returned as an error value.
 */
#include "core/src/crypto/digest.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/src/text.hpp"

namespace orvane_core::crypto {
namespace {

// The algorithms are fetched once: OpenSSL 3 looks a legacy EVP_sha256()
// up again in its provider tables on every use, which costs more than
// hashing a key. Each thread keeps one context for its digests.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("digest unavailable: ") + name);
  return md;  // kept for the life of the process
}

// N must be the digest size of `md`: the length is checked only after OpenSSL has written into
// `out`. Each N has its own context per thread, and initialising it again for every call clears
// what the last digest left.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) {
    throw std::runtime_error("digest computation failed");
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (auto b : bytes) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 0x0F];
  }
  return out;
}

} // namespace

Sha256 sha256(std::string_view data) {
  // Initialised once even when threads race here; if the fetch throws, the next call tries again.
  static const EVP_MD* md = fetched("SHA256");
  return digest<32>(md, data);
}
Sha384 sha384(std::string_view data) {
  static const EVP_MD* md = fetched("SHA384");
  return digest<48>(md, data);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return hex(bytes, "0123456789abcdef");
}
std::string hex_upper(std::span<const std::uint8_t> bytes) {
  return hex(bytes, "0123456789ABCDEF");
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("odd number of hexadecimal digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = text::hex_value(text[i]);
    const int lo = text::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("invalid hexadecimal digit");
    // For "4f" the digits 4 and 15 combine to 79.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // RAND_bytes takes an int, so `count` must fit in one. Zero skips the call and returns an empty
  // vector.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Differing lengths return at once; only the comparison of contents takes the same time wherever
  // the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace orvane_core::crypto
