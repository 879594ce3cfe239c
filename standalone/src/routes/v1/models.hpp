#pragma once
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes::v1::models {

// GET /v1/models: the names POST /v1/chat/completions accepts, built from the
// snapshots on every request.
http::Response handler(const state::AppState& state);

} // namespace orvane_standalone::routes::v1::models
