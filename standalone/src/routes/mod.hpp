#pragma once
// The router of the whole gateway.
#include "orvane/standalone/http/router.hpp"
#include "orvane/standalone/state.hpp"

namespace orvane_standalone::routes {

// /v1 behind the API-key middleware, the console routes behind the console
// gate, the public routes, and the embedded console as the fallback.
http::Router build(const state::AppState& state);

} // namespace orvane_standalone::routes
