#pragma once
// The console's routes over the `settings` table. Provider API keys
// ("providers.<backend>.api_key") are stored only as envelopes sealed with
// the master key and are never returned: reads show whether one is set.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/console/auth.hpp"
// Before this namespace opens: common.hpp names the gateway's settings map as
// `settings::Map` from inside `console`, which would otherwise find this one.
#include "core/src/json.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::settings {

// A setting key and its stored (JSON) value: keys are dotted names, values
// small documents such as default parameters.
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 64 * 1024;


struct PutSettingRequest {
  orvane_core::json::Json value;
};
boost::asio::awaitable<std::expected<PutSettingRequest, http::Response>> decode_put(const http::Request& request);

struct Masked {
  orvane_core::json::Json value;
  bool undecryptable = false;
};
// What a read shows of a stored value: unchanged for an ordinary key; for a
// sensitive key `true` when an envelope or a non-empty string is stored,
// otherwise `false`, and `undecryptable` when an envelope does not open with
// the current master key.
Masked mask_if_sensitive(const std::string& key, const orvane_core::json::Json& value, const state::AppState& state);

// Stored text as a JSON value; text that is not JSON is a JSON string.
orvane_core::json::Json parse_stored(const std::string& text);

// GET /api/settings
boost::asio::awaitable<http::Response> list(auth::Principal principal, state::AppState state);
// GET /api/settings/:key
boost::asio::awaitable<http::Response> get_one(auth::Principal principal, state::AppState state, std::string key);
// PUT /api/settings/:key
boost::asio::awaitable<http::Response> put(auth::Principal principal, state::AppState state, std::string key,
                                           PutSettingRequest request);
// DELETE /api/settings/:key (`delete` is a keyword)
boost::asio::awaitable<http::Response> delete_(auth::Principal principal, state::AppState state, std::string key);

} // namespace orvane_standalone::console::settings
