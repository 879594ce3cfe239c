#pragma once
// The recovery file: a text file that holds the vault's 24-word phrase with
// instructions, named "Orvane-Recovery-<yyyy-MM-dd>.txt" (UTC), and the reader
// that takes the words back out of it.
#include <chrono>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane_vault {

class RecoveryFileError : public std::exception {
 public:
  enum class Kind { write_failed, read_failed, insufficient_words };

  static RecoveryFileError write_failed(std::string detail);
  static RecoveryFileError read_failed(std::string detail);
  static RecoveryFileError insufficient_words(std::size_t found, std::size_t need);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  RecoveryFileError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct RecoveryFile {
  using TimePoint = std::chrono::system_clock::time_point;

  static std::string default_filename(TimePoint now);
  // 53 lines joined by "\n", no final line feed. Exactly 24 words
  // (std::invalid_argument otherwise).
  static std::string render_text(std::span<const std::string> words, TimePoint now);
  // Writes a private temporary file beside the target (0600, created
  // exclusively), flushes it and moves it onto the target. Throws
  // RecoveryFileError::write_failed; no temporary file is left behind.
  static void write(std::span<const std::string> words, const std::string& path, TimePoint now);
  // The 24 words by their numbers 1 to 24 in the phrase lines ("13.  word").
  // Throws read_failed or insufficient_words.
  static std::vector<std::string> read_words(const std::string& path);
};

} // namespace orvane_vault
