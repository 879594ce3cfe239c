/*
 * Registers the HTTP routes for Hermes Agent, OpenCode's configuration and the OpenCode server,
 * each with the same gate middleware. A request reaches a small coroutine wrapped by guard(),
 * which decodes a JSON body where the route takes one and then awaits the function that does the
 * work. The opencode functions return their answer directly and go through blocking(), while the
 * hermes_agent and opencode_serve functions are awaited as they are. Handlers that need the
 * application state hold their own copy.
 */
#include "orvane/standalone/console/agents.hpp"

#include <utility>

#include "orvane/core/blocking.hpp"
#include "orvane/standalone/console/common.hpp"
#include "orvane/standalone/console/hermes_agent.hpp"
#include "orvane/standalone/console/opencode.hpp"
#include "orvane/standalone/console/opencode_serve.hpp"
#include "orvane/standalone/http/json_body.hpp"

namespace orvane_standalone::console {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// The path is written twice per registration, once for the router and once here, so renaming a
// route means changing both.
http::Handler guard(std::string_view target, std::string route, http::Handler handler) {
  return common::guarded(std::string(target), std::move(route), std::move(handler));
}

// A route whose whole work is blocking file work returning the answer.
template <typename Fn>
asio::awaitable<Response> blocking(Fn fn) {
  // `fn` is moved along, so it should own what it uses; the callers below capture the decoded body
  // by value for that reason.
  auto op = orvane_core::run_blocking(std::move(fn));
  co_return co_await std::move(op);
}

} // namespace

void register_agent_routes(http::Router& routes, const state::AppState& state, const http::Middleware& gate) {
  // One target per group of routes, equal to the namespace that implements it. guard() copies it
  // into a std::string, so handlers do not refer to these locals after registration ends.
  constexpr std::string_view kHermes = "orvane_standalone::console::hermes_agent";
  constexpr std::string_view kOpenCode = "orvane_standalone::console::opencode";
  constexpr std::string_view kServe = "orvane_standalone::console::opencode_serve";

  // The gate is attached route by route through the last argument. A new route registered without
  // it would not carry the gate.
  routes.route("GET", "/api/hermes-agent/status",
               guard(kHermes, "/api/hermes-agent/status", [](Request&) -> asio::awaitable<Response> {
                 auto op = hermes_agent::status();
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/hermes-agent/configure",
               guard(kHermes, "/api/hermes-agent/configure", [](Request& request) -> asio::awaitable<Response> {
                 auto body = http::json_record(request, hermes_agent::ConfigureRequest::read);
                 // The decoder's error is already a complete response and is returned as it is, so
                 // configure_route() runs only with a decoded body.
                 if (!body) co_return std::move(body.error());
                 auto op = hermes_agent::configure_route(std::move(*body));
                 co_return co_await std::move(op);
               }),
               {gate});

  routes.route("GET", "/api/opencode/detect",
               guard(kOpenCode, "/api/opencode/detect", [](Request&) -> asio::awaitable<Response> {
                 // detect() is an ordinary function, so calling it here directly would hold up the
                 // thread running this coroutine.
                 auto op = blocking([] { return opencode::detect(); });
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/opencode/configure-provider",
               guard(kOpenCode, "/api/opencode/configure-provider", [](Request& request) -> asio::awaitable<Response> {
                 auto body = http::json_record(request, opencode::ConfigureProviderRequest::read);
                 if (!body) co_return std::move(body.error());
                 // The body moves into the closure, so the work does not depend on this
                 // coroutine's locals. It is const there, because the lambda is not mutable.
                 auto op = blocking([b = std::move(*body)] { return opencode::configure_provider(b); });
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/opencode/configure-model",
               guard(kOpenCode, "/api/opencode/configure-model", [](Request& request) -> asio::awaitable<Response> {
                 auto body = http::json_record(request, opencode::ConfigureModelRequest::read);
                 if (!body) co_return std::move(body.error());
                 auto op = blocking([b = std::move(*body)] { return opencode::configure_model(b); });
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/opencode/rename-model",
               guard(kOpenCode, "/api/opencode/rename-model", [](Request& request) -> asio::awaitable<Response> {
                 // Decoding stays outside the blocking part: a rejected body returns here and no
                 // file work is started for it.
                 auto body = http::json_record(request, opencode::RenameModelRequest::read);
                 if (!body) co_return std::move(body.error());
                 auto op = blocking([b = std::move(*body)] { return opencode::rename_model(b); });
                 co_return co_await std::move(op);
               }),
               {gate});

  // These handlers run after this function has returned, so they capture `state` by value; a
  // captured reference could dangle. A coroutine lambda reads its captures from the closure
  // object, not from its own frame, so the stored handler must outlive the requests it is serving.
  routes.route("GET", "/api/opencode-agent/status",
               guard(kServe, "/api/opencode-agent/status", [state](Request&) -> asio::awaitable<Response> {
                 auto op = opencode_serve::status(state);
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/opencode-agent/start",
               guard(kServe, "/api/opencode-agent/start", [state](Request&) -> asio::awaitable<Response> {
                 auto op = opencode_serve::start(state);
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/opencode-agent/stop",
               guard(kServe, "/api/opencode-agent/stop", [state](Request&) -> asio::awaitable<Response> {
                 auto op = opencode_serve::stop(state);
                 co_return co_await std::move(op);
               }),
               {gate});
  routes.route("POST", "/api/opencode-agent/add-to-user-config",
               guard(kServe, "/api/opencode-agent/add-to-user-config", [state](Request& request) -> asio::awaitable<Response> {
                 auto body = http::json_record(request, opencode_serve::AddToUserRequest::read);
                 if (!body) co_return std::move(body.error());
                 // The body is handed over by move and must not be used after this call.
                 auto op = opencode_serve::add_to_user_config(state, std::move(*body));
                 co_return co_await std::move(op);
               }),
               {gate});
}

} // namespace orvane_standalone::console
