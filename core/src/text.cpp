/*
 * Checks, trims, decodes and quotes bytes that may not be valid UTF-8. One strict decoder,
 * returning a length or 0 for malformed bytes, underlies validation, trimming and quoting, so they
 * agree on what a code point is; the case and hex helpers treat only ASCII. No state outlives a
 * call.
 */
#include "core/src/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvane_core::text {
namespace {

// Decodes one code point at `i`; returns its length, or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller keeps i below s.size(); this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // The smallest value that needs this length: C0 80 decodes to 0, below 0x80, so that overlong
  // form is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

} // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII (most of any log or JSON text) eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // A set top bit marks a non-ASCII byte; the decoder then takes one code point and the fast
      // path is tried again.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const auto n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    const auto n = decode(s, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to each code point's start.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    const auto n = decode(s, b, cp);
    // b + n must reach end. In "x " plus a stray 0x80, b stops at the space with n = 1, one short
    // of end, so trimming stops and keeps both bytes.
    if (n == 0 || b + n != end || !is_white_space(cp)) break;
    end = b;
  }
  // A view into the caller's bytes, valid only as long as they are.
  return s.substr(start, end - start);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On failure out keeps what was decoded so far. in must not view out, which is cleared first.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (in.size() - i < 3) return false;  // fewer than two digits follow
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, '/'. A decoded byte is not scanned again, so "%2541" becomes
    // "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value with malformed UTF-8 reads as unset; an empty value comes back as an empty string.
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    auto n = decode(s, i, cp);
    if (n == 0) {
      // Each malformed byte becomes one U+FFFD and the scan resumes at the next byte. n = 1 tells
      // it from a real U+FFFD, three bytes long.
      cp = 0xFFFD;
      n = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp == 0xFFFD && n == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

} // namespace orvane_core::text
