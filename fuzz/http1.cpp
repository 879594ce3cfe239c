// HTTP/1.1 request heads and bodies through the gateway's server and router.
// The first byte chooses how the rest is written: whole (0), or in pieces
// of 1 to 16 bytes, so the reader also sees heads and bodies split anywhere.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "loopback_gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 4 == 0 ? 0 : 1 + data[0] % 16;
  orvane_fuzz::exchange(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  return 0;
}
