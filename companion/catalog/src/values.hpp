#pragma once
// Conversions of catalog texts (already trimmed) into values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_catalog::values {

// Decimal with an optional leading "+" or "-"; none when the text is not one
// or does not fit. For the unsigned forms "-0" is 0 and any other negative
// number is none.
std::optional<std::int64_t> to_int64(std::string_view text);
std::optional<std::int32_t> to_int32(std::string_view text);
std::optional<std::uint64_t> to_uint64(std::string_view text);
std::optional<std::uint32_t> to_uint32(std::string_view text);

// A decimal number as the C library reads it in the C locale; the whole text
// must be used.
std::optional<double> to_double(std::string_view text);

// A URL of RFC 3986 syntax: not empty, only characters a URL can hold, and
// every "%" followed by two hexadecimal digits. None otherwise.
std::optional<std::string> to_url(std::string_view text);

} // namespace orvane_catalog::values
