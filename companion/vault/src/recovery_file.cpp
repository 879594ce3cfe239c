/*
 * Turns a 24-word phrase into an instruction text and back. Writing renders the whole text into a
 * self-wiping holder, stores it in a temporary file and renames that onto the target. Reading
 * loads a file into such a holder and sorts words from its lines into numbered slots, so neither
 * line order nor the surrounding text matters. The two directions meet in the phrase lines: the
 * layout render_text emits has to stay one that take_phrase_line accepts.
 */
#include "companion/vault/src/recovery_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "companion/vault/src/files.hpp"
#include "companion/vault/src/secret.hpp"
#include "core/src/uuid.hpp"

namespace orvane_vault {

namespace {

constexpr std::size_t phrase_words = 24;

std::tm utc(RecoveryFile::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

// The formatted text must fit 63 characters plus the terminator; the longest pattern used here
// gives 20, as in 2026-03-01T08:05:09Z.
std::string format_utc(RecoveryFile::TimePoint t, const char* pattern) {
  const std::tm tm = utc(t);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

std::string rule() {
  std::string out;
  // The character takes three bytes in UTF-8, so the rule is 68 columns wide but 204 bytes long.
  for (int i = 0; i < 68; ++i) out += "\u2500";
  return out;
}

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string errno_text(int err, const std::string& path) { return std::string(std::strerror(err)) + ": " + path; }

// Carriage return counts as a blank, so a file saved with CRLF line ends still parses after the
// split at '\n'.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One numbered entry "<1 or 2 digits>.<blanks><word>" at `pos`; advances `pos`.
std::optional<std::pair<int, std::string>> numbered_entry(std::string_view line, std::size_t& pos) {
  // Works on a trial position; `pos` moves only on success, so the caller can still inspect
  // whatever follows the last good entry.
  std::size_t p = pos;
  while (p < line.size() && is_space(line[p])) ++p;
  const std::size_t digits_start = p;
  while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
  const std::size_t digits = p - digits_start;
  // The limit of two digits also keeps the number well within the range of std::stoi below.
  if (digits == 0 || digits > 2 || p >= line.size() || line[p] != '.') return std::nullopt;
  ++p;
  const std::size_t blanks_start = p;
  while (p < line.size() && is_space(line[p])) ++p;
  // At least one blank must follow the dot, so "1.5" is no entry, and neither is a number with no
  // word after it.
  if (p == blanks_start || p >= line.size()) return std::nullopt;
  const std::size_t word_start = p;
  while (p < line.size() && !is_space(line[p])) ++p;
  pos = p;
  return std::pair{std::stoi(std::string(line.substr(digits_start, digits))),
                   std::string(line.substr(word_start, p - word_start))};
}

// A phrase line holds one or two numbered entries and nothing else; the
// numbered steps of the instructions hold more text and are skipped.
void take_phrase_line(std::string_view line, std::array<std::optional<std::string>, phrase_words>& words) {
  std::size_t pos = 0;
  std::vector<std::pair<int, std::string>> entries;
  while (entries.size() < 2) {
    auto entry = numbered_entry(line, pos);
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  while (pos < line.size() && is_space(line[pos])) ++pos;
  // The step "1. Install Orvane on the Mac" yields the entry (1, "Install") and then stops at
  // "Orvane"; text is left over, so the whole line is dropped and 1 stays free for the real word.
  if (entries.empty() || pos != line.size()) {
    for (auto& e : entries) cleanse(e.second);
    return;
  }
  for (auto& [number, word] : entries) {
    // The first word for a number wins: number 13 fills slot 12, while a second 13, or a number
    // such as 0 or 25, is wiped instead of stored.
    if (number >= 1 && number <= static_cast<int>(phrase_words) && !words[static_cast<std::size_t>(number - 1)])
      words[static_cast<std::size_t>(number - 1)] = std::move(word);
    else
      cleanse(word);
  }
}

} // namespace

RecoveryFileError RecoveryFileError::write_failed(std::string detail) {
  return RecoveryFileError(Kind::write_failed, "Couldn't save recovery file: " + detail);
}

RecoveryFileError RecoveryFileError::read_failed(std::string detail) {
  return RecoveryFileError(Kind::read_failed, "Couldn't read that file: " + detail);
}

RecoveryFileError RecoveryFileError::insufficient_words(std::size_t found, std::size_t need) {
  return RecoveryFileError(Kind::insufficient_words,
                           "That file doesn't look like an Orvane recovery file. Found " + std::to_string(found) +
                               " recovery words, need " + std::to_string(need) + ".");
}

std::string RecoveryFile::default_filename(TimePoint now) {
  return "Orvane-Recovery-" + format_utc(now, "%Y-%m-%d") + ".txt";
}

std::string RecoveryFile::render_text(std::span<const std::string> words, TimePoint now) {
  if (words.size() != phrase_words) throw std::invalid_argument("a recovery file holds exactly 24 words");
  const std::string r = rule();
  std::vector<std::string> lines = {
      "Orvane \u2014 Recovery File",
      "======================",
      "",
      "This file lets you regain access to your Orvane vault if you ever",
      "forget your master password.",
      "",
      "\u26A0\uFE0F  KEEP THIS FILE SAFE.",
      "Anyone who has both this file AND your encrypted vault can read",
      "your Orvane settings (saved API keys, backend addresses, model",
      "preferences).",
      "",
      "Best practice:",
      "  \u2022 Save it to a password manager (1Password, Bitwarden, iCloud",
      "    Keychain Secure Notes), OR",
      "  \u2022 Save it to a USB drive that lives somewhere safe, OR",
      "  \u2022 Print it and lock the printout away.",
      "",
      "Do NOT leave this file in your Downloads folder.",
      "Do NOT email or message it to yourself.",
      "",
      r,
      "",
      "24-word recovery phrase:",
      "",
  };
  // Row k pairs word k with word k + 12: the first row shows 1 and 13, the last 12 and 24.
  for (std::size_t k = 1; k <= 12; ++k)
    lines.push_back(fmt::format("    {:>2}.  {:<12}   {:>2}.  {}", k, words[k - 1], k + 12, words[k + 11]));
  const std::vector<std::string> tail = {
      "",
      r,
      "",
      "How to recover:",
      "  1. Install Orvane on the Mac you want to restore on.",
      "  2. When asked for the master password, click",
      "     \"Use a recovery file instead\".",
      "  3. Pick this file.",
      "  4. Choose a new master password.",
      "",
      "Orvane will re-encrypt your vault under the new password and",
      "carry over all your settings.",
      "",
      r,
      "",
      "Format version: 1",
      "Created:        " + format_utc(now, "%Y-%m-%dT%H:%M:%SZ"),
  };
  lines.insert(lines.end(), tail.begin(), tail.end());
  std::string out;
  out.reserve(8192);  // one buffer: no freed partial copy of the phrase
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // The head above has 24 lines, so the 12 phrase rows sit at indexes 24 to 35. Adding or dropping
  // a head line must shift these bounds, or rows holding words stay unwiped.
  for (std::size_t k = 24; k < 36; ++k) cleanse(lines[k]);
  return out;
}

void RecoveryFile::write(std::span<const std::string> words, const std::string& path, TimePoint now) {
  // Rendered before any file is made, so a wrong word count throws without touching the disk.
  SecretText text(render_text(words, now));
  // The same folder keeps the rename within one filesystem, where it replaces the target in a
  // single step.
  const std::string tmp = path + ".partial-" + upper(orvane_core::uuid::new_v4());
  // The file holds the master secret: private from its first byte on.
  const int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw RecoveryFileError::write_failed(errno_text(errno, path));
  // Takes errno as an argument, because the close and unlink in here may overwrite it before the
  // message is built.
  const auto fail = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return RecoveryFileError::write_failed(errno_text(err, path));
  };
  const std::string& data = text.get();
  if (!files::write_all(fd, data)) throw fail(errno, true);
  // Flushed before the rename, so that after a crash the target name does not lead to data that
  // was still unwritten.
  if (::fsync(fd) != 0) throw fail(errno, true);
  // No second close on failure: Linux releases the descriptor even when close reports an error,
  // and the number may already belong to another thread's file.
  if (::close(fd) != 0) throw fail(errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail(errno, false);
}

std::vector<std::string> RecoveryFile::read_words(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RecoveryFileError::read_failed(errno_text(errno, path));
  SecretText content;
  // Sized up front so the text is not copied while it grows.
  if (struct stat st{}; ::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (1 << 24))
    content.get().reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[4096];
  // Reads to the end of the file whatever fstat reported; the 16 MiB bound above limits only the
  // reservation, not the size accepted.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.get().append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    throw RecoveryFileError::read_failed(errno_text(err, path));
  }
  ::close(fd);
  // Chunks of the phrase are still in this stack buffer, out of reach of the SecretText
  // destructor.
  cleanse(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));

  std::array<std::optional<std::string>, phrase_words> words;
  std::string_view rest = content.get();
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On a last line without '\n', nl is npos and substr takes all that remains. Files from
    // render_text end this way.
    take_phrase_line(rest.substr(0, nl), words);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const auto found = static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [](auto& w) { return w.has_value(); }));
  // Counts filled slots, not entries read: a file that lists 13 twice and lacks 14 reports 23.
  if (found < phrase_words) {
    for (auto& w : words)
      if (w) cleanse(*w);
    throw RecoveryFileError::insufficient_words(found, phrase_words);
  }
  std::vector<std::string> out;
  out.reserve(phrase_words);
  // Each slot is known to be full here, so the dereference is valid; the result is ordered by
  // number, not by place in the file.
  for (auto& w : words) out.push_back(std::move(*w));
  return out;
}

} // namespace orvane_vault
