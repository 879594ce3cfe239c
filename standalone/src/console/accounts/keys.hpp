#pragma once
// API keys for the /v1 routes: list, issue, revoke. A key's text exists only
// in the answer to its creation; the table keeps its SHA-256.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::keys {

inline constexpr std::string_view kKeyPrefix = "sk-orvane-";
inline constexpr std::size_t kMaxNameBytes = 128;

struct CreateKeyRequest {
  std::string name;
};
boost::asio::awaitable<std::expected<CreateKeyRequest, http::Response>> decode_create(const http::Request& request);

// "sk-orvane-" and the 32 hexadecimal digits of a fresh version-4 UUID.
std::string new_key_text();

// GET /api/keys: every key but the Desktop chat key, newest first.
boost::asio::awaitable<http::Response> list(state::AppState state);
// POST /api/keys: {"id","name","key"}; the only time the key is shown.
boost::asio::awaitable<http::Response> create(state::AppState state, CreateKeyRequest request);
// DELETE /api/keys/:id: deletes the row and drops the key from the API-key
// cache, so /v1 refuses it from the next request on.
boost::asio::awaitable<http::Response> revoke(state::AppState state, std::string id);

} // namespace orvane_standalone::console::keys
