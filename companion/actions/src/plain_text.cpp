/*
 * Walks the text byte by byte and writes control characters as visible escapes, looking ahead for
 * those that UTF-8 spells with two or three bytes.
 */
#include "companion/actions/src/plain_text.hpp"

#include <cstdio>

namespace orvane_actions {

std::string plain_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The longest escape written here has six characters, plus the terminator.
  char buf[8];
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(value[i + 1]));
      out += buf;
      ++i;
    } else if (c == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xa8 || static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // A backslash is kept too, so the result can't be turned back: a typed "\n" looks like an
      // escaped line feed.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

} // namespace orvane_actions
