#pragma once
// Console account administration: list, create, remove, change password.
// Each handler takes the console principal for its role rules.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/console/auth.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::users_admin {

inline std::string_view default_role() { return "admin"; }

struct CreateUserRequest {
  std::string username;
  std::string password;
  std::string role;  // default_role() when absent
};
boost::asio::awaitable<std::expected<CreateUserRequest, http::Response>> decode_create(const http::Request& request);

struct ChangePasswordRequest {
  std::optional<std::string> current;
  std::string next;
};
boost::asio::awaitable<std::expected<ChangePasswordRequest, http::Response>> decode_change_password(
    const http::Request& request);

// GET /api/users
boost::asio::awaitable<http::Response> list(auth::Principal principal, state::AppState state);
// POST /api/users
boost::asio::awaitable<http::Response> create(auth::Principal principal, state::AppState state,
                                              CreateUserRequest request);
// DELETE /api/users/:id
boost::asio::awaitable<http::Response> remove(auth::Principal principal, state::AppState state, std::string id);
// PUT /api/users/:id/password. Replacing a password also ends every session
// of that account, so a stolen session does not outlive a password change.
boost::asio::awaitable<http::Response> change_password(auth::Principal principal, state::AppState state,
                                                       std::string id, ChangePasswordRequest request);

} // namespace orvane_standalone::console::users_admin
