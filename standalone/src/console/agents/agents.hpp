#pragma once
// The coding-agent route tables: Hermes Agent, OpenCode's user
// configuration and the OpenCode agent server, every route behind the
// console gate (its Origin rule is what protects the bodiless POSTs).
#include "standalone/src/routes/route.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::hermes_agent {
routes::Table routes(const state::AppState& state);
}

namespace orvane_standalone::console::opencode {
routes::Table routes(const state::AppState& state);
}

namespace orvane_standalone::console::opencode_serve {
routes::Table routes(const state::AppState& state);
}
