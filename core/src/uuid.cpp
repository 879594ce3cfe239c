/*
 * Makes random UUIDs and brings the accepted spellings to one form; both paths end by cutting 32
 * lower-case hex digits into groups of 8-4-4-4-12.
 */
#include "core/src/uuid.hpp"

#include "core/src/crypto/digest.hpp"

namespace orvane_core::uuid {

std::string new_v4() {
  auto b = crypto::random_bytes(16);
  // The high half becomes the version: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const auto hex = crypto::hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<std::string> parse(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails on a missing dash as well as on a stray one.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = std::string(s);
  } else {
    return std::nullopt;
  }
  auto bytes = crypto::hex_decode(digits);
  // Only this decode checks the digits; version and variant are not looked at.
  if (!bytes) return std::nullopt;
  const auto hex = crypto::hex_lower(*bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

} // namespace orvane_core::uuid
