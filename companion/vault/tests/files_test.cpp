// The file procedures with our own writer: layout of what it writes, fresh
// salt and nonce, the atomic write and its failures, the seal counter reader.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "companion/vault/src/aes_gcm.hpp"
#include "companion/vault/src/errors.hpp"
#include "companion/vault/src/files.hpp"
#include "companion/vault/src/location.hpp"
#include "support.hpp"

namespace orvane_vault::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A key of 32 equal bytes: the same fill gives the same key again, another fill a different one.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return SecretKey(b);
}

// Each parameter is a 32-bit word with the highest byte first: 131072 is 0x00020000, hence 0, 2,
// 0, 0. Three parameters and the zero word make 16 bytes.
TEST(VaultFileLayout, PacksParametersBigEndianWithZeroReservedWord) {
  const auto packed = files::pack_kdf_params({131072, 4, 4});
  const Bytes expected{0, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(packed.begin(), packed.end()), expected);
  EXPECT_EQ(files::unpack_kdf_params(packed), (KdfParams{131072, 4, 4}));
  // The fourth word is never checked.
  Bytes with_reserved(packed.begin(), packed.end());
  // Unpacking ignores this byte, but a seal still protects it, since the packed parameters are
  // part of the authenticated header.
  with_reserved[15] = 9;
  EXPECT_EQ(files::unpack_kdf_params(with_reserved), (KdfParams{131072, 4, 4}));
  // Any length other than 16 is treated as a caller's mistake and gives std::invalid_argument, not
  // a VaultError.
  EXPECT_THROW(files::unpack_kdf_params(Bytes(15)), std::invalid_argument);
  EXPECT_THROW(files::unpack_kdf_params(Bytes(17)), std::invalid_argument);
}

TEST(VaultFileLayout, CountersAndAadHeaders) {
  const auto be = files::u64_be(0x0102030405060708ULL);
  EXPECT_EQ(Bytes(be.begin(), be.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(files::read_u64_be(be), 0x0102030405060708ULL);

  // The header of vault.enc is 13 bytes: four of magic, one of version, eight of counter. It is
  // passed to AES-GCM as associated data, so it is readable without a key but cannot change
  // unnoticed.
  const auto enc = files::enc_aad(0xffULL);
  EXPECT_EQ(enc, (Bytes{'O', 'R', 'T', 'V', 2, 0, 0, 0, 0, 0, 0, 0, 0xff}));
  const Bytes salt(32, 0xaa);
  const auto params = files::pack_kdf_params({1, 2, 3});
  const auto seal = files::seal_aad(params, salt, 7);
  // 5 bytes of magic and version, 16 of parameters, 32 of salt and 8 of counter make 61. Index 60
  // is therefore the lowest byte of the counter, here 7.
  ASSERT_EQ(seal.size(), 61u);
  EXPECT_EQ(Bytes(seal.begin(), seal.begin() + 5), (Bytes{'O', 'R', 'S', 'L', 2}));
  EXPECT_EQ(Bytes(seal.begin() + 5, seal.begin() + 21), Bytes(params.begin(), params.end()));
  EXPECT_EQ(Bytes(seal.begin() + 21, seal.begin() + 53), salt);
  EXPECT_EQ(seal[60], 7);
}

class VaultFiles : public VaultTest {};

TEST_F(VaultFiles, SealWriterLayoutAndRoundTrip) {
  files::ensure_directory();
  const SecretKey secret = key_of(0x5a);
  const Bytes salt(32, 0x11);
  files::write_seal(secret, strong_password, salt, 0x0a0b0c0d0e0f1011ULL);
  const Bytes file = read_bytes(seal_path());
  // The 61-byte header is followed by a 12-byte nonce, the 32-byte encrypted secret and a 16-byte
  // tag: 121 in all.
  ASSERT_EQ(file.size(), 121u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{'O', 'R', 'S', 'L', 2}));
  // write_seal is given no KDF parameters, yet the file must record the ones in use, because a
  // reader has nothing but the file and the password to derive the key from.
  const auto params = files::pack_kdf_params(fast_kdf);
  EXPECT_EQ(Bytes(file.begin() + 5, file.begin() + 21), Bytes(params.begin(), params.end()));
  EXPECT_EQ(Bytes(file.begin() + 21, file.begin() + 53), salt);
  EXPECT_EQ(seal_counter_on_disk(seal_path()), 0x0a0b0c0d0e0f1011ULL);
  EXPECT_EQ(file_mode(seal_path()), 0600u);

  const auto read = files::read_seal(strong_password);
  EXPECT_TRUE(read.master_secret.equals(secret));
  EXPECT_EQ(Bytes(read.salt.begin(), read.salt.end()), salt);
  EXPECT_EQ(read.counter, 0x0a0b0c0d0e0f1011ULL);
  EXPECT_EQ(files::read_seal_counter(), 0x0a0b0c0d0e0f1011ULL);

  // Every write draws a fresh nonce.
  files::write_seal(secret, strong_password, salt, 1);
  const Bytes again = read_bytes(seal_path());
  EXPECT_NE(Bytes(file.begin() + 61, file.begin() + 73), Bytes(again.begin() + 61, again.begin() + 73));
}

TEST_F(VaultFiles, EncWriterIsCompactSortedJsonUnderTheCounter) {
  files::ensure_directory();
  const SecretKey key = key_of(0x33);
  files::write_enc(key, {{"port", "8181"}, {"bind", "127.0.0.1:8181"}, {"caf\u00e9", "\u2014"}, {"url", "http://a/b"}}, 9);
  const Bytes file = read_bytes(enc_path());
  // 13 bytes of header, 12 of nonce and 16 of tag make 41 before any ciphertext. A shorter file
  // would make the subtraction below wrap around.
  ASSERT_GE(file.size(), 41u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), files::enc_aad(9));
  EXPECT_EQ(file_mode(enc_path()), 0600u);

  const std::span<const std::uint8_t> all(file);
  std::string plain(file.size() - 41, '\0');
  // Opened with the bare primitive instead of read_enc, so that a mistake shared by writer and
  // reader cannot hide. The first 13 bytes go in as associated data.
  ASSERT_TRUE(aes_gcm_open(key.bytes(), all.subspan(13, 12), all.first(13), all.subspan(25, file.size() - 41),
                           all.last(16), std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size())));
  // The items were passed in another order and come out sorted by key. Slashes are escaped, while
  // non-ASCII text stays as plain UTF-8.
  EXPECT_EQ(plain, "{\"bind\":\"127.0.0.1:8181\",\"caf\u00e9\":\"\u2014\",\"port\":\"8181\",\"url\":\"http:\\/\\/a\\/b\"}");

  const auto read = files::read_enc(key);
  EXPECT_EQ(read.counter, 9u);
  EXPECT_EQ(read.items.at("caf\u00e9"), "\u2014");
  EXPECT_EQ(read.items.at("url"), "http://a/b");
}

TEST_F(VaultFiles, EmptyMapIsWrittenAsBracesAndReadsBackEmpty) {
  files::ensure_directory();
  const SecretKey key = key_of(0x01);
  files::write_enc(key, {}, 1);
  // 41 bytes of framing plus the two braces. An empty map still needs them, since a file with no
  // plaintext at all is refused as not a map.
  EXPECT_EQ(read_bytes(enc_path()).size(), 43u);
  const auto read = files::read_enc(key);
  EXPECT_TRUE(read.items.empty());
  EXPECT_EQ(read.counter, 1u);
}

TEST_F(VaultFiles, LeftoverTemporaryFileIsReplaced) {
  files::ensure_directory();
  // The leftover is much longer than the new file, so writing over it without truncating would
  // leave old bytes at the end and the read below would fail.
  write_bytes(enc_path() + ".tmp", Bytes(5000, 0xee));
  const SecretKey key = key_of(0x02);
  files::write_enc(key, {{"a", "b"}}, 2);
  EXPECT_FALSE(path_exists(enc_path() + ".tmp"));
  EXPECT_EQ(files::read_enc(key).items.at("a"), "b");
}

TEST_F(VaultFiles, WriteFailuresNameTheOperation) {
  // No folder: the temporary file cannot be opened.
  try {
    files::write_enc(key_of(3), {}, 1);
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.kind(), VaultError::Kind::io);
    EXPECT_EQ(e.message(), "Vault I/O error (open tmp " + enc_path() + ".tmp)");
  }
  // A non-empty folder where the file should go: the rename fails, the
  // temporary file stays for the next write to remove.
  files::ensure_directory();
  // A file cannot be renamed onto a folder; the system answers with errno 21, EISDIR. The error
  // text carries both the number and the system's wording.
  std::filesystem::create_directories(enc_path() + "/x");
  try {
    files::write_enc(key_of(3), {}, 1);
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.message(), "Vault I/O error (rename (errno=21)): Is a directory");
  }
  EXPECT_TRUE(path_exists(enc_path() + ".tmp"));
}

TEST_F(VaultFiles, EnsureDirectoryReportsTheFolder) {
  std::filesystem::create_directories(root_);
  write_bytes(root_ + "/data", {1});  // a file where a folder belongs
  try {
    files::ensure_directory();
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.kind(), VaultError::Kind::io);
    // Only the start is compared, because the reason after the colon is the system's own wording.
    EXPECT_TRUE(e.message().starts_with("Vault I/O error (mkdir " + vault_dir_ + "): ")) << e.message();
  }
}

TEST_F(VaultFiles, SealCounterReaderNeedsOnlyTheHeader) {
  files::ensure_directory();
  Bytes header(61, 0);
  // The counter fills bytes 53 to 60, highest byte first: 1 in byte 53 counts as 2^56 and 42 in
  // byte 60 as itself. The magic and version are left zero, which this reader does not check.
  header[60] = 42;
  header[53] = 1;
  write_bytes(seal_path(), header);
  EXPECT_EQ(files::read_seal_counter(), (1ULL << 56) + 42);
  // One byte short of the header, so the counter would be cut off.
  write_bytes(seal_path(), Bytes(60, 0));
  try {
    files::read_seal_counter();
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.message(), "Vault file corrupt: vault.seal too short");
  }
  std::filesystem::remove(seal_path());
  // A missing file comes out as std::system_error here, while read_seal reports it as a
  // VaultError. Callers of the two need different handlers.
  EXPECT_THROW(files::read_seal_counter(), std::system_error);
}

TEST_F(VaultFiles, MissingFilesAreReadErrors) {
  try {
    files::read_seal(strong_password);
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.message(), "Vault I/O error (read vault.seal): No such file or directory");
  }
  try {
    files::read_enc(key_of(1));
    FAIL();
  } catch (const VaultError& e) {
    EXPECT_EQ(e.message(), "Vault I/O error (read vault.enc): No such file or directory");
  }
}

// Paths are worked out from the folder set last, not kept from the first call. Only strings are
// built, so neither folder has to exist.
TEST(VaultLocationTest, FilesFollowTheCurrentFolder) {
  VaultLocation::set_directory("/tmp/a");
  EXPECT_EQ(VaultLocation::seal_file(), "/tmp/a/vault.seal");
  VaultLocation::set_directory("/tmp/b");
  EXPECT_EQ(VaultLocation::enc_file(), "/tmp/b/vault.enc");
}

} // namespace
} // namespace orvane_vault::testing
