#pragma once
// Bytes from the kernel's secure random source (getrandom(2)). A source that
// fails ends the process: weak bytes are never handed out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_vault {

void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

} // namespace orvane_vault
