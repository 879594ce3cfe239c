#pragma once
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes {

// GET /health: status, version, build and the audit counters. No database,
// no lock, no failure path.
http::Response health(const state::AppState& state);

} // namespace orvane_standalone::routes
