// The readers against files made by independent software (golden/), and every
// reader check in its order, on altered copies of them.
#include <filesystem>
#include <functional>

#include "companion/vault/src/aes_gcm.hpp"
#include "companion/vault/src/errors.hpp"
#include "companion/vault/src/files.hpp"
#include "companion/vault/src/vault.hpp"
#include "support.hpp"

namespace orvane_vault::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Used for the long hex values: "ab" 32 times is the 64 digits of a 32-byte value.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

SecretKey golden_key() {
  const auto b = golden_master_secret();
  return SecretKey(std::span<const std::uint8_t, 32>(b.data(), 32));
}

// Creates the vault folder itself, because these tests place files in it directly and do not go
// through files::ensure_directory.
class VaultGolden : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    std::filesystem::create_directories(vault_dir_);
  }
  void put(const std::string& golden, const std::string& target) {
    std::filesystem::copy_file(golden_path(golden), target, std::filesystem::copy_options::overwrite_existing);
  }
};

// The two counters differ on purpose of the check: a reader that mixed up the files or the byte
// order would return a visibly wrong number. Unlock accepts the pair as well, so unequal counters
// in seal and enc are no error.
TEST_F(VaultGolden, ReadsIndependentSealAndEnc) {
  put("small.seal", seal_path());
  put("small.enc", enc_path());
  const auto seal = files::read_seal(golden_password);
  EXPECT_EQ(Bytes(seal.master_secret.bytes().begin(), seal.master_secret.bytes().end()), golden_master_secret());
  EXPECT_EQ(std::string(seal.salt.begin(), seal.salt.end()), "orvane-golden-salt-0123456789abc");
  EXPECT_EQ(seal.counter, 0x0102030405060708ULL);
  EXPECT_EQ(files::read_seal_counter(), 0x0102030405060708ULL);

  // Uses the known master secret, not the one just read from the seal, so the two readers are
  // checked independently of each other.
  const auto enc = files::read_enc(golden_key());
  EXPECT_EQ(enc.counter, 0x1112131415161718ULL);
  const files::Items expected{{"bind", "127.0.0.1:8181"},
                              {"console_token", repeat("ab", 32)},
                              {"master_key", repeat("cd", 32)},
                              {"note", "caf\u00e9 \u2014 \u6f22\u5b57"},
                              {"port", "8181"}};
  EXPECT_EQ(enc.items, expected);

  // The whole unlock path takes them too.
  const Vault vault = Vault::unlock(golden_password);
  EXPECT_EQ(vault.get("port"), "8181");
  EXPECT_EQ(vault.enc_counter(), 0x1112131415161718ULL);
}

// One change to the good seal and the complete message it must cause. The password is part of the
// case because one case changes only that.
struct SealCase {
  const char* name;
  std::function<void(Bytes&)> alter;
  std::string password;
  std::string message;
};

// Overwrites four bytes, highest first, as the files store numbers. In a seal, memory is at 5,
// iterations at 9 and parallelism at 13. The vector must already reach at + 3.
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

// Size, magic, version and parameter bounds give their own messages; after them the tag decides.
// The header is associated data, so a changed salt, counter or reserved word fails the tag just as
// a wrong password does, and the reader reports both alike. Changed parameters also derive another
// key. Zero iterations pass the upper bound and are refused by Argon2id itself, while 17 is
// stopped before it, as is a memory of 1048577 KiB, one above 1 GiB.
TEST_F(VaultGolden, SealReaderChecksInOrder) {
  const std::string pw(golden_password);
  const std::string wrong = "Wrong master password";
  const std::vector<SealCase> cases = {
      {"120 bytes", [](Bytes& b) { b.pop_back(); }, pw, "Vault file corrupt: vault.seal wrong size: 120"},
      {"122 bytes", [](Bytes& b) { b.push_back(0); }, pw, "Vault file corrupt: vault.seal wrong size: 122"},
      {"empty", [](Bytes& b) { b.clear(); }, pw, "Vault file corrupt: vault.seal wrong size: 0"},
      {"magic", [](Bytes& b) { b[3] = 'M'; }, pw, "Vault file corrupt: vault.seal magic mismatch"},
      {"version 3", [](Bytes& b) { b[4] = 0x03; }, pw, "Vault file corrupt: vault.seal version 0x3 unsupported"},
      {"version ff", [](Bytes& b) { b[4] = 0xff; }, pw, "Vault file corrupt: vault.seal version 0xff unsupported"},
      // Size, magic and version come before the parameters are looked at.
      {"size before bounds", [](Bytes& b) { set_u32(b, 5, 0xffffffff); b.push_back(0); }, pw,
       "Vault file corrupt: vault.seal wrong size: 122"},
      {"wrong password", [](Bytes&) {}, "Gölden pässphrase 7 – tiers?", wrong},
      {"reserved word", [](Bytes& b) { b[20] ^= 1; }, pw, wrong},
      {"memory", [](Bytes& b) { set_u32(b, 5, 264); }, pw, wrong},
      {"iterations", [](Bytes& b) { set_u32(b, 9, 2); }, pw, wrong},
      {"parallelism", [](Bytes& b) { set_u32(b, 13, 1); }, pw, wrong},
      {"salt", [](Bytes& b) { b[40] ^= 0x80; }, pw, wrong},
      {"counter", [](Bytes& b) { b[60] ^= 1; }, pw, wrong},
      {"nonce", [](Bytes& b) { b[61] ^= 1; }, pw, wrong},
      {"ciphertext", [](Bytes& b) { b[90] ^= 1; }, pw, wrong},
      {"tag", [](Bytes& b) { b[120] ^= 1; }, pw, wrong},
      // Values Argon2id refuses reach it and surface its return code.
      {"t = 0", [](Bytes& b) { set_u32(b, 9, 0); }, pw, "Argon2id failed: rc=-12"},
      // Values beyond the bounds never reach it (m 2^32-1 would ask for 4 TiB).
      {"m too large", [](Bytes& b) { set_u32(b, 5, 1048577); }, pw, "Vault file corrupt: vault.seal kdf params out of range"},
      {"m huge", [](Bytes& b) { set_u32(b, 5, 0xffffffff); }, pw, "Vault file corrupt: vault.seal kdf params out of range"},
      {"t too large", [](Bytes& b) { set_u32(b, 9, 17); }, pw, "Vault file corrupt: vault.seal kdf params out of range"},
      {"p too large", [](Bytes& b) { set_u32(b, 13, 17); }, pw, "Vault file corrupt: vault.seal kdf params out of range"},
  };
  const Bytes golden = read_bytes(golden_path("small.seal"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the changes do not add up.
    Bytes b = golden;
    c.alter(b);
    write_bytes(seal_path(), b);
    try {
      files::read_seal(c.password);
      // ADD_FAILURE records the failure and lets the loop go on; FAIL would leave the test at the
      // first bad case.
      ADD_FAILURE() << "read succeeded";
    } catch (const VaultError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(VaultGolden, BoundsStillAdmitTheLargestAllowedValues) {
  // Upper bounds are inclusive: 16 passes reach Argon2id (and then fail the tag).
  Bytes b = read_bytes(golden_path("small.seal"));
  // Raises the 3 passes of the golden seal to 16, which alters both the derived key and the
  // authenticated header.
  set_u32(b, 9, 16);
  write_bytes(seal_path(), b);
  try {
    files::read_seal(golden_password);
    FAIL();
  } catch (const VaultError& e) {
    // The kind is what proves the point: a bounds failure would be reported as corrupt, so
    // wrong_password shows that the derivation ran and only the tag failed.
    EXPECT_EQ(e.kind(), VaultError::Kind::wrong_password);
  }
}

// Unlike a SealCase it also names its source file, because some cases need a plaintext that
// authenticates correctly and is still not a string map.
struct EncCase {
  const char* name;
  const char* golden;
  std::function<void(Bytes&)> alter;
  std::string message;  // a prefix
};

// The tag is checked before the plaintext is parsed. The 41-byte file shows it: with a valid tag
// it decrypts to nothing and fails as not a map, with one tag bit flipped it stops at "Wrong
// master password". One byte less is refused for its size alone.
TEST_F(VaultGolden, EncReaderChecksInOrder) {
  const std::string not_map = "Vault file corrupt: vault.enc plaintext not a string map: ";
  const std::vector<EncCase> cases = {
      {"40 bytes", "empty.enc", [](Bytes& b) { b.pop_back(); }, "Vault file corrupt: vault.enc too short: 40"},
      {"41 bytes, valid tag", "empty.enc", [](Bytes&) {}, not_map},
      {"41 bytes, bad tag", "empty.enc", [](Bytes& b) { b[40] ^= 1; }, "Wrong master password"},
      {"magic", "small.enc", [](Bytes& b) { b[0] = 'X'; }, "Vault file corrupt: vault.enc magic mismatch"},
      {"version 3", "small.enc", [](Bytes& b) { b[4] = 3; }, "Vault file corrupt: vault.enc version 0x3 unsupported"},
      {"version ff", "small.enc", [](Bytes& b) { b[4] = 0xff; }, "Vault file corrupt: vault.enc version 0xff unsupported"},
      {"counter", "small.enc", [](Bytes& b) { b[12] ^= 1; }, "Wrong master password"},
      {"nonce", "small.enc", [](Bytes& b) { b[13] ^= 1; }, "Wrong master password"},
      {"ciphertext", "small.enc", [](Bytes& b) { b[30] ^= 1; }, "Wrong master password"},
      {"tag", "small.enc", [](Bytes& b) { b.back() ^= 1; }, "Wrong master password"},
      {"number value", "not-a-string-map.enc", [](Bytes&) {}, not_map},
      {"array", "not-an-object.enc", [](Bytes&) {}, not_map},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = read_bytes(golden_path(c.golden));
    c.alter(b);
    write_bytes(enc_path(), b);
    try {
      files::read_enc(golden_key());
      ADD_FAILURE() << "read succeeded";
    } catch (const VaultError& e) {
      EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
      // For plaintext errors the prefix alone is not enough; some detail about what was wrong must
      // follow it.
      if (c.message == not_map) {
        EXPECT_GT(e.message().size(), not_map.size());
      }
    }
  }
}

// The file is intact and only the key differs. AES-GCM cannot tell that from altered bytes, so the
// reader gives the same kind of error as for a damaged file.
TEST_F(VaultGolden, EncUnderAnotherKeyIsAWrongPassword) {
  put("small.enc", enc_path());
  std::array<std::uint8_t, 32> other{};
  try {
    files::read_enc(SecretKey(other));
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.kind(), VaultError::Kind::wrong_password);
  }
}

} // namespace
} // namespace orvane_vault::testing

namespace orvane_vault::testing {
namespace {

// Given the golden files' salt and nonces, our own primitives must produce
// their bytes exactly: the writer's side of the layout, the KDF and AES-GCM
// (with an empty plaintext too).
TEST(VaultGoldenWriter, PrimitivesReproduceTheIndependentFiles) {
  const Bytes seal = read_bytes(golden_path("small.seal"));
  const std::span<const std::uint8_t> s(seal);
  const auto params = files::unpack_kdf_params(s.subspan(5, 16));
  // The derivation below repeats the work of the golden file, so the test stops here if the
  // parameters were misread: 256 KiB, 3 passes, 2 lanes.
  ASSERT_EQ(params, (KdfParams{256, 3, 2}));
  const auto packed = files::pack_kdf_params(params);
  // Rebuilds the header from its separately read parts: parameters at 5, salt at 21, counter at
  // 53. Equality with the first 61 bytes shows that taking it apart and packing it again loses
  // nothing.
  const Bytes aad = files::seal_aad(packed, s.subspan(21, 32), files::read_u64_be(s.subspan<53, 8>()));
  EXPECT_EQ(aad, Bytes(seal.begin(), seal.begin() + 61));
  // The password never encrypts the master secret directly: it gives a key through Argon2id, and
  // that key seals the secret with the nonce at 61. The result must match the ciphertext at 73 to
  // 104 and the tag from 105 on.
  const SecretKey kek = derive_key(golden_password, s.subspan(21, 32), params);
  const auto sealed = aes_gcm_seal(kek.bytes(), s.subspan(61, 12), aad, golden_master_secret());
  EXPECT_EQ(sealed.ciphertext, Bytes(seal.begin() + 73, seal.begin() + 105));
  EXPECT_EQ(Bytes(sealed.tag.begin(), sealed.tag.end()), Bytes(seal.begin() + 105, seal.end()));

  const Bytes empty = read_bytes(golden_path("empty.enc"));
  ASSERT_EQ(empty.size(), 41u);
  EXPECT_EQ(files::enc_aad(5), Bytes(empty.begin(), empty.begin() + 13));
  // Here the master secret is the key itself, with no derivation. The fixed nonce is needed to
  // reproduce known bytes; the writer draws a new one for each file. With no plaintext the output
  // is the tag alone, which covers just the 13-byte header with counter 5.
  const auto sealed_empty = aes_gcm_seal(golden_master_secret(), Bytes(12, 0), files::enc_aad(5), {});
  EXPECT_TRUE(sealed_empty.ciphertext.empty());
  EXPECT_EQ(Bytes(sealed_empty.tag.begin(), sealed_empty.tag.end()), Bytes(empty.end() - 16, empty.end()));
}

} // namespace
} // namespace orvane_vault::testing
