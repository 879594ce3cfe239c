#pragma once
// The usage read-outs' route table: metrics, statistics, the request log and
// the request detail, each behind the console gate.
#include "standalone/src/routes/route.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console {

routes::Table usage_routes(const state::AppState& state);

} // namespace orvane_standalone::console
