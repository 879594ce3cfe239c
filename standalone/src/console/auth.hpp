#pragma once
// The console principal and the gate in front of the console routes.
//
// The built-in administrator "desktop" is attached only to requests that are
// plainly local: the peer is a loopback address, the Host header names a
// loopback host, and (for methods other than GET and HEAD) an Origin header,
// if present, is a loopback origin. That keeps other hosts, DNS rebinding and
// cross-site form posts out, while the companion's window and local scripts
// keep working. Any other request needs "Authorization: Bearer <token>" with
// the console token; otherwise it is answered 401 with an empty body.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace orvane_standalone::state {
struct AppState;
}

namespace orvane_standalone::console::auth {

enum class ConsoleRole { admin, viewer, rescue };
std::string_view role_text(ConsoleRole role);

struct Principal {
  std::optional<std::string> user_id;
  std::string username;
  ConsoleRole role = ConsoleRole::admin;

  static Principal desktop() { return Principal{std::nullopt, "desktop", ConsoleRole::admin}; }
};

// SHA-256 of the console token (ORVANE_CONSOLE_TOKEN), as raw bytes.
struct RescueTokenHash {
  std::array<std::uint8_t, 32> digest{};

  // Unset, not valid UTF-8 or blank: none. Otherwise the digest of the value
  // exactly as set (surrounding white space included).
  static std::optional<RescueTokenHash> from_env();
  static std::optional<RescueTokenHash> from_value(std::string_view value);
};

// Whether a request is local in the sense above.
bool is_local_request(const http::Request& request);
bool is_loopback_ip(std::string_view ip);
bool is_loopback_host(std::string_view host_header);    // "localhost:8181", "[::1]", ...
bool is_loopback_origin(std::string_view origin);       // "http://127.0.0.1:8181"

// The principal for a request, or none when it must be refused.
std::optional<Principal> admit(const http::Request& request, const RescueTokenHash* token_hash);

// The console routes' middleware: attaches the principal or answers 401.
http::Middleware inject_desktop_principal(std::shared_ptr<const RescueTokenHash> token_hash);

} // namespace orvane_standalone::console::auth
