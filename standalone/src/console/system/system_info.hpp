#pragma once
// GET /api/system-info: the machine's memory, read once per process.
#include <cstdint>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::system_info {

// Gigabytes of 2^30 bytes, halves rounded up.
std::uint32_t whole_gigabytes(std::uint64_t bytes);
// Total memory in bytes (0 when unknown), computed on first use and kept.
std::uint64_t detect_ram_bytes();
http::Response get();

} // namespace orvane_standalone::console::system_info
