#pragma once
// Unicode helpers on UTF-8 text: lossy decoding of bytes from outside (file
// names, fetched bodies) and the full upper-case mapping of one character.
#include <string>
#include <string_view>

namespace orvane_core::text {

// Appends the UTF-8 form of `cp` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// `bytes` as UTF-8 text: well-formed sequences are kept, and each maximal
// ill-formed subpart becomes one U+FFFD (the replacement rule of the WHATWG
// decoder and of Unicode's "best practice").
std::string utf8_lossy(std::string_view bytes);

// Splits well-formed UTF-8 text into its characters; none on malformed text.
bool decode_utf8(std::string_view text, std::u32string& out);

// The full upper-case mapping of one character: one to three characters
// ("ß" gives "SS"); the character itself when it has none. Unconditional
// mappings only (no language-specific rules).
std::u32string to_upper_full(char32_t cp);

} // namespace orvane_core::text
