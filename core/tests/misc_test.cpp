/*
 * Checks how keys, identifiers and encrypted values are turned into text and read back. A hex text
 * becomes a MasterKey, which encrypts a string into a JSON envelope whose binary members are
 * base64, and decrypt reverses that or returns an error. The error messages are compared in full,
 * so a change of wording shows up here. The UUID test stands apart and shares nothing with the
 * others.
 */
#include <gtest/gtest.h>

#include "core/src/crypto/master_key.hpp"
#include "core/src/uuid.hpp"

using orvane_core::crypto::MasterKey;

TEST(MasterKey, FromTextTable) {
  const std::string good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // is a key at all. Blank text is therefore a success without a key, not an error. The spaces and
  // the newline are trimmed before the length check, which would otherwise count 67 characters.
  auto k = MasterKey::from_text("  " + good + "\n");
  ASSERT_TRUE(k && *k);
  EXPECT_EQ((**k)->bytes()[1], 0x11);
  EXPECT_EQ((**k)->bytes()[31], 0xFF);

  auto none = MasterKey::from_text("   ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  EXPECT_EQ(MasterKey::from_text("abc").error().message,
            "ORVANE_MASTER_KEY must be 64 hex chars (32 bytes); got 3 chars");
  // 10 + 1 + 53 makes 64 characters, so the length check passes and the hex check is reached.
  // Positions count from zero.
  auto bad = MasterKey::from_text(std::string(10, '0') + "z" + std::string(53, '0'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "ORVANE_MASTER_KEY is not valid hex: Invalid character 'z' at position 10");
}

// Every accepted form is returned in one spelling, lower case with hyphens, so two spellings of an
// id compare equal after parsing.
TEST(Uuid, ParseForms) {
  const std::string canon = "13956874-6231-0795-0852-463325331635";
  EXPECT_EQ(orvane_core::uuid::parse(canon), canon);
  EXPECT_EQ(orvane_core::uuid::parse("139568746231079508524633253316AB"), "13956874-6231-0795-0852-4633253316ab");
  EXPECT_EQ(orvane_core::uuid::parse("{" + canon + "}"), canon);
  EXPECT_EQ(orvane_core::uuid::parse("urn:uuid:" + canon), canon);
  for (const char* bad : {"", "not-a-uuid", "13956874-6231-0795-0852-46332533163", "13956874_6231-0795-0852-463325331635",
                          "g3956874-6231-0795-0852-463325331635"}) {
    EXPECT_FALSE(orvane_core::uuid::parse(bad)) << bad;
  }
  const auto v4 = orvane_core::uuid::new_v4();
  EXPECT_EQ(v4.size(), 36u);
  // Eight digits, a hyphen, four digits and another hyphen come first, which puts the version
  // digit at index 14.
  EXPECT_EQ(v4[14], '4');
  EXPECT_TRUE(orvane_core::uuid::parse(v4));
}

#include "core/src/crypto/base64.hpp"

namespace crypto = orvane_core::crypto;
using orvane_core::json::Json;

namespace {
// The fill must be a hex digit, since from_text would refuse others; 'a' gives 32 bytes of 0xAA.
std::shared_ptr<const MasterKey> key_of(char fill) {
  return MasterKey::from_text(std::string(64, fill)).value().value();
}
} // namespace

TEST(Base64, StrictDecoding) {
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0x00, 0x41};
  EXPECT_EQ(crypto::base64_encode(data), "+/8AQQ==");
  EXPECT_EQ(crypto::base64_decode("+/8AQQ=="), data);
  EXPECT_EQ(crypto::base64_decode(""), std::vector<std::uint8_t>{});
  // Each byte string has exactly one accepted spelling. The last byte 41 needs QQ==; R differs
  // from Q only in the low bits that padding leaves unused, so QR== is refused rather than read as
  // the same byte.
  for (const char* bad : {"+/8AQQ", "+/8AQQ=", "+/8AQR==", "+/8A=QQ=", "+/8A QQ=", "-_8AQQ==", "===="}) {
    EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
  }
}

TEST(Envelope, RoundTripAndSensitiveKeys) {
  auto key = key_of('a');
  for (const std::string text : {"sk-live-123", "", "ключ ✓"}) {
    auto env = key->encrypt(text).value();
    EXPECT_TRUE(crypto::is_encrypted_envelope(env));
    EXPECT_EQ(env["v"], 1);
    EXPECT_EQ(crypto::base64_decode(env["n"].get<std::string>())->size(), 12u);
    // GCM does not pad, so the ciphertext is as long as the text in bytes, plus a 16-byte tag. An
    // empty text still gives 16 bytes.
    EXPECT_EQ(crypto::base64_decode(env["ct"].get<std::string>())->size(), text.size() + 16);
    EXPECT_EQ(key->decrypt(env).value(), text);
    EXPECT_EQ(orvane_core::json::dump(env).rfind("{\"alg\":\"aes-256-gcm\",\"ct\":", 0), 0u);
  }
  // Encrypting the same text twice must give different nonces, because GCM loses its protection
  // when a nonce is reused under one key.
  EXPECT_NE(key->encrypt("x").value()["n"], key->encrypt("x").value()["n"]);

  const std::pair<const char*, bool> keys[] = {
      {"providers.openai.api_key", true}, {"providers.api_key", true}, {"Providers.openai.api_key", false},
      {"providers.openai.Api_key", false}, {"providers.openai.api_key ", false}, {"desktop.port", false},
      {"providers.openai.default_params", false}};
  for (const auto& [k, sensitive] : keys) EXPECT_EQ(crypto::is_sensitive_key(k), sensitive) << k;
}

TEST(Envelope, DecryptErrorTable) {
  auto key = key_of('a');
  const Json good = key->encrypt("secret").value();
  auto with = [&](const char* member, Json v) {
    Json e = good;
    e[member] = std::move(v);
    return e;
  };
  auto without = [&](const char* member) {
    Json e = good;
    e.erase(member);
    return e;
  };
  // One flipped bit leaves the base64 and the length valid, so the failure can come only from the
  // tag check. The lambda is called on the spot and yields the finished envelope.
  auto flipped = [&] {
    auto ct = crypto::base64_decode(good["ct"].get<std::string>()).value();
    ct[0] ^= 1;
    return with("ct", crypto::base64_encode(ct));
  }();
  const std::string mismatch = "decryption failed (master key mismatch or value corrupted)";
  // Each row spoils one thing in a good envelope, which shows which check answers. Eleven letters
  // A are not a multiple of four and so not base64; with the padding sign they decode to 8 bytes
  // instead of 12. AAAA gives 3 bytes, too short to hold a tag, and is reported like a wrong key.
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "envelope is malformed: missing v"},
      {without("v"), "envelope is malformed: missing v"},
      {with("v", "1"), "envelope is malformed: missing v"},
      {with("v", 1.5), "envelope is malformed: missing v"},
      {with("v", -1), "envelope is malformed: missing v"},
      {with("v", 2), "envelope schema unsupported (version 2)"},
      {without("alg"), "envelope is malformed: missing alg"},
      {with("alg", "AES-256-GCM"), "envelope algorithm tag mismatch (got \"AES-256-GCM\", expected aes-256-gcm)"},
      {without("n"), "envelope is malformed: missing n"},
      {without("ct"), "envelope is malformed: missing ct"},
      {with("n", "AAAAAAAAAAA"), "envelope is malformed: nonce not base64"},
      {with("n", "AAAAAAAAAAA="), "envelope is malformed: nonce wrong length"},
      {with("ct", "@@@@"), "envelope is malformed: ct not base64"},
      {with("ct", "AAAA"), mismatch},
      {flipped, mismatch},
  };
  for (const auto& [env, message] : cases) {
    auto r = key->decrypt(env);
    ASSERT_FALSE(r) << env.dump();
    EXPECT_EQ(r.error().message, message) << env.dump();
  }
  EXPECT_EQ(key_of('b')->decrypt(good).error().message, mismatch);
  EXPECT_FALSE(crypto::is_encrypted_envelope(with("alg", "AES-256-GCM")));
}
