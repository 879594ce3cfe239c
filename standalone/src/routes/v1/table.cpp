/*
 * Builds one table from two rows written here followed by the rows anthropic::routes returns, in
 * the order it gives them.
 */
#include "standalone/src/routes/v1/table.hpp"

#include "standalone/src/routes/v1/anthropic/handler.hpp"
#include "standalone/src/routes/v1/chat.hpp"
#include "standalone/src/routes/v1/models.hpp"

namespace orvane_standalone::routes::v1 {

namespace {

// Wraps the direct call to models::handler in a coroutine that also accepts a request, which it
// ignores.
boost::asio::awaitable<http::Response> list_models(state::AppState state, http::Request&) {
  co_return models::handler(state);
}

} // namespace

Table routes(const state::AppState& state) {
  Table table = {
      {"POST", "/v1/chat/completions", Access::api_key, with_state(state, chat::route)},
      {"GET", "/v1/models", Access::api_key, with_state(state, list_models)},
  };
  for (auto& row : anthropic::routes(state)) table.push_back(std::move(row));
  return table;
}

} // namespace orvane_standalone::routes::v1
