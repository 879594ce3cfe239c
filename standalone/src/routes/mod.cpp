#include "orvane/standalone/routes/mod.hpp"

#include "orvane/standalone/console/auth.hpp"
#include "orvane/standalone/console/backends.hpp"
#include "orvane/standalone/console/chat.hpp"
#include "orvane/standalone/console/common.hpp"
#include "orvane/standalone/console/config.hpp"
#include "orvane/standalone/console/power.hpp"
#include "orvane/standalone/console/preferences.hpp"
#include "orvane/standalone/console/system_info.hpp"
#include "orvane/standalone/console/system_log.hpp"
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

  // Console chat and the host read-outs.
  namespace c = console;
  const auto sys = [&](std::string_view method, std::string_view path, http::Handler h) {
    console_routes.route(method, path, c::common::guarded("orvane_standalone::console", std::string(path), std::move(h)),
                         {gate});
  };
  sys("GET", "/api/chat/models", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return c::chat::models(state);
  });
  sys("POST", "/api/chat/completions", [state](http::Request& request) -> boost::asio::awaitable<http::Response> {
    auto op = c::chat::completions(state, request);
    co_return co_await std::move(op);
  });
  sys("GET", "/api/system-log", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto op = c::system_log::tail();
    co_return co_await std::move(op);
  });
  sys("GET", "/api/power-state", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto op = c::power::get();
    co_return co_await std::move(op);
  });
  sys("GET", "/api/system-info", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return c::system_info::get();
  });
  sys("GET", "/api/config", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return c::config::get();
  });
  sys("GET", "/api/companion/preferences", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    auto op = c::preferences::get();
    co_return co_await std::move(op);
  });

  http::Router pub;
  console::register_provider_routes(console_routes, state, gate);
  console::register_account_routes(console_routes, pub, state, gate);
  pub.route("GET", "/health", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return health(state);
  });

  http::Router main;
  main.nest("/v1", v1::router(state));
  main.merge(std::move(console_routes));
  main.merge(std::move(pub));
  main.fallback([](http::Request& request) -> boost::asio::awaitable<http::Response> {
    co_return static_frontend::serve_embedded(static_frontend::frontend(), request.target);
  });
  return main;
}

} // namespace orvane_standalone::routes
