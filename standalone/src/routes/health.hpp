#pragma once
#include "orvane/standalone/http/types.hpp"
#include "orvane/standalone/state.hpp"

namespace orvane_standalone::routes {

// GET /health: status, version, build and the audit counters. No database,
// no lock, no failure path.
http::Response health(const state::AppState& state);

} // namespace orvane_standalone::routes
