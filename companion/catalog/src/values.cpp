/*
 * Converts text to numbers and URLs strictly: text that does not fit the form as a whole gives
 * none. All integer widths share one reader that returns a sign and a 64-bit magnitude, and two
 * templates then check the target type's range. Doubles go through the C library, while URLs are
 * checked and returned unchanged.
 */
#include "companion/catalog/src/values.hpp"

#include <locale.h>
#include <stdlib.h>

#include <limits>

namespace orvane_catalog::values {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Sign and magnitude; none when the text is not a decimal integer or its
// magnitude passes 2^64 - 1.
std::optional<std::pair<bool, std::uint64_t>> split(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product could wrap. With value 1844674407370955161,
    // digit 5 passes and gives 2^64 - 1, while digit 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return std::pair{negative, value};
}

template <typename T>
std::optional<T> to_signed(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return std::nullopt;
  const auto [negative, magnitude] = *parts;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  // The minimum's magnitude is one above the maximum (2147483648 against 2147483647 for 32 bits),
  // so it cannot be made by negating a T.
  if (magnitude == max + 1) return std::numeric_limits<T>::min();
  return static_cast<T>(-static_cast<T>(magnitude));
}

template <typename T>
std::optional<T> to_unsigned(std::string_view text) {
  const auto parts = split(text);
  if (!parts) return std::nullopt;
  const auto [negative, magnitude] = *parts;
  if (negative) return magnitude == 0 ? std::optional<T>(0) : std::nullopt;
  if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(magnitude);
}

} // namespace

std::optional<std::int64_t> to_int64(std::string_view text) { return to_signed<std::int64_t>(text); }
std::optional<std::int32_t> to_int32(std::string_view text) { return to_signed<std::int32_t>(text); }
std::optional<std::uint64_t> to_uint64(std::string_view text) { return to_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> to_uint32(std::string_view text) { return to_unsigned<std::uint32_t>(text); }

std::optional<double> to_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Created once and kept for the life of the process. A fixed locale keeps "." the decimal point
  // whatever the user's settings.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  // "1.5x" stops at the "x" and is refused.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// Scheme and host are not checked: "abc" passes, so callers must test those themselves.
std::optional<std::string> to_url(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
      // goes on.
      if (i + 2 >= text.size()) return std::nullopt;
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
      i += 2;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return std::nullopt;
  }
  return std::string(text);
}

} // namespace orvane_catalog::values
