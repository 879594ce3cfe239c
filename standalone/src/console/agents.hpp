#pragma once
// The coding-agent routes: Hermes Agent, OpenCode's user configuration and
// the OpenCode agent server, all behind the console gate.
#include "orvane/standalone/http/router.hpp"
#include "orvane/standalone/state.hpp"

namespace orvane_standalone::console {

void register_agent_routes(http::Router& console_routes, const state::AppState& state, const http::Middleware& gate);

} // namespace orvane_standalone::console
