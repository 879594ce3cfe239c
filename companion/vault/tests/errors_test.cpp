// Every error text of the vault, its phrase, its boot and the recovery file.
#include <gtest/gtest.h>

#include <set>

#include "companion/vault/src/bip39.hpp"
#include "companion/vault/src/errors.hpp"
#include "companion/vault/src/random.hpp"
#include "companion/vault/src/recovery_file.hpp"
#include "companion/vault/src/vault_boot.hpp"

namespace orvane_vault {
namespace {

// The argument order differs between two similar errors: wrong_length takes the expected count
// first (24, 23), insufficient_words the found count first (3, 24). An I/O error adds a colon and
// the system's text only when it was given one, and the boot errors carry the whole text of the
// vault error they wrap.
TEST(VaultErrorTexts, EveryCase) {
  const std::pair<std::string, std::string> cases[] = {
      {VaultError::corrupt("vault.seal magic mismatch").message(), "Vault file corrupt: vault.seal magic mismatch"},
      {VaultError::wrong_seed("x").message(), "Recovery-seed problem: x"},
      {VaultError::kdf_failed(-12).message(), "Argon2id failed: rc=-12"},
      {VaultError::weak_password(PasswordStrength::too_short).message(), "Password is too weak (tooShort)"},
      {VaultError::weak_password(PasswordStrength::weak).message(), "Password is too weak (weak)"},
      {VaultError::io("read vault.seal").message(), "Vault I/O error (read vault.seal)"},
      {VaultError::io("read vault.seal", "Permission denied").message(),
       "Vault I/O error (read vault.seal): Permission denied"},
      {VaultError::already_exists().message(), "Vault already exists"},
      {VaultError::not_found().message(), "Vault not found"},
      {VaultError::wrong_password().message(), "Wrong master password"},
      {BIP39Error::wrong_length(24, 23).message(), "BIP39 expected 24 words, got 23"},
      {BIP39Error::unknown_word("aban").message(), "BIP39: word 'aban' is not in the English wordlist"},
      {BIP39Error::bad_checksum().message(), "BIP39: mnemonic checksum failed \u2014 likely a typo"},
      {VaultBootError::create(VaultError::not_found()).message(), "VaultBoot: vault create failed \u2014 Vault not found"},
      {VaultBootError::unlock(VaultError::wrong_password()).message(),
       "VaultBoot: vault unlock failed \u2014 Wrong master password"},
      {VaultBootError::already_booted().message(), "VaultBoot: bootstrap() already called this process"},
      {RecoveryFileError::write_failed("disk full").message(), "Couldn't save recovery file: disk full"},
      {RecoveryFileError::read_failed("gone").message(), "Couldn't read that file: gone"},
      {RecoveryFileError::insufficient_words(3, 24).message(),
       "That file doesn't look like an Orvane recovery file. Found 3 recovery words, need 24."},
  };
  // The table holds finished strings, so a mismatch prints both texts in full.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Handlers that catch std::exception see only what(), so it has to give the same text as
  // message(). The temporary error lives until the comparison is done.
  EXPECT_STREQ(VaultError::not_found().what(), "Vault not found");
}

TEST(SecureRandom, FillsTheWholeRequest) {
  // A request for nothing is valid and gives an empty vector.
  EXPECT_TRUE(random_bytes(0).empty());
  // Equal blocks collapse into one entry of the set, so a size of 4 at the end proves that the
  // four draws all differed.
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 4; ++i) {
    const auto bytes = random_bytes(4096);
    // An ASSERT, because the next check steps back 32 bytes from the end and needs a block at
    // least that long.
    ASSERT_EQ(bytes.size(), 4096u);
    // The tail is written too, not left as the zeros it started with.
    EXPECT_NE(std::vector<std::uint8_t>(bytes.end() - 32, bytes.end()), std::vector<std::uint8_t>(32, 0));
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 4u);
}

} // namespace
} // namespace orvane_vault
