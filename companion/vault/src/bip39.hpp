#pragma once
// The 24-word phrase of a 32-byte master secret: the entropy-to-words mapping
// of BIP-39 with its English list (256 bits of entropy, an 8-bit SHA-256
// checksum, 24 words of 11 bits). The phrase stands for the secret itself; no
// seed is derived from it.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "companion/vault/src/secret.hpp"

namespace orvane_vault {

struct BIP39Wordlist {
  // The 2048 English words in the standard's order ("abandon" .. "zoo").
  static std::span<const std::string_view> english();
  // Word to position, built on first use.
  static const std::unordered_map<std::string_view, std::uint16_t>& english_index();
};

class BIP39Error : public std::exception {
 public:
  enum class Kind { wrong_length, unknown_word, bad_checksum };

  static BIP39Error wrong_length(std::size_t want, std::size_t got);
  static BIP39Error unknown_word(std::string word);
  static BIP39Error bad_checksum();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  BIP39Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct BIP39 {
  static std::vector<std::string> encode(std::span<const std::uint8_t, 32> entropy);
  // Checks, in order: 24 words, every word in the list, the checksum.
  static SecretKey decode(std::span<const std::string> mnemonic);
  // Splits pasted text at white space, line breaks, commas, semicolons and
  // tabs; trims and lower-cases the pieces; drops empty ones.
  static std::vector<std::string> tokenize(std::string_view text);
};

} // namespace orvane_vault
