#pragma once
// The console principal and the gate in front of the console routes.
//
// The built-in administrator "desktop" is attached only to requests that are
// plainly local: the peer is a loopback address, the Host header names a
// loopback host, and (for methods other than GET and HEAD) an Origin header,
// if present, is the gateway's own origin. That keeps other hosts, DNS rebinding and
// cross-site form posts out, while the companion's window and local scripts
// keep working. Any other request needs "Authorization: Bearer <token>" with
// the console token or an unexpired console session token; otherwise it is
// answered 401 with an empty body.
//
// A valid session token wins over locality: a signed-in account is treated as
// itself (its role and own-account rules apply) wherever it calls from. A
// local request without one, or with a token that matches nothing, still gets
// the built-in administrator.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/crypto/digest.hpp"
#include "standalone/src/http/types.hpp"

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
// The gateway's own origin: http://127.0.0.1:<port>, http://localhost:<port>
// or http://[::1]:<port> with the port it listens on (not any loopback port:
// another local web application must not drive the console).
bool is_own_origin(std::string_view origin, std::uint16_t port);

// The principal for a request from locality and the console token alone, or
// none when those do not admit it.
std::optional<Principal> admit(const http::Request& request, const orvane_core::crypto::Sha256* token_hash);

// The text after "Bearer " (exactly that case and one blank) of the first
// Authorization header, trimmed of blanks and tabs; none when the header is
// absent, holds anything but visible ASCII, blanks and tabs, or has another
// scheme.
std::optional<std::string> bearer_token(const http::Request& request);

// Viewers read, they do not change: for a "viewer", only GET and HEAD,
// its own logout and its own password change are allowed under /api.
// Administrators and the built-in principal may do everything.
bool may_change(const Principal& principal, const http::Request& request);

// The principal of a session account ("admin" or "viewer"; anything else is
// read as the weaker "viewer").
Principal principal_of_account(std::string user_id, std::string username, std::string_view role);

// The console routes' middleware: resolves session tokens against the
// database in `state`, then applies `admit`; attaches the principal or
// answers 401, or 403 for a change a viewer may not make (see may_change).
// A database failure while resolving a session token is logged;
// a local request then proceeds as the built-in principal, any other is
// answered 500.
http::Middleware inject_desktop_principal(const state::AppState& state);

} // namespace orvane_standalone::console::auth
