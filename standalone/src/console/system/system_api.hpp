#pragma once
// The console's chat and system read-outs: GET /api/chat/models, POST
// /api/chat/completions, GET /api/system-log, /api/power-state,
// /api/system-info, /api/config and /api/companion/preferences.
#include "standalone/src/routes/route.hpp"

namespace orvane_standalone::console::system_api {

routes::Table routes(const state::AppState& state);

} // namespace orvane_standalone::console::system_api
