#pragma once
// Standard base64 (RFC 4648, "+" and "/", "=" padding). Decoding is strict:
// padding must be present and canonical, and no other character is allowed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_core::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace orvane_core::crypto
