/*
 * Gathers the rows of the areas and turns them into one router. build() asks areas() for the
 * tables, then for each row puts the access check ahead of the row's own middleware, wraps the
 * handler in guarded() and registers the result under method and pattern. An area's target is used
 * only to label logged failures, so two areas may share one.
 */
#include "standalone/src/routes/table.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/src/log.hpp"
#include "standalone/src/console/accounts/users.hpp"
#include "standalone/src/console/agents/agents.hpp"
#include "standalone/src/console/auth.hpp"
#include "standalone/src/console/providers/backends.hpp"
#include "standalone/src/console/providers/local_models.hpp"
#include "standalone/src/console/providers/model_catalog.hpp"
#include "standalone/src/console/providers/prices.hpp"
#include "standalone/src/console/system/system_api.hpp"
#include "standalone/src/console/usage/usage_routes.hpp"
#include "standalone/src/routes/health.hpp"
#include "standalone/src/routes/v1/table.hpp"
#include "standalone/src/static_frontend.hpp"
#include "standalone/src/v1_auth.hpp"

namespace orvane_standalone::routes {

namespace {

namespace asio = boost::asio;
namespace log = orvane_core::log;

// Gives the plain health() call the coroutine shape that with_state() and a row's handler need.
asio::awaitable<http::Response> health_route(state::AppState state, http::Request&) { co_return health(state); }

// An exception escaping `handler` (allocation failure, a bug) is logged once
// and answered 500 instead of ending the connection without an answer.
http::Handler guarded(std::string_view target, std::string route, http::Handler handler) {
  // The closure keeps target as a view, so its text must outlive the router; areas() passes string
  // literals, which do. As a coroutine lambda it also reads its captures through the closure
  // object, which must stay alive until the awaited handler has finished.
  return [target, route = std::move(route),
          handler = std::move(handler)](http::Request& request) -> asio::awaitable<http::Response> {
    // Copies the exception text out of the catch block, since what() points into an exception that
    // is gone afterwards, and lets both catch branches share one log line and one answer.
    std::optional<std::string> failure;
    try {
      // Both the call and the await stand inside the try, so a throw while the awaitable is being
      // made is handled like one while it runs.
      auto op = handler(request);
      auto response = co_await std::move(op);
      co_return response;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    log::error(target, route + " failed", {log::field("error", *failure)});
    co_return http::Response::empty(500);
  };
}

} // namespace

std::vector<Area> areas(const state::AppState& state) {
  std::vector<Area> out;
  out.push_back({"orvane_standalone::routes::v1", v1::routes(state)});
  out.push_back({"orvane_standalone::console::backends", console::backends::routes(state)});
  out.push_back({"orvane_standalone::console::local_models", console::local_models::routes(state)});
  out.push_back({"orvane_standalone::console::model_catalog", console::model_catalog::routes(state)});
  out.push_back({"orvane_standalone::console::users", console::account_routes(state)});
  out.push_back({"orvane_standalone::console::prices", console::prices::routes(state)});
  out.push_back({"orvane_standalone::console", console::system_api::routes(state)});
  out.push_back({"orvane_standalone::console::hermes_agent", console::hermes_agent::routes(state)});
  out.push_back({"orvane_standalone::console::opencode", console::opencode::routes(state)});
  out.push_back({"orvane_standalone::console::opencode_serve", console::opencode_serve::routes(state)});
  out.push_back({"orvane_standalone::console", console::usage_routes(state)});
  out.push_back({"orvane_standalone::routes", {{"GET", "/health", Access::open, with_state(state, health_route)}}});
  return out;
}

http::Router build(const state::AppState& state) {
  const http::Middleware gate = console::auth::inject_desktop_principal(state);
  const http::Middleware api_key = v1_auth::require_api_key(state);
  http::Router router;
  // The temporary vector lives until the loop ends, so the rows can be moved from.
  for (auto& area : areas(state)) {
    for (auto& route : area.routes) {
      std::vector<http::Middleware> middleware;
      // The access check goes in first, so the row's further middleware follows it; an open row
      // starts with its own middleware.
      if (route.access == Access::gate) middleware.push_back(gate);
      if (route.access == Access::api_key) middleware.push_back(api_key);
      for (auto& mw : route.also) middleware.push_back(std::move(mw));
      // Method and pattern are copied, not moved, because the registrations below still need them.
      // A throwing health check would be logged as "GET /health failed".
      auto handler = guarded(area.target, route.method + " " + route.pattern, std::move(route.handler));
      router.route(route.method, route.pattern, std::move(handler), std::move(middleware));
      if (route.body_limit != http::kBodyLimit) router.limit_body(route.method, route.pattern, route.body_limit);
      // The gate and the key check admit a caller with credentials only (the
      // gate also this machine's own programs).
      if (route.access != Access::open) router.checks_credentials(route.method, route.pattern);
    }
  }
  // The fallback is no table row, so no access check or body limit is attached to it here.
  router.fallback([](http::Request& request) -> asio::awaitable<http::Response> {
    co_return static_frontend::serve_embedded(static_frontend::frontend(), request.target);
  });
  return router;
}

} // namespace orvane_standalone::routes
