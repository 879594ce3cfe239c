#pragma once
// The gateway's HTTP server with its real router, on a loopback port inside
// the fuzzing process, fed over real sockets: the targets exercise exactly
// the reading code the gateway runs, whatever its internals look like.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane_fuzz {

// A key the gateway's database knows, for inputs that reach the /v1 routes.
inline constexpr std::string_view kFuzzKey = "sk-orvane-fuzz";

// Starts the gateway once per process (a fresh database in a temporary
// folder, an API key, no backends, logging discarded); returns its port.
std::uint16_t gateway_port();

// Sends `bytes` on a new connection, whole when `piece` is 0, else in
// writes of `piece` bytes; then half-closes and reads until the server
// closes the connection (at most about 2 s).
void exchange(std::string_view bytes, std::size_t piece);

} // namespace orvane_fuzz
