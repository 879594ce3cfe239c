#pragma once
// Backend administration: create, update and rename, removal, model lists and
// aliases, and the model refresh. Every write changes SQLite first and then
// edits the router snapshots (adapter list, provider-config map, health map,
// in that order, each by read-copy-update), so the next /v1 request sees the
// change without waiting for the health monitor, whose next rebuild from the
// database then agrees with what was stored.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/error.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/sqlite/pool.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::backends {

// The provider routes: servers, backends, models, aliases, refresh.
routes::Table routes(const state::AppState& state);

// POST /api/backends. A JSON null is a type error for every member.
struct CreateBackendRequest {
  std::string name;
  std::string type;
  std::string base_url;  // required even for an aggregate, where it is not used
  std::string aggr_main_backend;
  std::string aggr_main_model;
  std::string aggr_fallback_backend;
  std::string aggr_fallback_model;

  static CreateBackendRequest read(http::ObjectReader& r);
};

// PUT /api/backends/:id. Every member is optional; null counts as absent.
struct UpdateBackendRequest {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> base_url;
  std::optional<bool> is_active;
  std::optional<std::string> aggr_main_backend;
  std::optional<std::string> aggr_main_model;
  std::optional<std::string> aggr_fallback_backend;
  std::optional<std::string> aggr_fallback_model;

  static UpdateBackendRequest read(http::ObjectReader& r);
  bool changes_nothing() const;
};

// PUT /api/backends/:id/models.
// Model names the console stores are as long as a request's may be, and a
// model list holds this many at most.
inline constexpr std::size_t kMaxModelBytes = 256;
inline constexpr std::size_t kMaxListedModels = 4096;

struct UpdateModelsRequest {
  std::vector<std::string> disabled_models;  // absent: empty
  std::optional<std::string> default_model;  // absent or null: none

  static UpdateModelsRequest read(http::ObjectReader& r);
};

// PUT /api/backends/:id/model-alias. An alias that is empty once trimmed
// removes the model's alias.
struct ModelAliasRequest {
  std::string model;
  std::string alias;

  static ModelAliasRequest read(http::ObjectReader& r);
};

// 1 to 64 bytes of ASCII letters, digits, "-", "_" and ".".
bool valid_backend_name(std::string_view name);
// An http or https URL with a host: "scheme://host[:port][/path]", no white
// space or control characters, no user information (the URL is shown in
// clear), no query or fragment (the adapter appends "/v1/..." to it).
bool valid_base_url(std::string_view url);
// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-", without "__"
// (the separator of "backend__model" ids).
bool valid_alias(std::string_view alias);

// All four pairing values non-empty and both the main and the fallback
// backend an existing row (names compare without regard to ASCII case).
sqlite::DbResult<bool> aggregate_pairing_ok(sqlite::Connection& conn, const std::string& main_backend,
                                            const std::string& main_model, const std::string& fallback_backend,
                                            const std::string& fallback_model);

// A backend's model listing in the ids clients use: sorted byte-wise without
// duplicates, plus the generated map from client id to upstream id for ids
// that had to change.
struct ModelListing {
  std::vector<std::string> models;
  std::map<std::string, std::string> aliases;
};
ModelListing normalise_listing(std::string_view backend_type, const std::vector<std::string>& upstream_ids);

// Byte-wise by name, stable.
void sort_by_name(health::AdapterVec& adapters);
// An aggregate's health from its backings' entries: false only when both
// have an entry and both entries are false.
bool aggregate_health(const std::map<std::string, bool>& health, const std::string& main_backend,
                      const std::string& fallback_backend);

// Moves every settings row "providers.<old>.<field>" (exact bytes, field
// without ".") to "providers.<new>.<field>", value unchanged, in one
// transaction (run it inside Pool::transaction: the rows are read, then
// moved). Returns the number of rows moved.
sqlite::DbResult<std::size_t> migrate_provider_settings(sqlite::Connection& conn, const std::string& old_name,
                                                        const std::string& new_name);
// Deletes every settings row "providers.<name>.<field>" (ASCII case ignored,
// field without "."), matching the name's characters literally.
sqlite::DbResult<std::int64_t> delete_provider_settings(sqlite::Connection& conn, const std::string& name);

// What the snapshot rebuild after an update needs.
struct LiveBackend {
  std::string old_name;
  std::string name;
  std::string type;
  std::string base_url;
  bool is_active = true;
  std::string aggr_main_backend;
  std::string aggr_main_model;
  std::string aggr_fallback_backend;
  std::string aggr_fallback_model;
  std::vector<std::string> disabled_models;
  std::optional<std::string> default_model;
  // The row's stored model list and user aliases, used as the health
  // monitor's rebuild uses them: the aliases always, the list when the
  // snapshot carries none (a backend being reactivated).
  std::vector<std::string> stored_models;
  std::map<std::string, std::string> stored_aliases;
};
// Re-keys and rebuilds one backend's adapter, provider config and health
// entry after an update (three read-copy-update edits, in that order).
void refresh_live_backend_snapshot(const state::AppState& state, const LiveBackend& backend);

// Drops the backends named in `names` (exact bytes) from the adapter list,
// the provider-config map and the health map, in that order.
void remove_from_snapshots(const state::AppState& state, const std::vector<std::string>& names);

// The handlers. Their results are the complete answers.
// After a write of the settings table: reloads the settings map before the
// write answers, so the very next request reads the new values. A failed
// reload is logged; the periodic one comes back to it. Blocking.
void republish_settings(const state::AppState& state);

// After the settings map has taken a new "providers.<name>.api_key": the
// active backend named exactly `name` gets an adapter with that key, and is
// probed (health::check_now), before the write answers.
boost::asio::awaitable<void> republish_provider_key(state::AppState state, std::string name);

boost::asio::awaitable<http::Response> create(state::AppState state, CreateBackendRequest body);
boost::asio::awaitable<http::Response> update(state::AppState state, std::string id, UpdateBackendRequest body);
boost::asio::awaitable<http::Response> remove(state::AppState state, std::string id);
boost::asio::awaitable<http::Response> update_models(state::AppState state, std::string id, UpdateModelsRequest body);
boost::asio::awaitable<http::Response> set_model_alias(state::AppState state, std::string id, ModelAliasRequest body);
boost::asio::awaitable<http::Response> refresh(state::AppState state, std::string name);

} // namespace orvane_standalone::console::backends
