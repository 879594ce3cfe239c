// The vault boot: fresh and second launches, desktop mode with its password
// file beside the vault, the archive of a vault it cannot open, a vault whose
// password file is gone, the accessors.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "companion/vault/src/desktop_password.hpp"
#include "companion/vault/src/vault.hpp"
#include "companion/vault/src/vault_boot.hpp"
#include "support.hpp"

namespace orvane_vault::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// 64 lower-case hex digits, the form of 32 bytes.
const std::regex hex64("^[0-9a-f]{64}$");

// 2026-03-01T08:05:09Z
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772352309));
}

// Adds the two places where the desktop password file can be: beside the vault, and under the
// configuration folder that VaultTest redirects into the temporary root.
class VaultBootTest : public VaultTest {
 protected:
  std::string password_file() const { return vault_dir_ + "/desktop-vault-password"; }
  std::string legacy_password_file() const { return root_ + "/config/orvane/desktop-vault-password"; }
  // The desktop password file, holding `text`.
  void write_password_file(std::string_view text) {
    // The vault folder may not exist yet, and the write would then fail without a word.
    fs::create_directories(vault_dir_);
    write_bytes(password_file(), Bytes(text.begin(), text.end()));
  }
  // Text only, in the order logged; a test that cares about the level reads the log lines
  // directly.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) out.push_back(l.message);
    return out;
  }
};

TEST_F(VaultBootTest, FirstLaunchCreatesTheVaultWithGatewaySecrets) {
  VaultBoot boot;
  EXPECT_FALSE(boot.is_open());
  const auto result = boot.bootstrap(strong_password);
  EXPECT_EQ(result.kind, VaultBootResult::Kind::created_fresh);
  EXPECT_EQ(result.mnemonic.size(), 24u);
  EXPECT_TRUE(boot.is_open());
  const auto master_key = boot.get("master_key"), token = boot.get("console_token");
  // Both values are dereferenced below, so the test has to stop here if one is absent.
  ASSERT_TRUE(master_key && token);
  EXPECT_TRUE(std::regex_match(*master_key, hex64));
  EXPECT_TRUE(std::regex_match(*token, hex64));
  EXPECT_NE(*master_key, *token);
  // The write counter of a newly created vault with its two secrets is 3. Later tests count their
  // own writes from this value.
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 3u);
  EXPECT_EQ(boot.snapshot_for_zozire(),
            (std::map<std::string, std::string>{{"console_token", *token}, {"master_key", *master_key}}));
  EXPECT_EQ(boot.get("never_set"), std::nullopt);

  // A second launch opens the same vault.
  VaultBoot next;
  // The same password now reports an existing vault, and the two secrets are read back instead of
  // being generated again.
  EXPECT_EQ(next.bootstrap(strong_password).kind, VaultBootResult::Kind::unlocked_existing);
  EXPECT_EQ(next.get("master_key"), master_key);
  EXPECT_EQ(next.get("console_token"), token);
}

TEST_F(VaultBootTest, OneBootPerProcessButAFailedOneMayBeRetried) {
  // Only the files matter here; the returned vault and its phrase are dropped.
  Vault::create(strong_password);
  VaultBoot boot;
  EXPECT_EQ(error_of([&] { boot.bootstrap("Not-The-Password-1"); }),
            "VaultBoot: vault unlock failed \u2014 Wrong master password");
  EXPECT_FALSE(boot.is_open());
  // The object that has just failed is used again: an unsuccessful attempt must not use up its one
  // boot.
  EXPECT_EQ(boot.bootstrap(strong_password).kind, VaultBootResult::Kind::unlocked_existing);
  EXPECT_EQ(error_of([&] { boot.bootstrap(strong_password); }), "VaultBoot: bootstrap() already called this process");
  // error_of returns only the text, so the call is repeated to look at the typed error. No vault
  // error is attached, because the refusal comes from the boot itself.
  try {
    boot.bootstrap(strong_password);
  } catch (const VaultBootError& e) {
    EXPECT_EQ(e.kind(), VaultBootError::Kind::already_booted);
    EXPECT_FALSE(e.vault_error());
  }
}

TEST_F(VaultBootTest, WeakDevPasswordFailsCreation) {
  VaultBoot boot;
  // Twelve characters but only lower case and digits, so it is rated weak. The second password,
  // with four characters, fails on length. The rating's name appears in brackets.
  EXPECT_EQ(error_of([&] { boot.bootstrap("password1234"); }),
            "VaultBoot: vault create failed \u2014 Password is too weak (weak)");
  EXPECT_EQ(error_of([&] { boot.bootstrap("pass"); }),
            "VaultBoot: vault create failed \u2014 Password is too weak (tooShort)");
  EXPECT_FALSE(boot.is_open());
  // The rating is checked before anything lasting is written, so a refused password leaves no
  // vault behind.
  EXPECT_FALSE(Vault::exists());
}

TEST_F(VaultBootTest, DevPasswordFromEnvironment) {
  ::unsetenv("ORVANE_VAULT_DEV_PASSWORD");
  EXPECT_EQ(VaultBoot::dev_password_from_env(), std::nullopt);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "", 1);
  // A variable set to an empty string counts as not set.
  EXPECT_EQ(VaultBoot::dev_password_from_env(), std::nullopt);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "Dev-Password-Long-1", 1);
  EXPECT_EQ(VaultBoot::dev_password_from_env(), "Dev-Password-Long-1");
  ::unsetenv("ORVANE_VAULT_DEV_PASSWORD");
}

TEST_F(VaultBootTest, AccessorsBeforeABoot) {
  VaultBoot boot;
  // Without an open vault the writers report false and the readers give nothing; none of them
  // throws or creates the vault folder.
  EXPECT_FALSE(boot.set("port", "8181"));
  EXPECT_FALSE(boot.remove("port"));
  EXPECT_EQ(boot.get("port"), std::nullopt);
  EXPECT_TRUE(boot.snapshot_for_zozire().empty());
  EXPECT_FALSE(path_exists(vault_dir_));
}

TEST_F(VaultBootTest, SetAndDeleteWriteTheVaultAndLogTheirFailures) {
  VaultBoot boot;
  boot.bootstrap(strong_password);
  EXPECT_TRUE(boot.set("port", "8181"));
  // Removing a key that is not there succeeds without writing. The counter therefore goes from 3
  // to 4 for the set alone, and to 5 with the real removal.
  EXPECT_TRUE(boot.remove("absent"));
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 4u);
  EXPECT_TRUE(boot.remove("port"));
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 5u);

  fs::remove(enc_path());
  // A folder with something in it cannot be replaced by renaming a file over it, so saving fails
  // from here on, even for root.
  fs::create_directories(enc_path() + "/blocker");
  EXPECT_FALSE(boot.set("bind", "127.0.0.1:8181"));
  // The failed save does not roll the change back: the caller gets false, yet the value is
  // readable for as long as this object lives.
  EXPECT_EQ(boot.get("bind"), "127.0.0.1:8181");  // kept in memory
  EXPECT_FALSE(boot.remove("bind"));
  // The log names the operation, the key and the cause, but not the value. The list is exact, so
  // the successful calls before must have logged nothing.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "VaultBoot.set(bind) failed: Vault I/O error (rename (errno=21)): Is a directory",
                                "VaultBoot.delete(bind) failed: Vault I/O error (rename (errno=21)): Is a directory",
                            }));
}

TEST_F(VaultBootTest, ConcurrentWritersAreSerialised) {
  VaultBoot boot;
  boot.bootstrap(strong_password);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&boot, t] {
      for (int i = 0; i < 5; ++i) boot.set("k" + std::to_string(t), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  // 3 from the creation plus 4 threads with 5 writes each makes 23. A lower number would mean that
  // two writers had started from the same state.
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 23u);
  // Opened afresh from disk, so this checks what was saved and not what boot holds in memory. Each
  // thread has its own key, whose last value is 4.
  const Vault opened = Vault::unlock(strong_password);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(opened.get("k" + std::to_string(t)), "4");
}

TEST_F(VaultBootTest, DesktopPasswordIsGeneratedOncePrivatelyBesideTheVaultAndReused) {
  ::umask(022);
  VaultBoot boot;
  EXPECT_EQ(boot.bootstrap_desktop().kind, VaultBootResult::Kind::created_fresh);
  ASSERT_TRUE(path_exists(password_file()));
  EXPECT_EQ(file_mode(password_file()), 0600u);
  const std::string stored = read_text(password_file());
  // Four characters of prefix and 43 of unpadded base64url, the length that encodes 32 bytes.
  EXPECT_EQ(stored.size(), 47u);
  EXPECT_TRUE(std::regex_match(stored, std::regex("^Ov1-[A-Za-z0-9_-]{43}$")));
  // A generated password has to pass the same rating as a typed one, or creating the vault with it
  // would be refused.
  EXPECT_EQ(rate_password(stored), PasswordStrength::strong);
  EXPECT_EQ(VaultBoot::desktop_vault_password(), stored);
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"desktop-vault-password", "vault.enc", "vault.seal"}));
  // The older location is not even created when there is nothing to move from it.
  EXPECT_FALSE(path_exists(root_ + "/config"));

  VaultBoot next;
  // The second launch must find the stored password. A newly generated one would not open the
  // vault.
  EXPECT_EQ(next.bootstrap_desktop().kind, VaultBootResult::Kind::unlocked_existing);
  EXPECT_EQ(read_text(password_file()), stored);
  EXPECT_EQ(next.get("master_key"), boot.get("master_key"));
  // The password is nowhere in the log.
  for (const auto& m : log_messages()) EXPECT_EQ(m.find(stored), std::string::npos);
}

TEST_F(VaultBootTest, DesktopPasswordFileLivesBesideTheVaultWhateverXdgConfigHomeSays) {
  ::setenv("HOME", (root_ + "/home").c_str(), 1);
  for (const char* config : {"relative/ignored", "/elsewhere"}) {
    ::setenv("XDG_CONFIG_HOME", config, 1);
    // The location follows the vault folder alone; neither a relative nor an absolute setting
    // moves it.
    EXPECT_EQ(DesktopVaultPassword::file_path(), vault_dir_ + "/desktop-vault-password");
  }
  // Where earlier installations kept it.
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and the path falls back
  // to .config under HOME. The absolute value below is used as given.
  EXPECT_EQ(DesktopVaultPassword::legacy_file_path(), root_ + "/home/.config/orvane/desktop-vault-password");
  ::setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  EXPECT_EQ(DesktopVaultPassword::legacy_file_path(), root_ + "/xdg/orvane/desktop-vault-password");
}

TEST_F(VaultBootTest, PasswordFileOfAnEarlierInstallationMovesBesideTheVaultOnce) {
  Vault::create(strong_password).vault.set("master_key", "kept");
  fs::create_directories(root_ + "/config/orvane");
  // The vault was created under this password, so the boot can only succeed if it reads this file.
  write_bytes(legacy_password_file(), Bytes(strong_password.begin(), strong_password.end()));
  ::chmod(legacy_password_file().c_str(), 0600);

  VaultBoot boot;
  EXPECT_EQ(boot.bootstrap_desktop().kind, VaultBootResult::Kind::unlocked_existing);
  EXPECT_EQ(boot.get("master_key"), "kept");
  EXPECT_EQ(read_text(password_file()), strong_password);
  EXPECT_EQ(file_mode(password_file()), 0600u);
  EXPECT_FALSE(path_exists(legacy_password_file()));
  // The folder left empty by the move is removed as well, not just the file.
  EXPECT_FALSE(path_exists(root_ + "/config/orvane"));

  // The next boot reads it from its new place; a file that turns up at the
  // old place again is left alone.
  fs::create_directories(root_ + "/config/orvane");
  // The content is deliberately wrong for this vault, so the boot would not report an unlocked
  // vault if it preferred the old place.
  write_bytes(legacy_password_file(), {'o', 't', 'h', 'e', 'r'});
  VaultBoot next;
  EXPECT_EQ(next.bootstrap_desktop().kind, VaultBootResult::Kind::unlocked_existing);
  EXPECT_EQ(read_text(legacy_password_file()), "other");
}

TEST_F(VaultBootTest, LostPasswordFileLeavesTheVaultUntouchedAndSaysHowBack) {
  Vault::create(strong_password).vault.set("master_key", "old");
  // Kept for a byte-by-byte comparison, which also catches a file that was rewritten under the
  // same name.
  const Bytes seal = read_bytes(seal_path()), enc = read_bytes(enc_path());
  const std::string expected = "VaultBoot: vault password missing \u2014 the vault in " + vault_dir_ +
                               " opens with the desktop vault password file " + password_file() +
                               ", which is gone. The vault was left untouched: put that file back (from a backup), "
                               "or start afresh with `orvane-companion --uninstall`, which deletes the vault and "
                               "with it the stored provider keys.";
  VaultBoot boot(fixed_time);
  try {
    boot.bootstrap_desktop();
    // Without this line a boot that wrongly succeeded would skip the handler and its checks
    // unnoticed.
    ADD_FAILURE() << "the boot succeeded";
  } catch (const VaultBootError& e) {
    EXPECT_EQ(e.kind(), VaultBootError::Kind::password_missing);
    EXPECT_EQ(e.message(), expected);
  }
  // Nothing set aside, no new password made up, and the boot may be tried
  // again once the file is back.
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"vault.enc", "vault.seal"}));
  EXPECT_EQ(read_bytes(seal_path()), seal);
  EXPECT_EQ(read_bytes(enc_path()), enc);
  EXPECT_FALSE(boot.is_open());
  EXPECT_TRUE(log_messages().empty());
  write_password_file(strong_password);
  // The same object is booted again: the missing password did not count as its one boot.
  EXPECT_EQ(boot.bootstrap_desktop().kind, VaultBootResult::Kind::unlocked_existing);
  EXPECT_EQ(boot.get("master_key"), "old");

  // Half a vault is still a vault.
  fs::remove(password_file());
  // Only the seal is left. Taking this for a first launch would create a new vault over it, so the
  // same error is expected.
  fs::remove(enc_path());
  VaultBoot half(fixed_time);
  // No clock reading enters the message, so the text from the first case fits here too.
  EXPECT_EQ(error_of([&] { half.bootstrap_desktop(); }), expected);
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"vault.seal"}));
}

TEST_F(VaultBootTest, HandWrittenPasswordFileIsUsedWithoutItsLineBreak) {
  // Fourteen characters of four classes, enough to be accepted when the vault is created.
  write_password_file("My-Own-Pass-12\n");
  VaultBoot boot;
  boot.bootstrap_desktop();
  VaultBoot next;
  // The boot with the typed password shows which one was really used: with the line break included
  // it would not match.
  EXPECT_EQ(next.bootstrap("My-Own-Pass-12").kind, VaultBootResult::Kind::unlocked_existing);
}

TEST_F(VaultBootTest, UnreadableOrEmptyPasswordFileStopsTheBoot) {
  // This also creates the vault folder itself, in which Vault::create then places its files.
  fs::create_directories(password_file());  // a folder: exists, cannot be read
  Vault::create(strong_password);
  VaultBoot boot;
  // The error has its own type, distinct from VaultBootError: the file is there, so this is not
  // the case of a missing password.
  EXPECT_THROW(boot.bootstrap_desktop(), DesktopPasswordError);
  fs::remove(password_file());
  write_bytes(password_file(), {});
  // An empty file is not replaced by a generated password, as a new one could not open the
  // existing vault.
  EXPECT_THROW(boot.bootstrap_desktop(), DesktopPasswordError);
  // The vault is left as it was.
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"desktop-vault-password", "vault.enc", "vault.seal"}));
}

TEST_F(VaultBootTest, DesktopBootArchivesAVaultSealedUnderAnotherPassword) {
  Vault::create(strong_password).vault.set("master_key", "old");
  write_password_file("Another-Desktop-Pass-12");
  // Read before the boot, because the archive is compared with these bytes after the originals
  // have been renamed.
  const Bytes old_seal = read_bytes(seal_path()), old_enc = read_bytes(enc_path());

  VaultBoot boot(fixed_time);
  // A password that does not fit is no dead end for the desktop boot: the old pair is set aside
  // and a new vault takes its place.
  EXPECT_EQ(boot.bootstrap_desktop().kind, VaultBootResult::Kind::created_fresh);
  // Both halves carry the same suffix, with the time taken from fixed_time and written without
  // colons. Equal bytes mean the old vault can still be opened with its own password.
  EXPECT_EQ(read_bytes(seal_path() + ".pre-authless-2026-03-01T080509Z"), old_seal);
  EXPECT_EQ(read_bytes(enc_path() + ".pre-authless-2026-03-01T080509Z"), old_enc);
  EXPECT_TRUE(std::regex_match(*boot.get("master_key"), hex64));
  // The new vault counts from the start again and does not continue the old counter.
  EXPECT_EQ(enc_counter_on_disk(enc_path()), 3u);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                "VaultBoot: existing password vault could not be unlocked by desktop authless mode; "
                                "archiving old vault: Wrong master password"}));
  EXPECT_EQ(log_->lines().front().level, orvane_platform::SystemLogLevel::error);
}

TEST_F(VaultBootTest, DesktopBootArchivesADamagedSeal) {
  Vault::create(strong_password);
  // The password is the right one here, so the damage to the seal is the only reason for the
  // archive.
  write_password_file(strong_password);
  Bytes seal = read_bytes(seal_path());
  // One byte less makes the 120 in the message below, so an intact seal has 121.
  seal.pop_back();
  write_bytes(seal_path(), seal);
  VaultBoot boot(fixed_time);
  EXPECT_EQ(boot.bootstrap_desktop().kind, VaultBootResult::Kind::created_fresh);
  EXPECT_TRUE(path_exists(seal_path() + ".pre-authless-2026-03-01T080509Z"));
  EXPECT_EQ(log_messages().at(0),
            "VaultBoot: existing password vault could not be unlocked by desktop authless mode; archiving old vault: "
            "Vault file corrupt: vault.seal wrong size: 120");
}

// The counterpart of the two archive cases: a read error says nothing about whether the vault is
// usable, so the boot must stop and leave the files where they are.
TEST_F(VaultBootTest, DesktopBootLeavesAnUnreadableVaultAlone) {
  Vault::create(strong_password);
  write_password_file(strong_password);
  fs::remove(seal_path());
  fs::create_directories(seal_path());  // exists, but reading it fails
  VaultBoot boot(fixed_time);
  EXPECT_EQ(error_of([&] { boot.bootstrap_desktop(); }),
            "VaultBoot: vault unlock failed \u2014 Vault I/O error (read vault.seal): Is a directory");
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"desktop-vault-password", "vault.enc", "vault.seal"}));
  // The archive message would be logged here if the boot had begun to set the vault aside.
  EXPECT_TRUE(log_messages().empty());
  EXPECT_FALSE(boot.is_open());
}

TEST_F(VaultBootTest, DesktopBootLeavesAVaultWhoseDerivationFailsAlone) {
  Vault::create(strong_password);
  write_password_file(strong_password);
  Bytes seal = read_bytes(seal_path());
  // The length stays the same, so the seal gets past the size check and fails only in the key
  // derivation. That failure does not prove the password wrong, and nothing may be archived.
  seal[9] = seal[10] = seal[11] = seal[12] = 0;  // t = 0: Argon2id refuses it
  write_bytes(seal_path(), seal);
  VaultBoot boot(fixed_time);
  EXPECT_EQ(error_of([&] { boot.bootstrap_desktop(); }),
            "VaultBoot: vault unlock failed \u2014 Argon2id failed: rc=-12");
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"desktop-vault-password", "vault.enc", "vault.seal"}));
}

TEST_F(VaultBootTest, ArchiveNeverReplacesAnEarlierArchive) {
  Vault::create(strong_password);
  write_password_file("Another-Desktop-Pass-12");
  const Bytes seal = read_bytes(seal_path());
  const std::string earlier = seal_path() + ".pre-authless-2026-03-01T080509Z";
  // The fixed clock leads the boot to exactly this name, which forces the collision.
  write_bytes(earlier, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});
  VaultBoot boot(fixed_time);
  // The exception comes from the file system library and is not wrapped in a VaultBootError. The
  // boot gives up instead of overwriting or picking another name.
  EXPECT_THROW(boot.bootstrap_desktop(), fs::filesystem_error);
  EXPECT_EQ(read_text(earlier), "earlier");
  // The current seal must still be in its place, or the vault would be lost to both names.
  EXPECT_EQ(read_bytes(seal_path()), seal);
  EXPECT_FALSE(boot.is_open());
}

TEST_F(VaultBootTest, DevPasswordVaultIsNeverArchived) {
  Vault::create(strong_password);
  VaultBoot boot(fixed_time);
  // The wrong password that makes bootstrap_desktop archive a vault only produces an error here.
  // Setting a vault aside is left to the desktop path, where no user can type the password again.
  EXPECT_THROW(boot.bootstrap("Dev-Password-Long-1"), VaultBootError);
  EXPECT_EQ(list_dir(vault_dir_), (std::vector<std::string>{"vault.enc", "vault.seal"}));
}

// Compares addresses, so two equal but separate objects would fail.
TEST(VaultBootShared, OneInstancePerProcess) { EXPECT_EQ(&VaultBoot::shared(), &VaultBoot::shared()); }

} // namespace
} // namespace orvane_vault::testing
