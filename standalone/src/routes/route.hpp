#pragma once
// One row of a route table: method, path, the check that runs before the
// handler, and the handler. Each area (console accounts, providers, prices,
// /v1, ...) returns its rows from one function; routes/table.cpp collects the
// areas into the gateway's router.
#include <string>
#include <vector>

#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes {

// What a request must pass before the handler runs.
enum class Access {
  open,     // nothing: public routes
  gate,     // the console gate (this machine, the console token or a session)
  api_key,  // an active API key (the /v1 routes)
};

struct Route {
  std::string method;
  std::string pattern;  // "/api/backends/:id"; /v1 rows give the full path
  Access access;
  http::Handler handler;
  // Further middleware, run after the access check (e.g. the sign-in throttle).
  std::vector<http::Middleware> also = {};
  // The largest request body the handler reads (GET rows read none).
  std::size_t body_limit = http::kBodyLimit;
};

using Table = std::vector<Route>;

// A handler calling `fn(state, request)`: the usual shape of a table row's
// handler, a coroutine taking the state by value and the request.
template <typename Fn>
http::Handler with_state(const state::AppState& state, Fn fn) {
  return [state, fn](http::Request& request) { return fn(state, request); };
}

} // namespace orvane_standalone::routes
