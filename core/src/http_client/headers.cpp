#include "core/src/http_client/headers.hpp"

#include <array>

#include "core/src/text.hpp"

namespace orvane_core::http_client {

bool is_hop_by_hop_header(std::string_view name) {
  // Read for every header of every request and answer relayed: the names'
  // lengths are known when compiled.
  static constexpr std::array<std::string_view, 8> kNames = {
      "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te", "trailer",
      "upgrade"};
  for (std::string_view h : kNames) {
    if (text::iequals_ascii(name, h)) return true;
  }
  return false;
}

} // namespace orvane_core::http_client
