// HTTP/2 frames into a server session with the gateway's router behind it.
// The client preface is added in front of the input; the first byte chooses
// whole or trickled writes as for HTTP/1.1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "loopback_gateway.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 4 == 0 ? 0 : 1 + data[0] % 16;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  orvane_fuzz::exchange(bytes, piece);
  return 0;
}
