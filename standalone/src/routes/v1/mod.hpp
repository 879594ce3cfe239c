#pragma once
#include "orvane/standalone/http/router.hpp"
#include "orvane/standalone/state.hpp"

namespace orvane_standalone::routes::v1 {

// The /v1 routes (relative paths), each behind the API-key middleware.
http::Router router(const state::AppState& state);

} // namespace orvane_standalone::routes::v1
