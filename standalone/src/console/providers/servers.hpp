#pragma once
// GET /api/servers: every backend row as the console shows it.
//
// It reads only the database, not the router's snapshots, so a backend just
// created lists is_healthy false and no models until the health monitor or a
// model refresh writes them, even while requests are already routed to it.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/error.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/sqlite/pool.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::servers {

// The sixteen values of a backend's `type`, compared as whole, case-sensitive
// strings: five local engines, ten cloud providers and "aggregate".
inline constexpr std::array<std::string_view, 5> kLocalKinds = {"llamacpp", "ollama", "lmstudio", "mlx", "vllm"};
inline constexpr std::array<std::string_view, 10> kCloudKinds = {
    "openai", "nvidia", "openrouter", "deepseek", "kimi", "minimax", "azure_openai", "anthropic", "gemini", "bedrock"};
inline constexpr std::string_view kAggregateKind = "aggregate";
// The base URL stored for an aggregate, which has no upstream of its own.
inline constexpr std::string_view kAggregateBaseUrl = "__AGGREGATE__";

bool is_backend_kind(std::string_view kind);
bool is_local_kind(std::string_view kind);

// One backend row as the console shows it.
struct BackendRow {
  std::string id;
  std::string name;
  std::string type;
  std::string base_url;
  bool is_active = false;
  bool is_healthy = false;
  std::optional<std::string> last_checked_at;
  std::vector<std::string> available_models;
  std::vector<std::string> disabled_models;
  std::optional<std::string> default_model;
  std::map<std::string, std::string> model_aliases;  // upstream id -> the user's alias
  std::string aggr_main_backend;
  std::string aggr_main_model;
  std::string aggr_fallback_backend;
  std::string aggr_fallback_model;
};

// The members in the order the console reads them.
common::OrderedJson to_json(const BackendRow& row);

// Every row, ordered by name (the column's case-insensitive collation).
sqlite::DbResult<std::vector<BackendRow>> read_rows(sqlite::Connection& conn);

// The text of a JSON-array column as a list of strings; empty, with one WARN
// event, when it is anything else.
std::vector<std::string> parse_json_array(std::string_view text);

// GET /api/servers.
boost::asio::awaitable<http::Response> list(state::AppState state);

} // namespace orvane_standalone::console::servers
