/*
 * Turns HTTP requests into calls on the Hermes Agent, OpenCode and OpenCode agent server code, and
 * lists the routes that lead there. A handler that takes a body first awaits http::json_record,
 * which yields either a typed record or a finished error response; in the error case that response
 * is the answer and the work is not started. OpenCode's configuration functions are synchronous
 * and go through the blocking helper, while the other handlers await coroutines. The routes
 * functions bind the application state to the handlers and give every row the same gate access.
 */
#include "standalone/src/console/agents/agents.hpp"

#include <utility>

#include "core/src/blocking.hpp"
#include "standalone/src/console/agents/hermes_agent.hpp"
#include "standalone/src/console/agents/opencode.hpp"
#include "standalone/src/console/agents/opencode_serve.hpp"
#include "standalone/src/http/json_body.hpp"

namespace orvane_standalone::console {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using routes::Access;
using routes::with_state;

namespace {

// A handler whose whole work is blocking file work returning the answer.
template <typename Fn>
asio::awaitable<Response> blocking(Fn fn) {
  // The callable is moved into the work, so whatever its lambda captured travels with it.
  auto op = orvane_core::run_blocking(std::move(fn));
  co_return co_await std::move(op);
}

// -- Hermes Agent

asio::awaitable<Response> hermes_status(state::AppState, Request&) {
  auto op = hermes_agent::status();
  co_return co_await std::move(op);
}

asio::awaitable<Response> hermes_configure(state::AppState, Request& request) {
  auto body = co_await http::json_record(request, hermes_agent::ConfigureRequest::read);
  if (!body) co_return std::move(body.error());
  // configure_route takes its request by value, so the coroutine owns the strings and does not
  // refer back to this handler's body.
  auto op = hermes_agent::configure_route(std::move(*body));
  co_return co_await std::move(op);
}

// -- OpenCode's user configuration

asio::awaitable<Response> opencode_detect(state::AppState, Request&) {
  auto op = blocking([] { return opencode::detect(); });
  co_return co_await std::move(op);
}

asio::awaitable<Response> opencode_configure_provider(state::AppState, Request& request) {
  auto body = co_await http::json_record(request, opencode::ConfigureProviderRequest::read);
  if (!body) co_return std::move(body.error());
  // The lambda owns the parsed body; configure_provider receives only a reference to that copy,
  // which lives as long as the lambda does.
  auto op = blocking([b = std::move(*body)] { return opencode::configure_provider(b); });
  co_return co_await std::move(op);
}

asio::awaitable<Response> opencode_configure_model(state::AppState, Request& request) {
  auto body = co_await http::json_record(request, opencode::ConfigureModelRequest::read);
  if (!body) co_return std::move(body.error());
  auto op = blocking([b = std::move(*body)] { return opencode::configure_model(b); });
  co_return co_await std::move(op);
}

asio::awaitable<Response> opencode_rename_model(state::AppState, Request& request) {
  auto body = co_await http::json_record(request, opencode::RenameModelRequest::read);
  if (!body) co_return std::move(body.error());
  auto op = blocking([b = std::move(*body)] { return opencode::rename_model(b); });
  co_return co_await std::move(op);
}

// -- The OpenCode agent server

asio::awaitable<Response> agent_status(state::AppState state, Request&) {
  auto op = opencode_serve::status(std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<Response> agent_start(state::AppState state, Request&) {
  auto op = opencode_serve::start(std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<Response> agent_stop(state::AppState state, Request&) {
  auto op = opencode_serve::stop(std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<Response> agent_add_to_user_config(state::AppState state, Request& request) {
  auto body = co_await http::json_record(request, opencode_serve::AddToUserRequest::read);
  if (!body) co_return std::move(body.error());
  // The one agent server handler that needs both the state and a body. Both are moved, so neither
  // may be used after this line.
  auto op = opencode_serve::add_to_user_config(std::move(state), std::move(*body));
  co_return co_await std::move(op);
}

} // namespace

// Defined here rather than beside the Hermes code because the handlers it names are private to
// this file.
routes::Table hermes_agent::routes(const state::AppState& state) {
  return {
      {"GET", "/api/hermes-agent/status", Access::gate, with_state(state, hermes_status)},
      {"POST", "/api/hermes-agent/configure", Access::gate, with_state(state, hermes_configure)},
  };
}

// Detect only reads, hence GET; the three POST routes can each rewrite the user's configuration
// file.
routes::Table opencode::routes(const state::AppState& state) {
  return {
      {"GET", "/api/opencode/detect", Access::gate, with_state(state, opencode_detect)},
      {"POST", "/api/opencode/configure-provider", Access::gate, with_state(state, opencode_configure_provider)},
      {"POST", "/api/opencode/configure-model", Access::gate, with_state(state, opencode_configure_model)},
      {"POST", "/api/opencode/rename-model", Access::gate, with_state(state, opencode_rename_model)},
  };
}

// Start and stop ignore the request object, so nothing sent in a body changes what they do.
routes::Table opencode_serve::routes(const state::AppState& state) {
  return {
      {"GET", "/api/opencode-agent/status", Access::gate, with_state(state, agent_status)},
      {"POST", "/api/opencode-agent/start", Access::gate, with_state(state, agent_start)},
      {"POST", "/api/opencode-agent/stop", Access::gate, with_state(state, agent_stop)},
      {"POST", "/api/opencode-agent/add-to-user-config", Access::gate, with_state(state, agent_add_to_user_config)},
  };
}

} // namespace orvane_standalone::console
