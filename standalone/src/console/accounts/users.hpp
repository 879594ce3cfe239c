#pragma once
// First-account setup, sign-in, sign-out and "who am I", and the assembly of
// every account, key and settings route.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/auth/auth.hpp"
#include "standalone/src/console/auth.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console {

// The account, key and settings routes, and the sign-in routes (setup
// status, setup, login).
routes::Table account_routes(const state::AppState& state);

namespace users {

// Body of POST /api/setup and POST /api/login.
struct Credentials {
  std::string username;
  std::string password;
};
using SetupRequest = Credentials;
using LoginRequest = Credentials;
boost::asio::awaitable<std::expected<Credentials, http::Response>> decode_credentials(const http::Request& request);

// Failed sign-ins per peer address: this many within the window block the
// address (429) until the window, counted from its first failure, ends.
inline constexpr std::uint32_t kLoginMaxFailures = 10;
inline constexpr std::uint64_t kLoginWindowSecs = 300;
std::shared_ptr<orvane_core::auth::IpFailureCounter> new_login_failure_counter(
    orvane_core::auth::SteadyClock clock = {});

// GET /api/setup-status: {"needs_setup": bool}.
boost::asio::awaitable<http::Response> setup_status(state::AppState state);
// POST /api/setup: the first administrator and its session.
boost::asio::awaitable<http::Response> setup(state::AppState state, SetupRequest request);
// POST /api/login. `peer_ip` is the connection's peer (none: not counted).
boost::asio::awaitable<http::Response> login(state::AppState state, LoginRequest request,
                                             std::optional<std::string> peer_ip,
                                             std::shared_ptr<orvane_core::auth::IpFailureCounter> failures);
// POST /api/logout: revokes the presented session token; always 204.
boost::asio::awaitable<http::Response> logout(state::AppState state, http::Headers headers);
// GET /api/me.
http::Response me(const auth::Principal& principal);

// The session token a sign-out names: "Authorization: Bearer <token>", else
// the first "orvane_session" cookie.
std::optional<std::string> logout_token(const http::Headers& headers);

} // namespace users

} // namespace orvane_standalone::console
