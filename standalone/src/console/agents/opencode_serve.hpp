#pragma once
// The OpenCode agent server: the gateway runs `opencode serve` as its child
// on the loopback interface so the companion can show OpenCode's own web
// interface. It finds the executable, reserves a port, writes the managed
// configuration that points OpenCode at the gateway's /v1 routes, starts the
// child, waits until it accepts connections, asks it for a first session and
// keeps the one running agent in a process-wide slot.
//
// A recorded agent that has exited by itself is reaped and cleared by the
// status and start routes; a child that missed its readiness deadline, or
// whose record an overlapping start replaced, is killed and reaped.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/console/agents/opencode_config.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::opencode_serve {

inline constexpr std::uint16_t kPreferredPort = 19881;
inline constexpr std::string_view kAgentKeyName = "OpenCode Agent";

// <data root>/workspace: the agent's working folder.
std::string workspace_dir();
// <data root>/companions/opencode: the companion's copy of OpenCode.
std::string companion_copy();

// The last line of `output` that is not blank, trimmed; none when all are.
std::optional<std::string> last_path_line(std::string_view output);

// The executable: the companion's copy, then the login shell's
// `command -v opencode` (at most `shell_limit`), then PATH. Blocking.
std::optional<std::string> find_opencode(std::chrono::milliseconds shell_limit = std::chrono::seconds(5));

// The models OpenCode is offered, under the names /v1 routes: the bare
// backend name for a backend's default model or a model named like its
// backend, else "<backend>__<model>"; disabled models left out; sorted.
opencode_config::ModelList collect_models(const state::AppState& state);

// The session address from OpenCode's reply to POST /api/session, or none
// when the reply lacks data.id or data.location.directory.
std::optional<std::string> session_url_from_reply(std::uint16_t port, std::string_view body);

// The agent's API key: the managed file's key while it belongs to an active
// row named "OpenCode Agent", else a fresh key that replaces such rows.
// Blocking; the error is the database's.
std::expected<std::string, std::string> agent_key(const state::AppState& state);

struct AddToUserRequest {
  std::string base_url;
  std::string api_key;
  static AddToUserRequest read(http::ObjectReader& r);
};

// GET /api/opencode-agent/status
boost::asio::awaitable<http::Response> status(state::AppState state);
// POST /api/opencode-agent/start
boost::asio::awaitable<http::Response> start(state::AppState state);
// POST /api/opencode-agent/stop
boost::asio::awaitable<http::Response> stop(state::AppState state);
// POST /api/opencode-agent/add-to-user-config
boost::asio::awaitable<http::Response> add_to_user_config(state::AppState state, AddToUserRequest request);

} // namespace orvane_standalone::console::opencode_serve
