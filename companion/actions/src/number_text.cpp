/*
 * Parses decimal text by hand so that a malformed or too large value gives none instead of a
 * partial or wrapped number; the signed form strips its sign and reuses the unsigned one.
 */
#include "companion/actions/src/number_text.hpp"

#include <limits>

namespace orvane_actions {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value can't pass max: with max 65535 and value 6553, digit 5
    // passes (the limit is 6553) and digit 6 fails (the limit is 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // parse_unsigned takes a plus of its own, so "-+5" would pass without this.
  if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  const std::optional<std::uint64_t> magnitude =
      parse_unsigned(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  // The magnitude is at most the int64 maximum, so negating it can't overflow.
  return negative ? -value : value;
}

} // namespace orvane_actions
