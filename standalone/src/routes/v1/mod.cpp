#include "routes/v1/mod.hpp"

#include "routes/v1/models.hpp"
#include "v1_auth.hpp"

namespace orvane_standalone::routes::v1 {

http::Router router(const state::AppState& state) {
  http::Router r;
  const auto auth = v1_auth::require_api_key(state);
  r.route("GET", "/models", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return models::handler(state);
  }, {auth});
  return r;
}

} // namespace orvane_standalone::routes::v1
