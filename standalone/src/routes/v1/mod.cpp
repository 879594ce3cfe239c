/*
 * Builds the /v1 route table: one auth middleware is created and shared by the chat, models and
 * Anthropic routes.
 */
#include "orvane/standalone/routes/v1/mod.hpp"

#include "orvane/standalone/anthropic/handler.hpp"
#include "orvane/standalone/routes/v1/chat.hpp"
#include "orvane/standalone/routes/v1/models.hpp"
#include "orvane/standalone/v1_auth.hpp"

namespace orvane_standalone::routes::v1 {

http::Router router(const state::AppState& state) {
  http::Router r;
  const auto auth = v1_auth::require_api_key(state);
  // The captured state lives in the closure, not in the coroutine frame, so the stored handler
  // must outlive every request it is serving.
  r.route("POST", "/chat/completions", [state](http::Request& request) -> boost::asio::awaitable<http::Response> {
    auto op = chat::route(state, request);
    co_return co_await std::move(op);
  }, {auth});
  r.route("GET", "/models", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return models::handler(state);
  }, {auth});
  anthropic::register_routes(r, state, auth);
  return r;
}

} // namespace orvane_standalone::routes::v1
