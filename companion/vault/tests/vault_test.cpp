// Vault operations with cheap Argon2 parameters: create, unlock, recovery,
// change of password, item writes and their counters, wipe.
#include <filesystem>

#include "companion/vault/src/aes_gcm.hpp"
#include "companion/vault/src/bip39.hpp"
#include "companion/vault/src/files.hpp"
#include "companion/vault/src/vault.hpp"
#include "support.hpp"

namespace orvane_vault::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Strong enough for create to accept it, so a refusal in a test that uses it comes from the
// vault's state or the mismatch, not from password strength.
constexpr std::string_view other_password = "Another-Strong-Pass-42";

class VaultOps : public VaultTest {};

// A new vault starts both counters at 1, and the count held in memory agrees with the one on disk.
TEST_F(VaultOps, CreateWritesSealThenEmptyEnc) {
  EXPECT_FALSE(Vault::exists());
  auto created = Vault::create(strong_password);
  EXPECT_TRUE(Vault::exists());
  EXPECT_EQ(seal_counter_on_disk(seal_path()), 1u);
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 1u);
  EXPECT_EQ(created.vault.enc_counter(), 1u);
  EXPECT_TRUE(created.vault.keys().empty());
  // Two bytes of plaintext in a file of 43 leave 41 bytes of overhead around the encrypted JSON.
  EXPECT_EQ(read_bytes(enc_path()).size(), 43u);  // "{}"

  // The words stand for the master secret.
  ASSERT_EQ(created.mnemonic.size(), 24u);
  EXPECT_TRUE(BIP39::decode(created.mnemonic).equals(created.vault.master_key()));

  const Vault opened = Vault::unlock(strong_password);
  EXPECT_TRUE(opened.master_key().equals(created.vault.master_key()));
  EXPECT_EQ(opened.enc_counter(), 1u);
}

// The first password has seven characters and fails on length. The second has fourteen lowercase
// letters, so it passes the length check and fails on strength. The missing folder shows that the
// check runs before the vault directory is created.
TEST_F(VaultOps, CreateRefusesWeakPasswordsBeforeTouchingDisk) {
  EXPECT_EQ(error_of([] { Vault::create("Ab3!xyz"); }), "Password is too weak (tooShort)");
  EXPECT_EQ(error_of([] { Vault::create("abcdefghijklmn"); }), "Password is too weak (weak)");
  EXPECT_FALSE(path_exists(vault_dir_));
}

// Whole files are compared, not only counters, so a seal rewritten with a fresh salt would show up
// here.
TEST_F(VaultOps, CreateOverAnExistingVaultWritesNothing) {
  Vault::create(strong_password);
  const Bytes seal = read_bytes(seal_path()), enc = read_bytes(enc_path());
  EXPECT_EQ(error_of([] { Vault::create(other_password); }), "Vault already exists");
  EXPECT_EQ(read_bytes(seal_path()), seal);
  EXPECT_EQ(read_bytes(enc_path()), enc);
}

// With the enc file gone, the seal alone neither counts as a vault nor blocks a new one. The last
// check unlocks with the second password and gets the second master key, which proves that the old
// seal was replaced.
TEST_F(VaultOps, LoneSealCountsAsNoVaultAndIsOverwritten) {
  Vault::create(strong_password);
  std::filesystem::remove(enc_path());
  EXPECT_FALSE(Vault::exists());
  EXPECT_EQ(error_of([] { Vault::unlock(strong_password); }), "Vault not found");
  auto created = Vault::create(other_password);
  EXPECT_TRUE(Vault::unlock(other_password).master_key().equals(created.vault.master_key()));
}

// Together with the lone seal case this shows that exists() needs both files. The content is
// filler, since only the presence of the file matters here.
TEST_F(VaultOps, LoneEncIsNotAVault) {
  std::filesystem::create_directories(vault_dir_);
  write_bytes(enc_path(), Bytes(50, 1));
  EXPECT_FALSE(Vault::exists());
}

TEST_F(VaultOps, WrongPasswordAfterTheDerivation) {
  Vault::create(strong_password);
  EXPECT_EQ(error_of([] { Vault::unlock(other_password); }), "Wrong master password");
}

// Each write that changes something adds one to the counter. Create leaves 1 and two sets make 3.
// The remove of an absent key adds nothing, then set, replace and remove bring it to 6.
TEST_F(VaultOps, ItemCountersAndKeys) {
  auto vault = Vault::create(strong_password).vault;
  vault.set("port", "8181");
  vault.set("bind", "127.0.0.1:8181");
  EXPECT_EQ(vault.enc_counter(), 3u);
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 3u);

  // Removing an absent key writes nothing.
  const Bytes before = read_bytes(enc_path());
  vault.remove("absent");
  EXPECT_EQ(vault.enc_counter(), 3u);
  EXPECT_EQ(read_bytes(enc_path()), before);

  // An item may be called "master_key" without touching the vault's real key. The keys come back
  // sorted, not in the order they were set.
  vault.set("master_key", "x");
  EXPECT_EQ(vault.keys(), (std::vector<std::string>{"bind", "master_key", "port"}));
  vault.set("port", "9000");  // replaces
  vault.remove("master_key");
  EXPECT_EQ(vault.enc_counter(), 6u);

  // A fresh unlock reads the file again, so these checks cover what was written and not just the
  // state in memory.
  const Vault opened = Vault::unlock(strong_password);
  EXPECT_EQ(opened.get("port"), "9000");
  EXPECT_EQ(opened.get("master_key"), std::nullopt);
  EXPECT_EQ(opened.enc_counter(), 6u);
  EXPECT_EQ(opened.keys(), (std::vector<std::string>{"bind", "port"}));
}

// The write through b leaves both the items and the counter of a as they were when the copy was
// made.
TEST_F(VaultOps, CopiesAreIndependent) {
  auto a = Vault::create(strong_password).vault;
  Vault b = a;
  b.set("k", "v");
  EXPECT_EQ(a.get("k"), std::nullopt);
  EXPECT_EQ(a.enc_counter(), 1u);
}

// Memory changes before the file does, and a failed write does not roll it back. The counter moves
// as well: create 1, set a 2, failed set b 3, remove b 4, failed set c 5.
TEST_F(VaultOps, FailedWriteKeepsTheChangeInMemoryAndTheOldFile) {
  auto vault = Vault::create(strong_password).vault;
  vault.set("a", "1");
  const Bytes before = read_bytes(enc_path());

  // Text that is not UTF-8 cannot be encoded.
  EXPECT_TRUE(error_of([&] { vault.set("b", std::string("\xff\xfe", 2)); })
                  .starts_with("Vault I/O error (encode JSON): "));
  EXPECT_EQ(vault.enc_counter(), 3u);
  EXPECT_EQ(read_bytes(enc_path()), before);
  // The bad text is still among the items in memory. Left there, it would make the next write fail
  // at encoding, before the rename that the second half wants to reach.
  vault.remove("b");

  // The file cannot be replaced.
  std::filesystem::remove(enc_path());
  // A folder at the target path makes the rename of a regular file fail with errno 21, EISDIR on
  // Linux. The encoding has succeeded by then, so this covers the last stage of the write.
  std::filesystem::create_directories(enc_path() + "/blocker");
  EXPECT_EQ(error_of([&] { vault.set("c", "3"); }), "Vault I/O error (rename (errno=21)): Is a directory");
  EXPECT_EQ(vault.get("c"), "3");
  EXPECT_EQ(vault.enc_counter(), 5u);
}

TEST_F(VaultOps, ChangePassword) {
  auto vault = Vault::create(strong_password).vault;
  vault.set("port", "8181");
  const Bytes seal = read_bytes(seal_path());

  // A weak new password and a wrong current one are both refused before the seal is rewritten, as
  // the byte comparison below confirms.
  EXPECT_EQ(error_of([&] { vault.change_password(strong_password, "short"); }), "Password is too weak (tooShort)");
  EXPECT_EQ(error_of([&] { vault.change_password(other_password, "Brand-New-Password-77"); }), "Wrong master password");
  EXPECT_EQ(read_bytes(seal_path()), seal);

  vault.change_password(strong_password, other_password);
  EXPECT_EQ(seal_counter_on_disk(seal_path()), 2u);
  const Bytes resealed = read_bytes(seal_path());
  // Bytes 21 to 52 hold the 32-byte salt. It follows 5 leading bytes and 16 bytes of key
  // derivation parameters.
  EXPECT_NE(Bytes(seal.begin() + 21, seal.begin() + 53), Bytes(resealed.begin() + 21, resealed.begin() + 53))
      << "a fresh salt at every seal";
  EXPECT_EQ(error_of([] { Vault::unlock(strong_password); }), "Wrong master password");
  const Vault opened = Vault::unlock(other_password);
  EXPECT_EQ(opened.get("port"), "8181");
  // The two files count separately: the seal went from 1 to 2, while the enc file stays at the 2
  // it reached with the single set.
  EXPECT_EQ(opened.enc_counter(), 2u);  // items untouched
}

// Both vaults use the same password, so the seal on disk opens without trouble. Only the
// comparison of its secret with the key that first still holds can stop the change.
TEST_F(VaultOps, ChangePasswordRefusesASealOfAnotherSecret) {
  auto first = Vault::create(strong_password).vault;
  Vault::wipe();
  Vault::create(strong_password);
  EXPECT_EQ(error_of([&] { first.change_password(strong_password, other_password); }),
            "Vault file corrupt: seal master_secret does not match in-memory key");
}

// The words replace the old password and the second argument becomes the new one. The secret stays
// the same, so the items still decrypt; only the seal is rewritten, with its counter going from 1
// to 2.
TEST_F(VaultOps, UnlockWithSeed) {
  auto created = Vault::create(strong_password);
  created.vault.set("port", "8181");
  const Vault recovered = Vault::unlock_with_seed(created.mnemonic, other_password);
  EXPECT_TRUE(recovered.master_key().equals(created.vault.master_key()));
  EXPECT_EQ(recovered.get("port"), "8181");
  EXPECT_EQ(recovered.enc_counter(), 2u);
  EXPECT_EQ(seal_counter_on_disk(seal_path()), 2u);
  EXPECT_EQ(error_of([] { Vault::unlock(strong_password); }), "Wrong master password");
  EXPECT_EQ(Vault::unlock(other_password).get("port"), "8181");
}

// Recovery needs the words and the enc file, not the seal. With no earlier seal there is no
// counter to continue from.
TEST_F(VaultOps, UnlockWithSeedWithoutASealStartsItsCounterAtOne) {
  auto created = Vault::create(strong_password);
  std::filesystem::remove(seal_path());
  Vault::unlock_with_seed(created.mnemonic, other_password);
  EXPECT_EQ(seal_counter_on_disk(seal_path()), 1u);
  EXPECT_TRUE(Vault::unlock(other_password).master_key().equals(created.vault.master_key()));
}

TEST_F(VaultOps, UnlockWithSeedRefusals) {
  auto created = Vault::create(strong_password);
  const Bytes seal = read_bytes(seal_path());

  std::array<std::uint8_t, 32> other{};
  // Any 32 bytes encode to a valid phrase, so this one passes the word checks and fails only when
  // its key is tried on the enc file.
  other.fill(0x77);
  const auto foreign = BIP39::encode(other);
  EXPECT_EQ(error_of([&] { Vault::unlock_with_seed(foreign, other_password); }),
            "Recovery-seed problem: decryption with derived key failed: Wrong master password");

  std::vector<std::string> short_phrase(created.mnemonic.begin(), created.mnemonic.end() - 1);
  EXPECT_EQ(error_of([&] { Vault::unlock_with_seed(short_phrase, other_password); }),
            "Recovery-seed problem: BIP39 expected 24 words, got 23");
  EXPECT_EQ(error_of([&] { Vault::unlock_with_seed(created.mnemonic, "weakpassword"); }),
            "Password is too weak (weak)");
  // None of the three refusals above may have resealed the vault.
  EXPECT_EQ(read_bytes(seal_path()), seal);

  // The words and the seal are both good here, but without the enc file there is nothing to
  // recover.
  std::filesystem::remove(enc_path());
  EXPECT_EQ(error_of([&] { Vault::unlock_with_seed(created.mnemonic, other_password); }), "Vault not found");
  EXPECT_EQ(read_bytes(seal_path()), seal);
}

TEST_F(VaultOps, WipeRemovesBothFilesAndToleratesMissingOnes) {
  Vault::create(strong_password);
  Vault::wipe();
  EXPECT_FALSE(path_exists(seal_path()));
  EXPECT_FALSE(path_exists(enc_path()));
  EXPECT_NO_THROW(Vault::wipe());
}

// The enc file survives because the seal is removed first and its failure throws before the second
// removal.
TEST_F(VaultOps, WipeStopsAtTheFirstFailure) {
  Vault::create(strong_password);
  std::filesystem::remove(seal_path());
  std::filesystem::create_directories(seal_path() + "/keep");  // a non-empty folder cannot be removed
  EXPECT_THROW(Vault::wipe(), std::filesystem::filesystem_error);
  EXPECT_TRUE(path_exists(enc_path()));
}

} // namespace
} // namespace orvane_vault::testing
