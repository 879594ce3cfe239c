#pragma once
// The /v1 route table: OpenAI chat completions and models, and the Anthropic
// Messages bridge, each behind an API key.
#include "standalone/src/routes/route.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes::v1 {

Table routes(const state::AppState& state);

} // namespace orvane_standalone::routes::v1
