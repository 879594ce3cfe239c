/*
 * Reports the machine's memory both as exact bytes and as rounded gigabytes.
 */
#include "standalone/src/console/system/system_info.hpp"

#include <limits>

#include "standalone/src/console/common.hpp"
#include "standalone/src/host/host.hpp"

namespace orvane_standalone::console::system_info {

std::uint32_t whole_gigabytes(std::uint64_t bytes) {
  // Bit 29 is worth half a gigabyte, so adding it rounds: 1.5 GB gives 1 + 1 = 2. Adding half
  // before the shift could overflow near the 64-bit limit.
  const std::uint64_t gb = (bytes >> 30) + ((bytes >> 29) & 1);
  return gb > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(gb);
}

std::uint64_t detect_ram_bytes() {
  // Initialisation of a local static is thread-safe, so concurrent first requests still measure
  // once.
  static const std::uint64_t bytes = host::physical_memory_bytes();
  return bytes;
}

http::Response get() {
  const auto bytes = detect_ram_bytes();
  common::OrderedJson j;
  j["totalRamBytes"] = bytes;
  j["totalRamGb"] = whole_gigabytes(bytes);
  return common::ordered_json(j);
}

} // namespace orvane_standalone::console::system_info
