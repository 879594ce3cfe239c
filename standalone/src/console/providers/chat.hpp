#pragma once
// The console's own chat. Its requests are recorded under a fixed API key
// row that the gateway owns, so their audit rows satisfy the key's foreign key.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/error.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::state {
struct AppState;
}

namespace orvane_standalone::console::chat {

inline constexpr std::string_view DESKTOP_CHAT_API_KEY_ID = "13956874-6231-0795-0852-463325331635";
inline constexpr std::string_view kDesktopChatKeyName = "Orvane Desktop";
// 51 characters: never equal to the 64-digit lookup form of a real key, so
// no request can authenticate with this row.
inline constexpr std::string_view kDesktopChatKeyMarker =
    "__orvane_desktop_chat_sentinel__not_a_real_sha256__";

// Inserts the Desktop chat key row when neither its id nor its marker exists;
// never changes an existing row.
sqlite::DbResult<void> ensure_desktop_sentinel_key(const sqlite::Pool& pool);

// One model a console chat can address.
struct ChatModel {
  std::string id;  // what a chat request names: "backend", or "backend__model"
  std::string provider;
  std::string provider_type;
  bool is_local = false;
  bool is_healthy = false;
  bool is_default = false;
};

// Every addressable model of the three router snapshots: local before other,
// healthy before unhealthy, then by provider and id (stable).
std::vector<ChatModel> list_models(const health::AdapterVec& adapters, const std::map<std::string, bool>& health,
                                   const std::map<std::string, health::ProviderConfig>& configs);

// GET /api/chat/models.
http::Response models(const state::AppState& state);

// POST /api/chat/completions: the /v1 chat handler in-process, with the
// Desktop chat key as the requesting key; its answer returned unchanged.
boost::asio::awaitable<http::Response> completions(state::AppState state, http::Request& request);

} // namespace orvane_standalone::console::chat
