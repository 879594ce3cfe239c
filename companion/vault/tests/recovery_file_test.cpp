/*
 * Tests the recovery file from its text to a recovered vault. A fixed phrase and a fixed creation
 * time make the rendered text predictable, so it can be compared line by line and with what is
 * written to disk. The write tests look at mode, replacement and what remains in the folder after
 * success or failure. The read tests show that words are placed by their printed number, and the
 * last test uses a written file to open a real vault under a new password.
 */
#include "companion/vault/src/recovery_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "companion/vault/src/bip39.hpp"
#include "companion/vault/src/vault.hpp"
#include "support.hpp"

namespace orvane_vault::testing {
namespace {

namespace fs = std::filesystem;
using TimePoint = RecoveryFile::TimePoint;

TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }
const TimePoint created_at = at(1772352309);  // 2026-03-01T08:05:09Z

// Splits at line feeds and keeps empty lines. On the last piece nl is npos, so the count nl -
// start is huge and substr cuts it at the end of the text. "a\nb" gives two entries, while "a\n"
// gives "a" and an empty one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A made-up but valid phrase: 32 bytes of entropy give 24 words. The bytes follow a formula (11,
// 48, 85, ..., wrapping at 256), so repeated calls return the same words and a test can call this
// again for its expected value.
std::vector<std::string> phrase() {
  std::array<std::uint8_t, 32> entropy{};
  for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return BIP39::encode(entropy);
}

TEST(RecoveryFileName, UsesTheUtcDateWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer serves only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "KIR-14", 1);  // UTC+14: locally already 2 March
  ::tzset();
  // POSIX zone strings count westwards, so -14 means ahead of UTC. The local clock reads 13:30 on
  // 2 March here, yet the name must carry 1 March.
  EXPECT_EQ(RecoveryFile::default_filename(at(1772407800)), "Orvane-Recovery-2026-03-01.txt");  // 23:30Z
  ::setenv("TZ", "PST8", 1);
  ::tzset();
  // The opposite case: eight hours behind UTC it is still 16:00 on 1 March, and the name must
  // already say 2 March.
  EXPECT_EQ(RecoveryFile::default_filename(at(1772409600)), "Orvane-Recovery-2026-03-02.txt");  // 00:00Z
  // An unset TZ and an empty one can mean different zones, so an unset variable is removed again
  // and not set to an empty string.
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(RecoveryFileText, RendersEveryLine) {
  const auto words = phrase();
  const std::string text = RecoveryFile::render_text(words, created_at);
  // With no final line feed, split_lines adds no empty entry, and the 53 below counts real lines
  // only.
  EXPECT_NE(text.back(), '\n');
  const auto lines = split_lines(text);
  // An assertion that ends the test, because the checks below index into lines without looking at
  // its size.
  ASSERT_EQ(lines.size(), 53u);

  std::string rule;
  for (int i = 0; i < 68; ++i) rule += "\u2500";
  const std::map<std::size_t, std::string> fixed = {
      {1, "Orvane \u2014 Recovery File"},
      {2, "======================"},
      {3, ""},
      {4, "This file lets you regain access to your Orvane vault if you ever"},
      {5, "forget your master password."},
      {6, ""},
      {7, "\u26a0\ufe0f  KEEP THIS FILE SAFE."},
      {8, "Anyone who has both this file AND your encrypted vault can read"},
      {9, "your Orvane settings (saved API keys, backend addresses, model"},
      {10, "preferences)."},
      {11, ""},
      {12, "Best practice:"},
      {13, "  \u2022 Save it to a password manager (1Password, Bitwarden, iCloud"},
      {14, "    Keychain Secure Notes), OR"},
      {15, "  \u2022 Save it to a USB drive that lives somewhere safe, OR"},
      {16, "  \u2022 Print it and lock the printout away."},
      {17, ""},
      {18, "Do NOT leave this file in your Downloads folder."},
      {19, "Do NOT email or message it to yourself."},
      {20, ""},
      {21, rule},
      {22, ""},
      {23, "24-word recovery phrase:"},
      {24, ""},
      {37, ""},
      {38, rule},
      {39, ""},
      {40, "How to recover:"},
      {41, "  1. Install Orvane on the Mac you want to restore on."},
      {42, "  2. When asked for the master password, click"},
      {43, "     \"Use a recovery file instead\"."},
      {44, "  3. Pick this file."},
      {45, "  4. Choose a new master password."},
      {46, ""},
      {47, "Orvane will re-encrypt your vault under the new password and"},
      {48, "carry over all your settings."},
      {49, ""},
      {50, rule},
      {51, ""},
      {52, "Format version: 1"},
      {53, "Created:        2026-03-01T08:05:09Z"},
  };
  for (const auto& [n, expected] : fixed) EXPECT_EQ(lines[n - 1], expected) << "line " << n;
  // The rule character takes three bytes in UTF-8, so 68 of them make 204 bytes.
  EXPECT_EQ(rule.size(), 68u * 3);

  // Column-major: line k holds words k and k + 12.
  for (std::size_t k = 1; k <= 12; ++k) {
    // Each label is two digits or a blank and a digit, a dot and two blanks: five characters and
    // the terminator, which fits in 8.
    char left[8], right[8];
    std::snprintf(left, sizeof left, "%2zu.  ", k);
    std::snprintf(right, sizeof right, "%2zu.  ", k + 12);
    std::string word = words[k - 1];
    // Pads to 12 columns; taking the maximum keeps resize from cutting a longer word.
    word.resize(std::max<std::size_t>(12, word.size()), ' ');
    EXPECT_EQ(lines[24 + k - 1], "    " + std::string(left) + word + "   " + right + words[k + 11]) << "line " << 24 + k;
  }
  EXPECT_TRUE(lines[24].starts_with("     1.  "));
}

TEST(RecoveryFileText, PadsShortWordsToTwelve) {
  // Twenty-four times the same word is no valid BIP39 phrase, as its checksum is wrong. Rendering
  // accepts it all the same: it insists on the count, as the call with 23 words shows, not on the
  // checksum.
  std::vector<std::string> words(24, "abandon");
  const auto lines = split_lines(RecoveryFile::render_text(words, created_at));
  // Eight blanks follow the first word: five pad its seven letters to twelve, three separate the
  // columns.
  EXPECT_EQ(lines[24], "     1.  abandon        13.  abandon");
  EXPECT_THROW(RecoveryFile::render_text(std::vector<std::string>(23, "abandon"), created_at), std::invalid_argument);
}

// Gives the written files a folder of their own, apart from the vault's, so that a directory
// listing shows exactly what a write left there.
class RecoveryFileWrite : public VaultTest {
 protected:
  void SetUp() override {
    // The base set-up must run first, since it creates root_, on which dir_ is built.
    VaultTest::SetUp();
    dir_ = root_ + "/save";
    fs::create_directories(dir_);
  }
  std::string dir_;
};

TEST_F(RecoveryFileWrite, WritesPrivatelyAndLeavesNoTemporaryFile) {
  // Under this mask an ordinary new file would come out as 0644, so the 0600 below has to come
  // from the writer itself.
  const mode_t old = ::umask(022);
  const std::string path = dir_ + "/" + RecoveryFile::default_filename(created_at);
  RecoveryFile::write(phrase(), path, created_at);
  ::umask(old);
  EXPECT_EQ(read_text(path), RecoveryFile::render_text(phrase(), created_at));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"Orvane-Recovery-2026-03-01.txt"}));
}

TEST_F(RecoveryFileWrite, ReplacesAnExistingFile) {
  const std::string path = dir_ + "/recovery.txt";
  // The old content is longer than the new text and its mode is wider. A write that only overwrote
  // the start, or kept the old file's mode, would fail the checks below.
  write_bytes(path, std::vector<std::uint8_t>(10000, 'x'));
  ::chmod(path.c_str(), 0644);
  RecoveryFile::write(phrase(), path, created_at);
  EXPECT_EQ(read_text(path), RecoveryFile::render_text(phrase(), created_at));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"recovery.txt"}));
}

TEST_F(RecoveryFileWrite, FailuresLeaveNoTemporaryFile) {
  // A folder that does not exist.
  const std::string missing = dir_ + "/nowhere/recovery.txt";
  // The message names the path the caller asked for, not that of a temporary file.
  EXPECT_EQ(error_of([&] { RecoveryFile::write(phrase(), missing, created_at); }),
            "Couldn't save recovery file: No such file or directory: " + missing);
  // A target that cannot be replaced (a non-empty folder): the temporary
  // file was written and is removed again.
  const std::string blocked = dir_ + "/blocked.txt";
  fs::create_directories(blocked + "/inner");
  EXPECT_EQ(error_of([&] { RecoveryFile::write(phrase(), blocked, created_at); }),
            "Couldn't save recovery file: Is a directory: " + blocked);
  // Both failed attempts are covered: the missing parent was not created, and only the folder made
  // by the test remains.
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"blocked.txt"}));
}

TEST_F(RecoveryFileWrite, ReadOnlyFolderLeavesNothingBehind) {
  // Root ignores the permission bits, so the write would succeed and the expected error would not
  // appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ::chmod(dir_.c_str(), 0500);
  const std::string path = dir_ + "/recovery.txt";
  EXPECT_EQ(error_of([&] { RecoveryFile::write(phrase(), path, created_at); }),
            "Couldn't save recovery file: Permission denied: " + path);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(RecoveryFileWrite, ReaderTakesTheWordsByNumber) {
  const std::string path = dir_ + "/recovery.txt";
  const auto words = phrase();
  RecoveryFile::write(words, path, created_at);
  EXPECT_EQ(RecoveryFile::read_words(path), words);

  // Read line by line the words come out of order and fail the checksum.
  const auto tokens = BIP39::tokenize(read_text(path));
  std::vector<std::string> in_line_order;
  // Adding to i instead of subtracting from size() avoids an unsigned wrap when there are no
  // tokens.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].size() <= 3 && tokens[i].back() == '.' && std::isdigit(static_cast<unsigned char>(tokens[i][0])) &&
        tokens[i + 1].find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos &&
        in_line_order.size() < 24)
      in_line_order.push_back(tokens[i + 1]);
  ASSERT_EQ(in_line_order.size(), 24u);
  // The second word on the page is number 13, so plain reading order would give a different
  // phrase.
  EXPECT_EQ(in_line_order[1], words[12]);
}

TEST_F(RecoveryFileWrite, ReaderCountsTheWordsItFound) {
  const std::string path = dir_ + "/recovery.txt";
  auto lines = split_lines(RecoveryFile::render_text(phrase(), created_at));
  lines.erase(lines.begin() + 35);  // the phrase line of words 12 and 24
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(error_of([&] { RecoveryFile::read_words(path); }),
            "That file doesn't look like an Orvane recovery file. Found 22 recovery words, need 24.");

  write_bytes(path, {'h', 'i'});
  EXPECT_EQ(error_of([&] { RecoveryFile::read_words(path); }),
            "That file doesn't look like an Orvane recovery file. Found 0 recovery words, need 24.");

  const std::string missing = dir_ + "/missing.txt";
  EXPECT_EQ(error_of([&] { RecoveryFile::read_words(missing); }),
            "Couldn't read that file: No such file or directory: " + missing);
}

TEST_F(RecoveryFileWrite, ReaderAcceptsCrLfAndOneWordPerLine) {
  const std::string path = dir_ + "/edited.txt";
  const auto words = phrase();
  std::string text = "my words\r\n";
  // Numbers run from 24 down to 1, so the words only come back in order if they are placed by
  // number. The carriage return before each line feed must not stick to a word. The unsigned index
  // stops at 0 without wrapping.
  for (std::size_t i = 24; i >= 1; --i) text += std::to_string(i) + ". " + words[i - 1] + "\r\n";
  write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(RecoveryFile::read_words(path), words);
}

TEST_F(RecoveryFileWrite, RecoveryFromTheFileOpensTheVault) {
  auto created = Vault::create(strong_password);
  // The setting is stored after the phrase was issued, so finding it later shows that the phrase
  // opens the vault's current content.
  created.vault.set("port", "8181");
  const std::string path = dir_ + "/recovery.txt";
  RecoveryFile::write(created.mnemonic, path, created_at);
  const auto words = RecoveryFile::read_words(path);
  // The old password is not used here: the words alone give access, and the second argument is a
  // new password.
  const Vault recovered = Vault::unlock_with_seed(words, "A-Brand-New-Password-9");
  EXPECT_EQ(recovered.get("port"), "8181");
}

} // namespace
} // namespace orvane_vault::testing
