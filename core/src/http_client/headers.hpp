#pragma once
// Header names that belong to one connection rather than to the message.
#include <string_view>

namespace orvane_core::http_client {

// Whether `name` (any case) sets a message's framing or its connection's
// reuse: Content-Length, Transfer-Encoding, TE, Trailer, Connection,
// Keep-Alive, Proxy-Connection, Upgrade. Such a header is not passed on from
// one connection to the next.
bool is_hop_by_hop_header(std::string_view name);

} // namespace orvane_core::http_client
