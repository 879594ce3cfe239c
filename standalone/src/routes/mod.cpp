/*
 * Builds the routing table by filling separate console and public routers, then joining them with
 * the nested /v1 router under one main router. Handlers capture the state by value, so they do not
 * depend on the caller's reference once build() returns.
 */
#include "orvane/standalone/routes/mod.hpp"

#include "orvane/standalone/console/auth.hpp"
#include "orvane/standalone/console/backends.hpp"
#include "orvane/standalone/console/usage_routes.hpp"
#include "orvane/standalone/console/users.hpp"
#include "orvane/standalone/console/prices.hpp"
#include "orvane/standalone/routes/health.hpp"
#include "orvane/standalone/routes/v1/mod.hpp"
#include "orvane/standalone/static_frontend.hpp"

namespace orvane_standalone::routes {

http::Router build(const state::AppState& state) {
  // Console routes: each registered with the gate as its middleware.
  http::Router console_routes;
  const auto gate = console::auth::inject_desktop_principal(state);
  console_routes.route("GET", "/api/prices", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto op = console::prices::list(state);
    co_return co_await std::move(op);
  }, {gate});

  http::Router pub;
  // Registration has to finish before the merges below, which move both routers away.
  console::register_provider_routes(console_routes, state, gate);
  console::register_account_routes(console_routes, pub, state, gate);
  console::register_usage_routes(console_routes, state, gate);
  // Registered without middleware, so it answers callers who have no credentials.
  pub.route("GET", "/health", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return health(state);
  });

  http::Router main;
  main.nest("/v1", v1::router(state));
  main.merge(std::move(console_routes));
  main.merge(std::move(pub));
  // Receives the raw target, so a query string is still attached when serve_embedded() gets it.
  main.fallback([](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return static_frontend::serve_embedded(request.target);
  });
  return main;
}

} // namespace orvane_standalone::routes
