/*
 * Decodes and encodes UTF-8 and maps one character to upper case by searching the included tables.
 * Both decoding functions walk their input through next_char, which moves the caller's index and
 * reports validity. The lossy one writes a replacement and goes on, while the strict one stops at
 * the first fault. Nothing is kept between calls, so they may come in any order.
 */
#include "core/src/unicode.hpp"

#include <cstdint>

namespace orvane_core::text {

namespace {

// Covers `count` characters starting at `first` and `stride` apart, each mapped by adding `delta`.
// With first 0x100, count 3 and stride 2 it would hold 0x100, 0x102 and 0x104.
struct UpperRun {
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t stride;
  std::int32_t delta;
};

// Zeros in `to` are unused slots, which to_upper_full drops.
struct UpperMulti {
  std::uint32_t cp;
  std::uint32_t to[3];
};

#include "unicode_upper_table.inc"

constexpr char32_t kReplacement = 0xFFFD;

} // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Decodes one character at `i`. Returns the character (U+FFFD for an
// ill-formed subpart) and advances `i` past what it consumed: a whole
// sequence, or the longest prefix of one that could still have been valid
// (at least one byte).
char32_t next_char(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would be a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    valid = false;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      valid = false;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      i = j;  // the offending byte starts the next character
      valid = false;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t cp = next_char(bytes, i, valid);
    if (valid) {
      // The flag decides, not the character, since a real U+FFFD in the input is valid too.
      out.append(bytes.substr(start, i - start));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

bool decode_utf8(std::string_view text, std::u32string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    const char32_t cp = next_char(text, i, valid);
    // Characters decoded before the fault stay in `out`.
    if (!valid) return false;
    out.push_back(cp);
  }
  return true;
}

std::u32string to_upper_full(char32_t cp) {
  for (const auto& m : kUpperMulti) {
    if (m.cp == cp) {
      std::u32string out;
      for (auto c : m.to) {
        if (c != 0) out.push_back(static_cast<char32_t>(c));
      }
      return out;
    }
  }
  // Runs with stride 2 may interleave with others, so every run is checked.
  for (const auto& r : kUpperRuns) {
    // Keeps the unsigned subtraction below from wrapping.
    if (cp < r.first) continue;
    const std::uint32_t offset = static_cast<std::uint32_t>(cp) - r.first;
    if (offset % r.stride != 0 || offset / r.stride >= r.count) continue;
    // Signed arithmetic lets `delta` be negative: 0x61 with -32 gives 0x41.
    return std::u32string(1, static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta));
  }
  return std::u32string(1, cp);
}

} // namespace orvane_core::text
