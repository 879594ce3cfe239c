#pragma once
// Holders for secret bytes and texts that are wiped when they go away, so a
// master secret, a derived key or a password does not linger in freed memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane_vault {

inline constexpr std::size_t key_length = 32;

// Overwrites the bytes with zeros in a way the compiler keeps.
void cleanse(std::span<std::uint8_t> bytes);
void cleanse(std::string& text);
void cleanse(std::vector<std::string>& texts);

// 32 secret bytes (a master secret or a derived key), wiped on destruction.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, key_length> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  std::span<const std::uint8_t, key_length> bytes() const { return bytes_; }
  std::span<std::uint8_t, key_length> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Byte-for-byte comparison in constant time.
  bool equals(const SecretKey& other) const;

 private:
  std::array<std::uint8_t, key_length> bytes_{};
};

// A text that is wiped when it goes out of scope (passwords, plaintext JSON).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { cleanse(text_); }

  std::string& get() { return text_; }
  const std::string& get() const { return text_; }

 private:
  std::string text_;
};

// A list of words (a recovery phrase) wiped when it goes out of scope.
class SecretWords {
 public:
  SecretWords() = default;
  explicit SecretWords(std::vector<std::string> words) : words_(std::move(words)) {}
  SecretWords(const SecretWords&) = delete;
  SecretWords& operator=(const SecretWords&) = delete;
  ~SecretWords() { cleanse(words_); }

  std::vector<std::string>& get() { return words_; }
  const std::vector<std::string>& get() const { return words_; }

 private:
  std::vector<std::string> words_;
};

} // namespace orvane_vault
