#pragma once
// The usage read-outs on the console router: metrics, statistics, the request
// log and the request detail, each behind the console gate.
#include "orvane/standalone/http/router.hpp"
#include "orvane/standalone/state.hpp"

namespace orvane_standalone::console {

void register_usage_routes(http::Router& console_routes, const state::AppState& state, const http::Middleware& gate);

} // namespace orvane_standalone::console
