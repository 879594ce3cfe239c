#pragma once
// POST /v1/messages and POST /v1/messages/count_tokens: the Anthropic
// Messages API as a bridge onto the chat-completions road. A Messages request
// is translated, served in-process by the chat handler (routing, failover and
// the audit event are its), and its answer translated back. It lives among
// the /v1 routes; its namespace and log target stay orvane_standalone::anthropic.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/auth/auth.hpp"
#include "core/src/json.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::anthropic {

// A non-streamed chat reply is read into memory up to this size.
inline constexpr std::size_t kReplyLimit = 10485760;

// POST /v1/messages and POST /v1/messages/count_tokens.
routes::Table routes(const state::AppState& state);

// The Messages handler, after the body has been read as JSON.
boost::asio::awaitable<http::Response> handler(const state::AppState& state, orvane_core::auth::AuthInfo auth,
                                               std::optional<http::Peer> peer, http::Headers headers,
                                               orvane_core::json::Json body);

// Turns the chat handler's reply into the Anthropic answer: an event stream
// when its content type says so (whatever its status), else one message for a
// 2xx reply and an error envelope for any other.
boost::asio::awaitable<http::Response> translate_reply(http::Response reply, std::string model);

// The token-count route's answer: {"input_tokens": n}.
http::Response count_tokens(const orvane_core::json::Json& body);

// The character estimate behind it: text of "system", "messages" and "tools"
// (values under "type", "role" and "model" not counted), a quarter token per
// character plus three per message, at least 1 when there is any text.
std::uint64_t estimate_input_tokens(const orvane_core::json::Json& body);

} // namespace orvane_standalone::anthropic
