#pragma once
// Small text helpers shared by the gateway: UTF-8 checks and trimming.
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes Unicode white space (the White_Space property) from both ends of
// well-formed UTF-8 text.
std::string_view trim(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
int hex_value(char c);

// Decodes %XX escapes into `out`; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

// ASCII-only case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);
// "A".."Z" become "a".."z"; every other byte stays (like SQLite's lower()).
std::string ascii_lower(std::string_view s);

// An environment variable; unset, or not valid UTF-8, reads as none.
std::optional<std::string> env(const char* name);

// Rust-style debug form of a text: quoted, with \" \\ \n \r \t and \u{..} escapes.
std::string debug_quote(std::string_view s);

} // namespace orvane_core::text
