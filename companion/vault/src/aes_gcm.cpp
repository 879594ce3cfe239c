/*
 * Encrypts and decrypts byte spans with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions follow the same fixed order: choose the cipher, set the nonce length, supply key and
 * nonce, feed the additional data, process the text, and deal with the tag last. Sealing reports
 * failure by exception and opening by return value, since a failed open is an expected outcome.
 * The context frees itself on every exit path.
 */
#include "companion/vault/src/aes_gcm.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace orvane_vault {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure does not
// pick up a stale one. With an empty queue, as after a failed length check, only the given text is
// returned.
std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// EVP takes lengths as int, so a single input must not exceed INT_MAX bytes.
int as_int(std::size_t n) { return static_cast<int>(n); }

} // namespace

GcmSealed aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto ctx = new_ctx();
  if (!ctx) throw AesGcmError(openssl_error("AES-GCM context"));
  if (key.size() != 32) throw AesGcmError("AES-256-GCM needs a 32-byte key");
  // The first init names only the cipher, because the nonce length must be set before the nonce is
  // read by the second init.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    throw AesGcmError(openssl_error("AES-GCM init"));
  int len = 0;
  // A null output pointer tells EVP that these bytes are authenticated but not encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1)
    throw AesGcmError(openssl_error("AES-GCM aad"));
  GcmSealed out;
  // GCM adds no padding: 100 bytes of plaintext give 100 bytes of ciphertext, with the 16-byte tag
  // held apart.
  out.ciphertext.resize(plaintext.size());
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &len, plaintext.data(), as_int(plaintext.size())) != 1)
    throw AesGcmError(openssl_error("AES-GCM encrypt"));
  // Final writes no further bytes in GCM, so pointing at the end of the buffer is fine. It
  // completes the tag, which can be fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + out.ciphertext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, as_int(tag_length), out.tag.data()) != 1)
    throw AesGcmError(openssl_error("AES-GCM final"));
  return out;
}

std::expected<void, GcmOpenFailure> aes_gcm_open(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<const std::uint8_t> tag, std::span<std::uint8_t> out) {
  auto ctx = new_ctx();
  const auto refuse = [](const char* what) {
    return std::unexpected(GcmOpenFailure{GcmOpenFailure::Kind::not_authentic, openssl_error(what)});
  };
  // The tag must be exactly 16 bytes before it is copied into the fixed array below, and the
  // output must match the ciphertext in length because decryption fills it completely.
  if (!ctx || key.size() != 32 || tag.size() != tag_length || out.size() != ciphertext.size())
    return refuse("AES-GCM open");
  if (nonce.empty() || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr) != 1)
    return std::unexpected(GcmOpenFailure{GcmOpenFailure::Kind::bad_nonce, openssl_error("invalid nonce size")});
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return refuse("AES-GCM init");
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1)
    return refuse("AES-GCM aad");
  // Plaintext reaches the output before the tag has been checked, so a caller may use it only
  // after success is returned.
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), as_int(ciphertext.size())) != 1)
    return refuse("AES-GCM decrypt");
  // The control call takes a non-const pointer, so the tag is passed as a local copy.
  std::array<std::uint8_t, tag_length> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, as_int(tag_length), expected_tag.data()) != 1)
    return refuse("AES-GCM tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &len) != 1) {
    // Do not hand back plaintext that failed authentication.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    ERR_clear_error();
    return std::unexpected(GcmOpenFailure{GcmOpenFailure::Kind::not_authentic, "authentication failed"});
  }
  return {};
}

} // namespace orvane_vault
