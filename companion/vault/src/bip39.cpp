/*
 * Turns a 32-byte key into 24 English words and back, with a checksum that catches most typing
 * mistakes. Encoding appends the first byte of the key's SHA-256 and cuts the result into 11-bit
 * word numbers; decoding looks up the numbers, rebuilds the bytes and compares the checksum. Free
 * text goes through tokenize() first, which yields the word list that decode() expects. The list
 * and its reverse index are built once on first use and shared.
 */
#include "companion/vault/src/bip39.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <mutex>

#include "core/src/crypto/digest.hpp"
#include "core/src/embedded.hpp"

namespace orvane_vault {

// The word views refer directly into this data, so it has to stay in place for the life of the
// program.
std::span<const orvane_core::EmbeddedFile> embedded_wordlist();

namespace {

// 24 words of 11 bits make 264 bits: 256 of key and 8 of checksum.
constexpr std::size_t word_count = 24;

std::vector<std::string_view> split_lines(std::string_view data) {
  std::vector<std::string_view> words;
  words.reserve(2048);
  while (!data.empty()) {
    const auto nl = data.find('\n');
    const auto line = data.substr(0, nl);
    // Skipping empty lines keeps a trailing newline from adding a word, which matters because a
    // word's position is its value.
    if (!line.empty()) words.push_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return words;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Trims Unicode white space and line breaks and lower-cases.
std::string normalize(std::string_view word) {
  icu::UnicodeString u = from_utf8(word);
  // Positions count UTF-16 units, and a character may take two, so the trimming steps by each
  // character's own length.
  int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start += U16_LENGTH(u.char32At(start));
  while (end > start && u_isUWhiteSpace(u.char32At(end - 1))) end -= U16_LENGTH(u.char32At(end - 1));
  icu::UnicodeString trimmed = u.tempSubStringBetween(start, end);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless letter that matches no word.
  trimmed.toLower(icu::Locale::getRoot());
  return to_utf8(trimmed);
}

bool is_separator(UChar32 c) { return u_isUWhiteSpace(c) || c == ',' || c == ';' || c == '\t'; }

} // namespace

std::span<const std::string_view> BIP39Wordlist::english() {
  // Initialised once, even with several threads calling. The embedded list must hold at least one
  // file, since front() needs an element.
  static const std::vector<std::string_view> words = split_lines(embedded_wordlist().front().data);
  return words;
}

const std::unordered_map<std::string_view, std::uint16_t>& BIP39Wordlist::english_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, std::uint16_t> m;
    m.reserve(2048);
    const auto words = english();
    // The keys are views of the same static words, so building the index copies no text.
    for (std::size_t i = 0; i < words.size(); ++i) m.emplace(words[i], static_cast<std::uint16_t>(i));
    return m;
  }();
  return index;
}

BIP39Error BIP39Error::wrong_length(std::size_t want, std::size_t got) {
  return BIP39Error(Kind::wrong_length,
                    "BIP39 expected " + std::to_string(want) + " words, got " + std::to_string(got));
}

BIP39Error BIP39Error::unknown_word(std::string word) {
  return BIP39Error(Kind::unknown_word, "BIP39: word '" + word + "' is not in the English wordlist");
}

BIP39Error BIP39Error::bad_checksum() {
  return BIP39Error(Kind::bad_checksum, "BIP39: mnemonic checksum failed \u2014 likely a typo");
}

std::vector<std::string> BIP39::encode(std::span<const std::uint8_t, 32> entropy) {
  const auto digest = orvane_core::crypto::sha256(
      std::string_view(reinterpret_cast<const char*>(entropy.data()), entropy.size()));
  // 264 bits: the entropy then the checksum byte, read 11 bits at a time.
  std::array<std::uint8_t, 33> bits{};
  std::copy(entropy.begin(), entropy.end(), bits.begin());
  // The last word covers bits 253 to 263, which are the final 3 key bits and these 8 checksum
  // bits.
  bits[32] = digest[0];
  const auto words = BIP39Wordlist::english();
  std::vector<std::string> out;
  out.reserve(word_count);
  for (std::size_t w = 0; w < word_count; ++w) {
    std::uint32_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      // Bits are read from the highest down. Word 1 with b = 2 gives bit 13, which is in byte 1
      // and is shifted right by 2.
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    out.emplace_back(words[index]);
  }
  // The buffer holds the whole key. The returned words are just as secret, and wiping them is left
  // to the caller.
  cleanse(bits);
  return out;
}

SecretKey BIP39::decode(std::span<const std::string> mnemonic) {
  if (mnemonic.size() != word_count) throw BIP39Error::wrong_length(word_count, mnemonic.size());
  const auto& index = BIP39Wordlist::english_index();
  std::array<std::uint16_t, word_count> positions{};
  for (std::size_t i = 0; i < word_count; ++i) {
    std::string word = normalize(mnemonic[i]);
    const auto it = index.find(word);
    // Wiped before the possible throw. The iterator stays valid because it refers to the map, and
    // the error quotes the caller's own spelling instead.
    cleanse(word);
    if (it == index.end()) throw BIP39Error::unknown_word(mnemonic[i]);
    positions[i] = it->second;
  }
  std::array<std::uint8_t, 33> bits{};
  for (std::size_t w = 0; w < word_count; ++w)
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      // The reverse of encode(): b = 0 takes the word number's top bit, bit 10, and places it at
      // the next free position from the left.
      if ((positions[w] >> (10 - b)) & 1u) bits[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  SecretKey entropy(std::span<const std::uint8_t, 32>(bits.data(), 32));
  const auto digest =
      orvane_core::crypto::sha256(std::string_view(reinterpret_cast<const char*>(entropy.data()), key_length));
  // Must be settled before the wipe below, which clears the checksum byte too.
  const bool checksum_ok = digest[0] == bits[32];
  cleanse(bits);
  cleanse(std::span(reinterpret_cast<std::uint8_t*>(positions.data()), sizeof positions));
  if (!checksum_ok) throw BIP39Error::bad_checksum();
  return entropy;
}

// Splits and normalises without checking count or spelling; decode() does that. For "Zoo, able"
// the comma at 3 ends "zoo", the space at 4 ends an empty piece that is dropped, and the final
// flush adds "able".
std::vector<std::string> BIP39::tokenize(std::string_view text) {
  const icu::UnicodeString u = from_utf8(text);
  std::vector<std::string> out;
  int32_t start = 0;
  const auto flush = [&](int32_t end) {
    if (end > start) {
      std::string piece = normalize(to_utf8(u.tempSubStringBetween(start, end)));
      if (!piece.empty()) out.push_back(std::move(piece));
    }
  };
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    const int32_t next = i + U16_LENGTH(c);
    if (is_separator(c)) {
      flush(i);
      start = next;
    }
    i = next;
  }
  // The last word usually has no separator after it, so it is added here.
  flush(u.length());
  return out;
}

} // namespace orvane_vault
