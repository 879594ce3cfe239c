/*
 * Works out which principal a console request acts as and whether it may go on. The middleware at
 * the end ties the pieces together: it tries the bearer token as the console token, then as a
 * session token, and falls back to `admit`, whose first test is locality, when neither gives a
 * principal. `may_change` then judges that principal against the method and path, and the accepted
 * one is left in the request's extensions. The pool and the token hash are captured when the
 * middleware is built, not read from the state per request.
 */
#include "standalone/src/console/auth.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "core/src/crypto/digest.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/accounts/sessions.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::auth {

namespace text = orvane_core::text;
namespace log = orvane_core::log;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::auth";

// A null hash means no console token is configured, so nothing matches. Hashing first gives both
// sides 32 bytes, whatever the token's length, for the constant-time comparison.
bool console_token_matches(std::string_view token, const orvane_core::crypto::Sha256* token_hash) {
  if (!token_hash) return false;
  const auto digest = orvane_core::crypto::sha256(token);
  return orvane_core::crypto::constant_time_equal(digest, *token_hash);
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

} // namespace

std::string_view role_text(ConsoleRole role) {
  switch (role) {
    case ConsoleRole::admin: return "admin";
    case ConsoleRole::viewer: return "viewer";
    case ConsoleRole::rescue: return "rescue";
  }
  return "admin";
}

std::optional<RescueTokenHash> RescueTokenHash::from_value(std::string_view value) {
  if (text::trim(value).empty()) return std::nullopt;
  RescueTokenHash h;
  h.digest = orvane_core::crypto::sha256(value);
  return h;
}

std::optional<RescueTokenHash> RescueTokenHash::from_env() {
  auto v = text::env("ORVANE_CONSOLE_TOKEN");
  if (!v) return std::nullopt;
  return from_value(*v);
}

bool is_loopback_ip(std::string_view ip) {
  // The whole text must be the address: a NUL would end it early for inet_pton.
  if (ip.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d. The IPv4 address fills bytes 12 to
    // 15, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

// Checks the form only, one to five digits: 99999 passes, while the empty port of "localhost:"
// does not.
bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

} // namespace

bool is_loopback_host(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  // Strip the port: "[v6]:port", "name:port" or a bare name/address.
  std::string_view name = host;
  if (name.starts_with("[")) {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8181" the bracket closes at index 4, `rest` is ":8181" and the name becomes
    // "::1". Text after the bracket that is not a port refuses the host.
    auto rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(":") && is_port(rest.substr(1)))) return false;
    name = name.substr(1, close - 1);
    return is_loopback_ip(name);
  }
  // An IPv6 address needs its brackets here: a bare "::1" is split at its last colon into ":" and
  // port "1", and ":" is no address.
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (text::iequals_ascii(name, "localhost")) return true;
  return is_loopback_ip(name);
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  // Without a known listening port no origin can be called our own.
  if (port == 0) return false;
  const std::string p = std::to_string(port);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string own = "http://" + std::string(host) + ":" + p;
    if (origin.size() == own.size() && text::iequals_ascii(origin, own)) return true;
  }
  return false;
}

bool is_local_request(const http::Request& request) {
  if (!request.peer || !is_loopback_ip(request.peer->ip)) return false;
  auto host = request.headers.get("host");
  if (!host || !is_loopback_host(*host)) return false;
  if (request.method != "GET" && request.method != "HEAD") {
    if (auto origin = request.headers.get("origin"); origin && !is_own_origin(*origin, request.local_port)) {
      return false;
    }
  }
  return true;
}

std::optional<Principal> admit(const http::Request& request, const orvane_core::crypto::Sha256* token_hash) {
  if (is_local_request(request)) return Principal::desktop();
  auto authz = request.headers.get("authorization");
  if (!authz || !authz->starts_with("Bearer ")) return std::nullopt;
  // Compares the raw text after the prefix, without the trimming and character check of
  // `bearer_token`. A console token set with outer blanks or non-ASCII bytes can therefore match
  // here although the middleware's first comparison missed it.
  if (console_token_matches(authz->substr(7), token_hash)) return Principal::desktop();
  return std::nullopt;
}

std::optional<std::string> bearer_token(const http::Request& request) {
  auto authz = request.headers.get("authorization");
  if (!authz) return std::nullopt;
  for (unsigned char c : *authz) {
    if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  if (!authz->starts_with("Bearer ")) return std::nullopt;
  // "Bearer " is 7 characters long. When only blanks follow it, the result is an empty string, not
  // none.
  return std::string(trim_blanks(authz->substr(7)));
}

bool may_change(const Principal& principal, const http::Request& request) {
  if (principal.role != ConsoleRole::viewer) return true;
  if (request.method == "GET" || request.method == "HEAD") return true;
  if (!request.path.starts_with("/api/")) return true;
  if (request.method == "POST" && request.path == "/api/logout") return true;
  // The account's own password: /api/users/<own id>/password.
  if (request.method == "PUT" && principal.user_id && request.path.starts_with("/api/users/") &&
      request.path.ends_with("/password") && std::count(request.path.begin(), request.path.end(), '/') == 4) {
    const auto id = request.params.find("id");
    return id != request.params.end() && id->second == *principal.user_id;
  }
  return false;
}

Principal principal_of_account(std::string user_id, std::string username, std::string_view role) {
  return Principal{std::move(user_id), std::move(username),
                   role == "admin" ? ConsoleRole::admin : ConsoleRole::viewer};
}

http::Middleware inject_desktop_principal(const state::AppState& state) {
  // The lambda is a coroutine that reads its captures from the closure, so the middleware object
  // must outlive every request still running in it.
  return [pool = state.pool, token_hash = state.rescue_token_hash](
             http::Request& request) -> boost::asio::awaitable<std::optional<http::Response>> {
    std::optional<Principal> principal;
    const auto token = bearer_token(request);
    if (token && console_token_matches(*token, token_hash.get())) {
      principal = Principal::desktop();
    } else if (token && sessions::looks_like_token(*token)) {
      // The inner lambda borrows `token`, which lives in this coroutine's frame until the lookup
      // has been awaited.
      auto op = common::db_run(pool, [&](sqlite::Connection& conn) { return sessions::find(conn, *token); });
      auto found = co_await std::move(op);
      if (!found) {
        log::error(kTarget, "session lookup failed", {log::field("error", found.error().display())});
        // A local request leaves this branch without a principal and gets one from `admit` below.
        if (!is_local_request(request)) co_return http::Response::empty(500);
      } else if (*found) {
        auto& account = **found;
        // Only the id and the name are moved out; `role` is passed as a view and must stay intact
        // in `account`.
        principal = principal_of_account(std::move(account.user_id), std::move(account.username), account.role);
      }
    }
    if (!principal) principal = admit(request, token_hash.get());
    if (!principal) co_return http::Response::empty(401);
    if (!may_change(*principal, request)) co_return http::Response::empty(403);
    request.extensions.insert(std::move(*principal));
    // No response here means the request goes on to its route.
    co_return std::nullopt;
  };
}

} // namespace orvane_standalone::console::auth
