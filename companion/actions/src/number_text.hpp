#pragma once
// Decimal numbers from action parameters: digits with an optional leading
// sign, nothing else, within the type's range.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane_actions {

// An optional "+", then digits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// An optional "+" or "-", then digits.
std::optional<std::int64_t> parse_signed(std::string_view text);

} // namespace orvane_actions
