/*
 * Parses 64 hexadecimal digits into a MasterKey and uses it for AES-256-GCM through OpenSSL, with
 * JSON objects carrying the results. encrypt stores a nonce and the ciphertext followed by its
 * tag, both as base64; decrypt checks the members in turn, splits the tag off again and returns
 * text only once the tag has matched. Each call makes its own cipher context, so calls share just
 * the key bytes. OpenSSL failures come back as CryptoError values.
 */
#include "core/src/crypto/master_key.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/src/crypto/base64.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/text.hpp"

namespace orvane_core::crypto {

namespace {

constexpr std::string_view kAlg = "aes-256-gcm";

CryptoError malformed(std::string_view reason) {
  return CryptoError{fmt::format("envelope is malformed: {}", reason)};
}

std::string openssl_error() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means nothing was queued, so a
  // fixed text stands in.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "cipher failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Frees the context on each way out of encrypt and decrypt. After a failed allocation ctx is null,
// which EVP_CIPHER_CTX_free accepts.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

bool is_sensitive_key(std::string_view key) {
  return key.size() >= 10 && key.starts_with("providers.") && key.ends_with(".api_key");
}

// Looks at the tag alone; decrypt checks v, n and ct, so a true result does not promise a readable
// value.
bool is_encrypted_envelope(const json::Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("alg");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kAlg;
}

std::expected<json::Json, CryptoError> MasterKey::encrypt(std::string_view plaintext) const {
  std::vector<std::uint8_t> nonce;
  try {
    // GCM loses its protection when a nonce repeats under one key, hence a new one per call.
    // random_bytes throws on failure.
    nonce = random_bytes(12);
  } catch (const std::exception& e) {
    return std::unexpected(CryptoError{fmt::format("encryption failed: {}", e.what())});
  }
  CipherCtx c;
  // GCM ciphertext is as long as its plaintext and the 16-byte tag follows it: 5 bytes of text
  // give 21, with the tag at offset 5.
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  int len = 0, fin = 0;
  // The cipher is chosen first so that the nonce length can be set before key and nonce are
  // loaded. The tag exists only after EVP_EncryptFinal_ex, so it is fetched last.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1) {
    return std::unexpected(CryptoError{fmt::format("encryption failed: {}", openssl_error())});
  }
  json::Json env = {{"v", 1}, {"alg", kAlg}, {"n", base64_encode(nonce)}, {"ct", base64_encode(out)}};
  OPENSSL_cleanse(out.data(), out.size());
  return env;
}

std::expected<std::string, CryptoError> MasterKey::decrypt(const json::Json& env) const {
  auto member = [&](const char* name) -> const json::Json* {
    if (!env.is_object()) return nullptr;
    auto it = env.find(name);
    return it == env.end() ? nullptr : &*it;
  };
  const auto* v = member("v");
  // A non-negative integer held as signed also counts, like the literal 1 in encrypt. -1 or 1.5 is
  // reported as missing, while 0 or 2 reaches the version error.
  if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))) {
    return std::unexpected(malformed("missing v"));
  }
  if (v->get<std::uint64_t>() != 1) {
    return std::unexpected(CryptoError{fmt::format("envelope schema unsupported (version {})", v->get<std::uint64_t>())});
  }
  const auto* alg = member("alg");
  if (!alg || !alg->is_string()) return std::unexpected(malformed("missing alg"));
  if (alg->get_ref<const std::string&>() != kAlg) {
    return std::unexpected(CryptoError{fmt::format("envelope algorithm tag mismatch (got {}, expected {})",
                                                   text::debug_quote(alg->get_ref<const std::string&>()), kAlg)});
  }
  const auto* n = member("n");
  if (!n || !n->is_string()) return std::unexpected(malformed("missing n"));
  const auto* ct = member("ct");
  if (!ct || !ct->is_string()) return std::unexpected(malformed("missing ct"));
  auto nonce = base64_decode(n->get_ref<const std::string&>());
  if (!nonce) return std::unexpected(malformed("nonce not base64"));
  if (nonce->size() != 12) return std::unexpected(malformed("nonce wrong length"));
  auto data = base64_decode(ct->get_ref<const std::string&>());
  if (!data) return std::unexpected(malformed("ct not base64"));
  const CryptoError mismatch{"decryption failed (master key mismatch or value corrupted)"};
  // Too short to hold a tag. Exactly 16 bytes passes: that is empty text.
  if (data->size() < 16) return std::unexpected(mismatch);

  const std::size_t text_len = data->size() - 16;
  std::string plain(text_len, '\0');
  CipherCtx c;
  int len = 0, fin = 0;
  // EVP_DecryptUpdate writes text that is not yet authenticated. The tag must be set before
  // EVP_DecryptFinal_ex, which compares it and fails on a wrong key or altered data.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes_.data(), nonce->data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, data->data(),
                        static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, data->data() + text_len) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    // The queue outlives this call; entries left in it would show up as the cause in a later
    // openssl_error().
    ERR_clear_error();
    return std::unexpected(mismatch);
  }
  if (!text::is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(malformed("plaintext not utf-8"));
  }
  return plain;
}

MasterKey::~MasterKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::expected<std::optional<std::shared_ptr<const MasterKey>>, CryptoError> MasterKey::from_text(
    std::string_view raw) {
  const auto t = text::trim(raw);
  if (t.empty()) return std::optional<std::shared_ptr<const MasterKey>>{};
  if (t.size() != 64) {
    return std::unexpected(CryptoError{fmt::format(
        "ORVANE_MASTER_KEY must be 64 hex chars (32 bytes); got {} chars", t.size())});
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = t[i];
    const int v = text::hex_value(c);
    if (v < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      // A key with a non-hex character is no key; naming the character and
      // its position tells the operator what to fix.
      std::size_t len = 1;
      // The lead byte gives the length of a UTF-8 character, so the message shows it whole: 0xE2
      // means 3 bytes. The position counts bytes from 0.
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
      return std::unexpected(CryptoError{fmt::format(
          "ORVANE_MASTER_KEY is not valid hex: Invalid character '{}' at position {}",
          t.substr(i, std::min(len, t.size() - i)), i)});
    }
    // Even i sets the high half, odd i adds the low one: "a7" gives 10 << 4 = 160, then 160 | 7 =
    // 167.
    bytes[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : (bytes[i / 2] | v));
  }
  auto key = std::make_shared<const MasterKey>(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return std::optional<std::shared_ptr<const MasterKey>>(std::move(key));
}

std::expected<std::optional<std::shared_ptr<const MasterKey>>, CryptoError> MasterKey::from_env() {
  auto v = text::env("ORVANE_MASTER_KEY");
  if (!v) return std::optional<std::shared_ptr<const MasterKey>>{};
  // Parsing has to come before the wipe, since from_text reads the bytes of v.
  auto r = from_text(*v);
  OPENSSL_cleanse(v->data(), v->size());
  return r;
}

} // namespace orvane_core::crypto
