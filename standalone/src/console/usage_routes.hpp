#pragma once
// The usage read-outs' route table: metrics, statistics, the request log and
// the request detail, each behind the console gate.
#include "orvane/standalone/routes/route.hpp"
#include "orvane/standalone/state.hpp"

namespace orvane_standalone::console {

routes::Table usage_routes(const state::AppState& state);

} // namespace orvane_standalone::console
