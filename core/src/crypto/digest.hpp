#pragma once
// Digests, hexadecimal text and secure random bytes (OpenSSL underneath).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_core::crypto {

using Sha256 = std::array<std::uint8_t, 32>;
using Sha384 = std::array<std::uint8_t, 48>;

Sha256 sha256(std::string_view data);
Sha384 sha384(std::string_view data);

// Lower-case hexadecimal SHA-256 of `data`: the lookup form of API keys.
std::string sha256_hex(std::string_view data);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);

// Strict: an even number of hexadecimal digits of either case, nothing else.
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

// Bytes from the operating system's cryptographically secure source.
// Throws std::runtime_error when the source fails (never on a healthy system).
std::vector<std::uint8_t> random_bytes(std::size_t count);

// Compares in time that does not depend on where the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace orvane_core::crypto
