#pragma once
// GET /api/config: the addresses clients use to reach this gateway.
#include <cstdint>
#include <optional>
#include <string>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::config {

struct RuntimeConfig {
  std::string proxy_url;
  std::string local_endpoint;
  std::optional<std::string> network_endpoint;
  std::uint16_t port = 8181;
};

// The port of ORVANE_BIND (after its last ":"), else ORVANE_PORT, else 8181.
std::uint16_t port_from(const std::optional<std::string>& bind, const std::optional<std::string>& port);
// The IPv4 address outgoing traffic would leave from; none for loopback or
// when there is no route. Connecting a UDP socket sends no packet.
std::optional<std::string> local_network_address();
RuntimeConfig current();
std::string to_json(const RuntimeConfig& config);
http::Response get();

} // namespace orvane_standalone::console::config
