#pragma once
// Text of a fetched body in UTF-8, whatever encoding it was sent in.
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::text {

// The charset parameter of a Content-Type value, lower-cased and unquoted;
// none when there is none.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes `bytes` to UTF-8. A byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// decides the encoding and is dropped; otherwise the charset parameter of
// `content_type` does, and a missing or unknown one means UTF-8. Invalid
// sequences become U+FFFD. Other encodings go through iconv.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

} // namespace orvane_core::text
