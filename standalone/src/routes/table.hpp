#pragma once
// The gateway's route tables and the router built from them.
//
// Each area keeps its routes in one table: a function returning
// routes::Table (routes/route.hpp), one row per route:
//
//   {"PUT", "/api/backends/:id", Access::gate, with_state(state, update_backend)},
//
// method, path (":name" is a parameter), what must be passed first
// (Access::gate: the console gate; Access::api_key: an API key;
// Access::open: nothing) and the handler, a coroutine taking
// (state::AppState, http::Request&). A fifth member adds middleware that runs
// after the access check. To add a route, add its row to its area's table; a
// new area adds its table to areas() in table.cpp with its log target.
//
// Every handler is wrapped once here: an exception escaping it is logged at
// ERROR under the area's target as "<METHOD> <path> failed" and answered 500.
#include <string_view>
#include <vector>

#include "standalone/src/http/router.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes {

struct Area {
  std::string_view target;  // log target of the area's failures
  Table routes;
};

// Every area's table, in registration order.
std::vector<Area> areas(const state::AppState& state);

// The router of the whole gateway: every area's routes behind their access
// check, and the embedded console as the fallback.
http::Router build(const state::AppState& state);

} // namespace orvane_standalone::routes
