/*
 * Manages backend rows over HTTP and keeps three in-memory snapshots (adapters, provider configs
 * and health) in step with them. A route wrapper parses the body, and a handler coroutine checks
 * it, runs SQL through db_run or db_transaction, and edits the snapshots only after the write
 * succeeded. Transaction steps return an Outcome for expected results and a DbError for failures;
 * the handler turns both into a status. Rows are mostly addressed by id but snapshots and settings
 * by name, so a rename must move and reload the settings before the adapter is rebuilt with its
 * key.
 */
#include "standalone/src/console/providers/backends.hpp"

#include "core/src/blocking.hpp"

#include "standalone/src/health.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/src/adapters/adapter.hpp"
#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "core/src/uuid.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/servers.hpp"

namespace orvane_standalone::console::backends {

namespace asio = boost::asio;
namespace log = orvane_core::log;
namespace adapters = orvane_core::adapters;
using health::ProviderConfig;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::backends";

// Plain range tests do not depend on the locale and accept any char value, while std::isalnum is
// undefined for the negative values that non-ASCII bytes can have.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_prefix_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && orvane_core::text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// The kind decides which arguments count: an aggregate uses the two backend and model pairs and
// ignores the URL and key, and the other kinds do the reverse.
adapters::AdapterPtr build(const std::string& name, const std::string& type, const std::string& base_url,
                           const std::optional<std::string>& api_key, const std::string& main_backend,
                           const std::string& main_model, const std::string& fallback_backend,
                           const std::string& fallback_model) {
  if (type == servers::kAggregateKind) {
    return adapters::build_aggregate_adapter(name, main_backend, main_model, fallback_backend, fallback_model);
  }
  return adapters::build_adapter(name, type, base_url, api_key);
}

} // namespace

// ---- requests and checks -------------------------------------------------------

CreateBackendRequest CreateBackendRequest::read(http::ObjectReader& r) {
  // base_url is read as a plain string for every type, although create replaces it for an
  // aggregate. The four aggregate values default to empty here; whether they are needed is decided
  // later by aggregate_pairing_ok.
  return CreateBackendRequest{
      .name = r.string("name"),
      .type = r.string("type"),
      .base_url = r.string("base_url"),
      .aggr_main_backend = r.string_or("aggr_main_backend", ""),
      .aggr_main_model = r.string_or("aggr_main_model", ""),
      .aggr_fallback_backend = r.string_or("aggr_fallback_backend", ""),
      .aggr_fallback_model = r.string_or("aggr_fallback_model", ""),
  };
}

UpdateBackendRequest UpdateBackendRequest::read(http::ObjectReader& r) {
  // An empty optional means "leave this column alone": it is bound as NULL in update_row, where
  // COALESCE falls back to the stored value.
  return UpdateBackendRequest{
      .name = r.nullable_string("name"),
      .type = r.nullable_string("type"),
      .base_url = r.nullable_string("base_url"),
      .is_active = r.nullable_boolean("is_active"),
      .aggr_main_backend = r.nullable_string("aggr_main_backend"),
      .aggr_main_model = r.nullable_string("aggr_main_model"),
      .aggr_fallback_backend = r.nullable_string("aggr_fallback_backend"),
      .aggr_fallback_model = r.nullable_string("aggr_fallback_model"),
  };
}

// Tests whether a value was given, not what it is. A body with only is_active = false therefore
// counts as a change.
bool UpdateBackendRequest::changes_nothing() const {
  return !name && !type && !base_url && !is_active && !aggr_main_backend && !aggr_main_model &&
         !aggr_fallback_backend && !aggr_fallback_model;
}

UpdateModelsRequest UpdateModelsRequest::read(http::ObjectReader& r) {
  // This request replaces both choices rather than merging them: no disabled_models gives an empty
  // list, and no default_model clears the stored default.
  return UpdateModelsRequest{
      .disabled_models = r.string_list_or_empty("disabled_models"),
      .default_model = r.nullable_string("default_model"),
  };
}

ModelAliasRequest ModelAliasRequest::read(http::ObjectReader& r) {
  // The alias is passed on as sent. An empty one is meaningful, because set_model_alias takes it
  // as a request to remove the entry.
  return ModelAliasRequest{.model = r.string("model"), .alias = r.string("alias")};
}

// Allows 1 to 64 bytes. A name with "__" still passes here; create and update refuse it separately
// so that they can answer with an explanation.
bool valid_backend_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Unlike valid_backend_name this bars "__" itself: "m_1" passes and "m__1" does not.
bool valid_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 64) return false;
  if (alias.find("__") != std::string_view::npos) return false;
  return std::all_of(alias.begin(), alias.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool valid_base_url(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would fall
    // under the 0x20 limit.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::string_view rest;
  if (has_prefix_ci(url, "http://")) {
    rest = url.substr(7);
  } else if (has_prefix_ci(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  // The adapter appends "/v1/..." to the base: a query or fragment would swallow it.
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  // No user information: the base URL is listed in clear, while credentials
  // belong in the provider's encrypted API-key setting.
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view port;
  bool has_port = false;
  // A bracketed host is handled apart because its own colons must not be taken for the port
  // separator.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // close == 1 means the brackets are empty, as in "[]".
    if (close == std::string_view::npos || close == 1) return false;
    const auto host = authority.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return ascii_hex(c) || c == ':' || c == '.'; })) {
      return false;
    }
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only a port may follow the closing bracket, so "[::1]x" is refused.
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    std::string_view host = authority;
    // Splits at the first colon. In "a:80:90" the port becomes "80:90" and fails the digit test;
    // an unbracketed "::1" leaves an empty host and fails just below.
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      has_port = true;
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    if (!std::all_of(host.begin(), host.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; })) {
      return false;
    }
  }
  if (has_port) {
    // A colon with nothing after it is refused. At most five digits means stoi sees no more than
    // 99999, so it cannot overflow, and the range test then cuts at 65535.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii_digit)) return false;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

// True when all four values are non-empty and both backends have a row. The model names are not
// compared with what those backends offer. A query failure is returned as an error, which create
// and update treat like false.
sqlite::DbResult<bool> aggregate_pairing_ok(sqlite::Connection& conn, const std::string& main_backend,
                                            const std::string& main_model, const std::string& fallback_backend,
                                            const std::string& fallback_model) {
  if (main_backend.empty() || main_model.empty() || fallback_backend.empty() || fallback_model.empty()) return false;
  for (const std::string* backing : {&main_backend, &fallback_backend}) {
    // The name column compares without regard to ASCII case.
    auto q = conn.query("SELECT 1 FROM backends WHERE name = ?1", *backing);
    if (!q) return std::unexpected(q.error());
    auto found = q->step();
    // One return serves two cases: `found` holds either the database error or false for a name
    // without a row.
    if (!found || !*found) return found;
  }
  return true;
}

// Turns upstream ids into the sorted, duplicate-free ids shown to clients. Two upstream ids may
// map to one client id, which is then listed once.
ModelListing normalise_listing(std::string_view backend_type, const std::vector<std::string>& upstream_ids) {
  ModelListing out;
  for (const auto& upstream : upstream_ids) {
    // id is used as the alias key before it is moved into the model list; the other way round the
    // key would be a moved-from string.
    auto [id, alias] = health::client_facing_id(backend_type, upstream);
    if (alias) out.aliases[id] = *alias;  // a later upstream id wins
    out.models.push_back(std::move(id));
  }
  // unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(out.models.begin(), out.models.end());
  out.models.erase(std::unique(out.models.begin(), out.models.end()), out.models.end());
  return out;
}

// Byte order, so "Zeta" comes before "alpha". The edits in this file that append an adapter sort
// again before they finish, which keeps the published list ordered.
void sort_by_name(health::AdapterVec& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
}

// Unhealthy only when both backends are known to be down. A backend without an entry gets the
// benefit of the doubt: main = false with no entry for the fallback gives true.
bool aggregate_health(const std::map<std::string, bool>& health, const std::string& main_backend,
                      const std::string& fallback_backend) {
  const auto m = health.find(main_backend);
  const auto f = health.find(fallback_backend);
  return !(m != health.end() && !m->second && f != health.end() && !f->second);
}

// ---- provider settings -----------------------------------------------------------

sqlite::DbResult<std::size_t> migrate_provider_settings(sqlite::Connection& conn, const std::string& old_name,
                                                        const std::string& new_name) {
  // Moves each field setting from the old name's prefix to the new one and returns how many were
  // moved. It opens no transaction itself; the caller supplies one, so a failure halfway undoes
  // the earlier rows.
  const std::string old_prefix = common::provider_settings_prefix(old_name);
  const std::string new_prefix = common::provider_settings_prefix(new_name);
  // Rows are collected first and changed afterwards. The inner scope ends the SELECT before the
  // loop below writes to the table it was reading.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The prefix is compared exactly (substr, not LIKE: names may hold "%" or "_").
    auto q = conn.query("SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1", old_prefix);
    if (!q) return std::unexpected(q.error());
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      std::string key = q->column_text(0);
      // Matching the prefix is not enough. Backend names may hold dots, so the keys of a longer
      // name can begin with the same text.
      if (!common::is_provider_field_key(key, old_prefix)) continue;
      rows.emplace_back(std::move(key), q->column_text(1));
    }
  }
  for (const auto& [key, value] : rows) {
    // Swaps only the prefix and keeps the field part of the key as it is.
    const std::string moved = new_prefix + key.substr(old_prefix.size());
    // A setting left under the new name gives way to the moved one instead of failing on the
    // duplicate key.
    auto put = conn.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        moved, value);
    if (!put) return std::unexpected(put.error());
    // If both prefixes were the same, this would delete the row just written. The names must
    // therefore differ, and update calls this only when they do.
    auto del = conn.execute("DELETE FROM settings WHERE key = ?1", key);
    if (!del) return std::unexpected(del.error());
  }
  return rows.size();
}

sqlite::DbResult<std::int64_t> delete_provider_settings(sqlite::Connection& conn, const std::string& name) {
  // Matches the prefix without regard to ASCII case and then requires the rest of the key to hold
  // no dot. With a prefix "p.", the key "p.field" goes, while "p.q.field" stays because it may
  // belong to a backend with a longer name.
  const std::string prefix = common::provider_settings_prefix(name);
  // No LIKE: the name's "%" and "_" must match only themselves. lower() folds
  // ASCII letters only, and length()/substr() count the same characters.
  return conn.execute(
      "DELETE FROM settings WHERE length(key) >= length(?1) "
      "AND lower(substr(key, 1, length(?1))) = lower(?1) "
      "AND instr(substr(key, length(?1) + 1), '.') = 0",
      prefix);
}

// ---- snapshots -------------------------------------------------------------------

void refresh_live_backend_snapshot(const state::AppState& state, const LiveBackend& b) {
  // Puts one backend's new state into all three snapshots. The key is chosen and the adapter built
  // once, before the updates, since an edit may be repeated. An inactive backend gets no adapter
  // and disappears from each snapshot.
  std::optional<std::string> api_key;
  {
    // Right after a rename the settings map still holds the key under the old
    // name, until its next reload.
    const auto map = state.settings->load();
    api_key = common::has_provider_api_key(*map, b.name) ? common::provider_api_key(*map, b.name)
                                                        : common::provider_api_key(*map, b.old_name);
  }
  adapters::AdapterPtr adapter;
  if (b.is_active) {
    adapter = build(b.name, b.type, b.base_url, api_key, b.aggr_main_backend, b.aggr_main_model,
                    b.aggr_fallback_backend, b.aggr_fallback_model);
  }
  // Each edit may run more than once: it copies what it captured.
  state.adapters->update([&](health::AdapterVec& list) {
    // Both names are cleared, so a rename leaves no adapter under the old name and an edit without
    // a rename leaves no second one.
    std::erase_if(list, [&](const auto& a) { return a->name() == b.old_name || a->name() == b.name; });
    if (adapter) {
      list.push_back(adapter);
      sort_by_name(list);
    }
  });
  state.provider_configs->update([&](std::map<std::string, ProviderConfig>& map) {
    // model_aliases and available_models come from listing the backend, not from the request, so
    // they are carried over from the entry under the old name or, failing that, the new one.
    ProviderConfig carried;
    if (auto it = map.find(b.old_name); it != map.end()) {
      carried = it->second;
    } else if (auto it2 = map.find(b.name); it2 != map.end()) {
      carried = it2->second;
    }
    // Erased after its values were copied. For a backend that keeps its name this removes the
    // entry that is written again below.
    map.erase(b.old_name);
    if (!b.is_active) {
      map.erase(b.name);
      return;
    }
    ProviderConfig pc;
    pc.disabled_models = b.disabled_models;
    pc.default_model = b.default_model;
    pc.model_aliases = carried.model_aliases;
    // The live list takes precedence. The stored one fills in when nothing was carried, for
    // example when a backend is switched on again after its entry was erased.
    pc.available_models = carried.available_models.empty() ? b.stored_models : carried.available_models;
    pc.client_aliases = b.stored_aliases;
    map[b.name] = std::move(pc);
  });
  state.health->update([&](std::map<std::string, bool>& map) {
    // The last known health moves along with a rename. A backend without an earlier entry starts
    // as false, and update then probes it when it is active.
    std::optional<bool> was;
    if (auto it = map.find(b.old_name); it != map.end()) {
      was = it->second;
      map.erase(it);
    }
    if (b.is_active) {
      map[b.name] = was.value_or(false);
    } else {
      map.erase(b.name);
    }
  });
}

// The database write before this call already stands, so a failed reload is logged and not
// returned. The call blocks, which is why the coroutines here run it through run_blocking.
void republish_settings(const state::AppState& state) {
  if (auto r = orvane_standalone::settings::refresh(state.pool, state.settings, state.master_key.get()); !r) {
    log::warn(kTarget, "settings reload after a console write failed", {log::field("error", r.error().display())});
  }
}

// Gives a backend's adapter its newly saved key and probes it. The key is taken from the settings
// map, so the map must be reloaded before this is called. state and name are taken by value
// because the coroutine needs them after it suspends.
asio::awaitable<void> republish_provider_key(state::AppState state, std::string name) {
  struct Row {
    std::string name, type, base_url;
  };
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<Row>> {
    // The name column ignores letter case; the settings key does not.
    auto q = conn.query("SELECT name, type, base_url FROM backends WHERE name = ?1 AND is_active = 1", name);
    if (!q) return std::unexpected(q.error());
    // A row that differs from `name` only in case is passed over. A key saved for "Home" thus does
    // nothing for a backend "home", and running out of rows gives an empty result rather than an
    // error.
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) return std::optional<Row>{};
      Row row{q->column_text(0), q->column_text(1), q->column_text(2)};
      if (row.name == name) return std::optional<Row>(std::move(row));
    }
  });
  auto found = co_await std::move(op);
  if (!found) {
    log::warn(kTarget, "provider key saved but its backend could not be read",
              {log::field("error", found.error().display()), log::field("backend", name)});
    co_return;
  }
  // No active backend of this exact name means nothing to rebuild. An aggregate is left alone too,
  // as its adapter is built without a key.
  if (!*found || (*found)->type == servers::kAggregateKind) co_return;
  const Row& row = **found;
  const adapters::AdapterPtr adapter =
      adapters::build_adapter(row.name, row.type, row.base_url, common::provider_api_key(*state.settings->load(), name));
  state.adapters->update([&](health::AdapterVec& list) {
    std::erase_if(list, [&](const auto& a) { return a->name() == name; });
    list.push_back(adapter);
    sort_by_name(list);
  });
  // Runs after the new adapter is in the list, so the check uses the new key.
  auto probe = health::check_now(state.adapters, state.health, state.provider_configs, state.pool, name);
  co_await std::move(probe);
}

// Names are compared exactly, and those without an entry are ignored. The three snapshots are
// edited one after the other, adapters first, not as a single step; a reader may see the state in
// between.
void remove_from_snapshots(const state::AppState& state, const std::vector<std::string>& names) {
  auto removed = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  state.adapters->update([&](health::AdapterVec& list) {
    std::erase_if(list, [&](const auto& a) { return removed(a->name()); });
  });
  state.provider_configs->update([&](std::map<std::string, ProviderConfig>& map) {
    for (const auto& name : names) map.erase(name);
  });
  state.health->update([&](std::map<std::string, bool>& map) {
    for (const auto& name : names) map.erase(name);
  });
}

namespace {

// ---- database steps of the handlers (blocking, inside Pool::transaction) -----------

// What a read-then-write of one backend row found. A database failure is the
// transaction's DbError instead; `Step` tells whether it happened while the
// row was read or during the write and its commit.
enum class Outcome { Done, NotFound, Conflict, Invalid };
enum class Step { read, write };

// The row of `id` read by `select_sql` (its only parameter is the id) and
// handed to `read`; false when there is no such row.
template <typename Read>
sqlite::DbResult<bool> read_row(sqlite::Connection& conn, std::string_view select_sql, const std::string& id,
                                Read read) {
  // `read` runs while the statement stands on the row, so it must copy out what it needs. Without
  // a row it is not called, and the variables it would fill keep their initial values.
  auto q = conn.query(select_sql, id);
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (*row) read(*q);
  return *row;
}

// The answer to a failed transaction: a unique violation of the write is a
// conflict when `unique_is_conflict`; anything else one logged 500 whose
// message names the step.
http::Response db_failure(const sqlite::DbError& e, Step step, bool unique_is_conflict, std::string_view read_message,
                          std::string_view write_message, const std::string& id) {
  // A rename to a name already taken fails in the write step and becomes 409 when the caller asks
  // for it.
  if (step == Step::write && unique_is_conflict && e.is_unique_violation()) return http::Response::empty(409);
  return common::fail(kTarget, step == Step::read ? read_message : write_message, e.display(), {log::field("id", id)});
}

// The row as it was before an update. update lays the request over it to describe the live backend
// without a second read. The optional members keep a NULL column apart from an empty text.
struct Stored {
  std::string name, type, base_url;
  bool is_active = true;
  std::optional<std::string> disabled_models, default_model;
  std::string aggr_main_backend, aggr_main_model, aggr_fallback_backend, aggr_fallback_model;
  std::optional<std::string> available_models, model_aliases;
};

// The prefetch and the update in one transaction, so the values the snapshot
// rebuild uses are the ones the row holds after the write.
sqlite::DbResult<Outcome> update_row(sqlite::Connection& conn, const std::string& id, const UpdateBackendRequest& b,
                                     bool base_url_is_marker, Stored& before, Step& step) {
  auto found = read_row(conn,
                        "SELECT name, type, base_url, is_active, disabled_models, default_model, aggr_main_backend, "
                        "aggr_main_model, aggr_fallback_backend, aggr_fallback_model, available_models, model_aliases "
                        "FROM backends WHERE id = ?1",
                        id, [&](sqlite::Statement& q) {
                          // The positions 0 to 11 follow the column order of the SELECT above, and
                          // the braces follow the member order of Stored. A new column has to be
                          // placed in all three.
                          before = Stored{q.column_text(0),
                                          q.column_text(1),
                                          q.column_text(2),
                                          q.column_int64(3) != 0,
                                          q.column_text_opt(4),
                                          q.column_text_opt(5),
                                          q.column_text_opt(6).value_or(""),
                                          q.column_text_opt(7).value_or(""),
                                          q.column_text_opt(8).value_or(""),
                                          q.column_text_opt(9).value_or(""),
                                          q.column_text_opt(10),
                                          q.column_text_opt(11)};
                        });
  if (!found) return std::unexpected(found.error());
  if (!*found) return Outcome::NotFound;
  // Only an aggregate keeps the aggregate marker as its base URL.
  if (base_url_is_marker && b.type.value_or(before.type) != servers::kAggregateKind) return Outcome::Invalid;
  // Set just before the first write, so a failure from here on, the commit included, is reported
  // with the write message. The variable belongs to the caller and is read after the transaction
  // has ended.
  step = Step::write;
  // A value left out is bound as NULL and COALESCE keeps the column. is_active = false is bound as
  // a value, not as NULL, so it does switch the backend off. A request cannot set any of these
  // columns to NULL.
  auto changed = conn.execute(
      "UPDATE backends SET name = COALESCE(?1, name), type = COALESCE(?2, type), base_url = COALESCE(?3, base_url), "
      "is_active = COALESCE(?4, is_active), aggr_main_backend = COALESCE(?5, aggr_main_backend), "
      "aggr_main_model = COALESCE(?6, aggr_main_model), aggr_fallback_backend = COALESCE(?7, aggr_fallback_backend), "
      "aggr_fallback_model = COALESCE(?8, aggr_fallback_model) WHERE id = ?9",
      b.name, b.type, b.base_url, b.is_active, b.aggr_main_backend, b.aggr_main_model, b.aggr_fallback_backend,
      b.aggr_fallback_model, id);
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts a matched row as changed even if its values stay the same, so repeating an
  // update still gives Done.
  return *changed == 0 ? Outcome::NotFound : Outcome::Done;
}

// The row's name, then the row removed.
sqlite::DbResult<Outcome> delete_row(sqlite::Connection& conn, const std::string& id, std::string& name, Step& step) {
  // The name is read first because the caller needs it for the settings and snapshots, and it is
  // gone once the row is deleted.
  auto found = read_row(conn, "SELECT name FROM backends WHERE id = ?1", id,
                        [&](sqlite::Statement& q) { name = q.column_text(0); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return Outcome::NotFound;
  step = Step::write;
  auto deleted = conn.execute("DELETE FROM backends WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error());
  return *deleted == 0 ? Outcome::NotFound : Outcome::Done;
}

// The model choices written, then the row's name and stored models read back
// (none when that read fails: the write stands).
sqlite::DbResult<Outcome> write_models(sqlite::Connection& conn, const std::string& id,
                                       const std::string& disabled_text,
                                       const std::optional<std::string>& default_model,
                                       std::optional<std::pair<std::string, std::optional<std::string>>>& read_back) {
  // Both columns are overwritten. An empty default_model stores NULL, so requests then have no
  // default for this backend.
  auto changed = conn.execute("UPDATE backends SET disabled_models = ?1, default_model = ?2 WHERE id = ?3",
                              disabled_text, default_model, id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return Outcome::NotFound;
  (void)read_row(conn, "SELECT name, available_models FROM backends WHERE id = ?1", id,
                 [&](sqlite::Statement& q) { read_back.emplace(q.column_text(0), q.column_text_opt(1)); });
  return Outcome::Done;
}

// Read, check and write in one transaction: two alias edits of one backend
// cannot lose each other's entries.
sqlite::DbResult<Outcome> write_alias(sqlite::Connection& conn, const state::AppState& state, const std::string& id,
                                      const std::string& model, const std::string& alias, std::string& name,
                                      std::map<std::string, std::string>& aliases, Step& step) {
  // The whole alias object is loaded, changed in memory and written back as one JSON text. `name`
  // and `aliases` are left for the caller, which publishes the same map after the commit.
  auto found = read_row(conn, "SELECT name, model_aliases FROM backends WHERE id = ?1", id, [&](sqlite::Statement& q) {
    name = q.column_text(0);
    aliases = health::string_object(q.column_text_opt(1));
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return Outcome::NotFound;
  // An empty alias removes the model's entry and needs no conflict check. Removing an entry that
  // does not exist is no error; the unchanged map is written back.
  if (alias.empty()) {
    aliases.erase(model);
  } else {
    // Another backend's name, in any letter case. A failed query counts as no conflict.
    auto q = conn.query("SELECT id FROM backends WHERE name = ?1 COLLATE NOCASE AND id != ?2", alias, id);
    if (q) {
      auto row = q->step();
      if (row && *row) return Outcome::Conflict;
    }
    // Another active backend's alias (the provider-config map holds the active ones).
    const auto configs = state.provider_configs->load();
    for (const auto& [backend, pc] : *configs) {
      // The backend's own entry is skipped, so setting the same alias a second time does not
      // conflict with itself.
      if (backend == name) continue;
      for (const auto& [upstream, taken] : pc.client_aliases) {
        if (taken == alias) return Outcome::Conflict;
      }
    }
    aliases[model] = alias;
  }
  step = Step::write;
  auto put = conn.execute("UPDATE backends SET model_aliases = ?1 WHERE id = ?2",
                          orvane_core::json::dump(Json(aliases)), id);
  if (!put) return std::unexpected(put.error());
  return Outcome::Done;
}

} // namespace

// ---- handlers --------------------------------------------------------------------

namespace {

// A name holding "__" could never be routed: "backend__model" ids split at the
// first "__". Rows stored before this rule are left alone.
http::Response unroutable_name() {
  // With a backend named "my__box", the id "my__box__m" would split into "my" and "box__m" and
  // look for the wrong backend.
  return http::Response::text(422, "Backend name must not contain \"__\": it separates the backend from the "
                                   "model in model ids (\"backend__model\")");
}

} // namespace

// Checks the request, inserts the row, publishes the adapter, config and health, then probes and
// answers. Nothing in memory changes before the insert has succeeded, so a refused request leaves
// the snapshots as they were.
asio::awaitable<http::Response> create(state::AppState state, CreateBackendRequest body) {
  if (!valid_backend_name(body.name)) co_return http::Response::empty(422);
  if (body.name.find("__") != std::string::npos) co_return unroutable_name();
  for (const auto* v : {&body.aggr_main_backend, &body.aggr_main_model, &body.aggr_fallback_backend,
                        &body.aggr_fallback_model}) {
    if (v->size() > kMaxModelBytes) co_return http::Response::empty(422);
  }
  if (!servers::is_backend_kind(body.type)) co_return http::Response::empty(422);
  const bool aggregate = body.type == servers::kAggregateKind;
  std::string base_url;
  if (aggregate) {
    // The lambda refers to `body`, which lives in the coroutine frame and so outlasts the wait.
    auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
      return aggregate_pairing_ok(conn, body.aggr_main_backend, body.aggr_main_model, body.aggr_fallback_backend,
                                  body.aggr_fallback_model);
    });
    const auto paired = co_await std::move(op);
    // A database failure counts as an incomplete pairing.
    if (!paired || !*paired) {
      log::warn(kTarget, "rejected aggregate: pairing incomplete or backing provider not registered",
                {log::field("name", body.name)});
      co_return http::Response::empty(422);
    }
    // Whatever base_url the client sent for an aggregate is dropped in favour of the fixed marker.
    base_url = servers::kAggregateBaseUrl;
  } else {
    if (body.base_url.empty() || body.base_url.size() > 256) co_return http::Response::empty(422);
    if (!valid_base_url(body.base_url)) co_return http::Response::empty(422);
    base_url = body.base_url;
  }

  const std::string id = orvane_core::uuid::new_v4();
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    return conn.execute(
        "INSERT INTO backends (id, name, type, base_url, aggr_main_backend, aggr_main_model, "
        "aggr_fallback_backend, aggr_fallback_model) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, body.name, body.type, base_url, body.aggr_main_backend, body.aggr_main_model,
        body.aggr_fallback_backend, body.aggr_fallback_model);
  });
  auto inserted = co_await std::move(op);
  if (!inserted) {
    // Uniqueness is left to the table's constraint instead of a query beforehand. Of two
    // simultaneous creates with one name, one is inserted and the other gets 409.
    if (inserted.error().is_unique_violation()) co_return http::Response::empty(409);
    co_return common::fail(kTarget, "/api/backends create failed", inserted.error());
  }

  // Settings are kept by name, so a key saved under this name before the backend existed is picked
  // up here.
  const std::optional<std::string> api_key = common::provider_api_key(*state.settings->load(), body.name);
  const adapters::AdapterPtr adapter = build(body.name, body.type, base_url, api_key, body.aggr_main_backend,
                                             body.aggr_main_model, body.aggr_fallback_backend, body.aggr_fallback_model);
  const std::string& name = body.name;
  state.adapters->update([&](health::AdapterVec& list) {
    std::erase_if(list, [&](const auto& a) { return a->name() == name; });
    list.push_back(adapter);
    sort_by_name(list);
  });
  // try_emplace adds an empty config for a new name and leaves one that is already there
  // untouched.
  state.provider_configs->update([&](std::map<std::string, ProviderConfig>& map) { map.try_emplace(name); });
  state.health->update([&](std::map<std::string, bool>& map) {
    // A plain backend is routable at once; the next probe corrects it.
    map[name] = aggregate ? aggregate_health(map, body.aggr_main_backend, body.aggr_fallback_backend) : true;
  });
  // Probed before the answer: the console shows a real check at once
  // instead of "Setting up" until the monitor's next pass.
  auto probe = health::check_now(state.adapters, state.health, state.provider_configs, state.pool, name);
  co_await std::move(probe);

  // is_healthy and the model lists are fixed values in this reply; they do not carry what the
  // probe found.
  common::OrderedJson reply = common::OrderedJson::object();
  reply["id"] = id;
  reply["name"] = body.name;
  reply["type"] = body.type;
  reply["base_url"] = base_url;
  reply["is_active"] = true;
  reply["is_healthy"] = false;
  reply["available_models"] = common::OrderedJson::array();
  reply["disabled_models"] = common::OrderedJson::array();
  reply["default_model"] = nullptr;
  reply["aggr_main_backend"] = body.aggr_main_backend;
  reply["aggr_main_model"] = body.aggr_main_model;
  reply["aggr_fallback_backend"] = body.aggr_fallback_backend;
  reply["aggr_fallback_model"] = body.aggr_fallback_model;
  co_return common::ordered_json(reply);
}

// Changes only the given fields, then rebuilds the live state from the old row with the request
// laid over it. A rename moves the settings in a second transaction, after the row is committed.
// The probe comes last because it needs the new adapter in place.
asio::awaitable<http::Response> update(state::AppState state, std::string id, UpdateBackendRequest body) {
  if (body.name && !valid_backend_name(*body.name)) co_return http::Response::empty(422);
  if (body.name && body.name->find("__") != std::string::npos) co_return unroutable_name();
  if (body.type && !servers::is_backend_kind(*body.type)) co_return http::Response::empty(422);
  for (const auto* v : {&body.aggr_main_backend, &body.aggr_main_model, &body.aggr_fallback_backend,
                        &body.aggr_fallback_model}) {
    // The first test asks whether the field was given; the size is looked at only then.
    if (*v && (*v)->size() > kMaxModelBytes) co_return http::Response::empty(422);
  }
  // Only the length is tested here. An empty URL gets through but is refused by valid_base_url
  // below, because it has no scheme.
  if (body.base_url && body.base_url->size() > 256) co_return http::Response::empty(422);
  bool to_aggregate = false;
  if (body.type && *body.type == servers::kAggregateKind) {
    // The stored pairing plays no part: the request must carry all four values.
    const std::string main_backend = body.aggr_main_backend.value_or("");
    const std::string main_model = body.aggr_main_model.value_or("");
    const std::string fallback_backend = body.aggr_fallback_backend.value_or("");
    const std::string fallback_model = body.aggr_fallback_model.value_or("");
    auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
      return aggregate_pairing_ok(conn, main_backend, main_model, fallback_backend, fallback_model);
    });
    const auto paired = co_await std::move(op);
    // A database failure counts as an incomplete pairing.
    if (!paired || !*paired) {
      log::warn(kTarget, "rejected switch to aggregate: pairing incomplete or backing not registered",
                {log::field("id", id)});
      co_return http::Response::empty(422);
    }
    // Overrides a base_url in the request. to_aggregate then keeps the URL check below from
    // running on the marker.
    body.base_url = std::string(servers::kAggregateBaseUrl);
    to_aggregate = true;
  }
  if (body.changes_nothing()) co_return http::Response::empty(400);
  bool base_url_is_marker = false;
  if (body.base_url && !to_aggregate) {
    // A client may send an aggregate's listed base URL back without naming the type. Whether that
    // is allowed depends on the stored type, so the decision is left to update_row, which answers
    // Invalid for other kinds.
    if (*body.base_url == servers::kAggregateBaseUrl) {
      base_url_is_marker = true;
    } else if (!valid_base_url(*body.base_url)) {
      co_return http::Response::empty(422);
    }
  }

  // `before` and `step` are filled in by reference inside the transaction and read after it. They
  // live in the coroutine frame, so they survive the wait.
  Stored before;
  Step step = Step::read;
  auto op = common::db_transaction(state.pool, [&](sqlite::Connection& conn) {
    return update_row(conn, id, body, base_url_is_marker, before, step);
  });
  const auto outcome = co_await std::move(op);
  if (!outcome) {
    // `true` makes a unique violation of the write a 409, because a rename can meet a name that is
    // taken.
    co_return db_failure(outcome.error(), step, true, "/api/backends update prefetch failed",
                         "/api/backends update failed", id);
  }
  switch (*outcome) {
    case Outcome::Done: break;
    case Outcome::NotFound: co_return http::Response::empty(404);
    case Outcome::Conflict: co_return http::Response::empty(409);
    case Outcome::Invalid: co_return http::Response::empty(422);
  }

  // Repeats in memory what COALESCE did in the row. A request with only name = "b" on row "a"
  // gives old_name "a", name "b" and everything else from `before`.
  LiveBackend live;
  live.old_name = before.name;
  live.name = body.name.value_or(before.name);
  live.type = body.type.value_or(before.type);
  live.base_url = body.base_url.value_or(before.base_url);
  live.is_active = body.is_active.value_or(before.is_active);
  live.aggr_main_backend = body.aggr_main_backend.value_or(before.aggr_main_backend);
  live.aggr_main_model = body.aggr_main_model.value_or(before.aggr_main_model);
  live.aggr_fallback_backend = body.aggr_fallback_backend.value_or(before.aggr_fallback_backend);
  live.aggr_fallback_model = body.aggr_fallback_model.value_or(before.aggr_fallback_model);
  // The model lists, default and aliases come from the old row in each case, since this request
  // has no fields for them. The columns hold JSON text and are turned into containers here.
  live.disabled_models = health::string_array(before.disabled_models);
  live.default_model = before.default_model;
  live.stored_models = health::string_array(before.available_models);
  live.stored_aliases = health::string_object(before.model_aliases);

  // The comparison is exact, so a change of letter case alone also moves the settings, whose keys
  // are case-sensitive.
  if (live.name != live.old_name) {
    // One transaction: the keys are read and moved as one step, so a failure
    // leaves every row where it was instead of half the settings moved.
    auto move_op = common::db_transaction(state.pool, [&](sqlite::Connection& conn) {
      return migrate_provider_settings(conn, live.old_name, live.name);
    });
    auto moved = co_await std::move(move_op);
    // The rename is already committed and stands. The key then still sits under the old name,
    // where refresh_live_backend_snapshot looks when the new name has none.
    if (!moved) {
      log::warn(kTarget, "provider settings migration after rename failed",
                {log::field("error", moved.error().display()), log::field("backend", live.old_name),
                 log::field("renamed_to", live.name)});
    }
    // The moved keys are in the settings map before the adapter is built.
    co_await orvane_core::run_blocking([&] { republish_settings(state); });
  }
  refresh_live_backend_snapshot(state, live);
  // An inactive backend has no adapter in the list, so there is nothing to probe.
  if (live.is_active) {
    auto probe = health::check_now(state.adapters, state.health, state.provider_configs, state.pool, live.name);
    co_await std::move(probe);
  }
  co_return http::Response::empty(200);
}

// Deletes the row first and cleans up by name afterwards. Once the row is gone the request
// succeeds: a failed settings cleanup is only logged, and the snapshots are purged regardless.
asio::awaitable<http::Response> remove(state::AppState state, std::string id) {
  std::string name;
  Step step = Step::read;
  auto op = common::db_transaction(state.pool,
                                   [&](sqlite::Connection& conn) { return delete_row(conn, id, name, step); });
  const auto outcome = co_await std::move(op);
  if (!outcome) {
    // `false`, since a delete has no name conflict to report; each database failure becomes a 500.
    co_return db_failure(outcome.error(), step, false, "/api/backends delete lookup failed",
                         "/api/backends delete failed", id);
  }
  if (*outcome == Outcome::NotFound) co_return http::Response::empty(404);
  auto cleanup_op =
      common::db_run(state.pool, [&](sqlite::Connection& conn) { return delete_provider_settings(conn, name); });
  auto cleaned = co_await std::move(cleanup_op);
  if (!cleaned) {
    log::warn(kTarget, "backend deleted but provider settings cleanup failed",
              {log::field("error", cleaned.error().display()), log::field("backend", name)});
  }
  // Reloads the settings map so that the deleted provider's keys do not linger in it.
  co_await orvane_core::run_blocking([&] { republish_settings(state); });
  remove_from_snapshots(state, {name});
  log::info(kTarget, "backend deleted and in-memory router snapshots purged",
            {log::field("backend", name), log::field("id", id)});
  co_return http::Response::empty(200);
}

// Replaces the disabled list and the default model together, then brings the live config into
// line. No adapter is rebuilt, because neither value is part of one.
asio::awaitable<http::Response> update_models(state::AppState state, std::string id, UpdateModelsRequest body) {
  if (body.disabled_models.size() > kMaxListedModels) co_return http::Response::empty(422);
  for (const auto& m : body.disabled_models) {
    if (m.size() > kMaxModelBytes) co_return http::Response::empty(422);
  }
  if (body.default_model && body.default_model->size() > kMaxModelBytes) co_return http::Response::empty(422);
  // Stored as a JSON array in a text column, the form health::string_array turns back into a list.
  const std::string disabled_text = orvane_core::json::dump(Json(body.disabled_models));
  std::optional<std::pair<std::string, std::optional<std::string>>> read_back;  // name, available_models
  auto op = common::db_transaction(state.pool, [&](sqlite::Connection& conn) {
    return write_models(conn, id, disabled_text, body.default_model, read_back);
  });
  const auto outcome = co_await std::move(op);
  if (!outcome) {
    // The step is fixed to write, so the empty read message is not used.
    co_return db_failure(outcome.error(), Step::write, false, "", "/api/backends/:id/models failed", id);
  }
  if (*outcome == Outcome::NotFound) co_return http::Response::empty(404);
  // Without the row's name the snapshot cannot be found; the next rebuild
  // from the database catches up.
  if (!read_back) co_return http::Response::empty(200);
  const std::string& name = read_back->first;
  const std::vector<std::string> stored = health::string_array(read_back->second);
  // An unknown default is accepted with a warning. An empty stored list means the models are not
  // known yet, so it gives no warning.
  if (body.default_model && !stored.empty() &&
      std::find(stored.begin(), stored.end(), *body.default_model) == stored.end()) {
    log::warn(kTarget, "default_model just set is not in available_models — bare-backend requests will hit an unknown model",
              {log::field("backend", name), log::field("default_model", *body.default_model),
               log::quoted_list("available", stored)});
  }
  state.provider_configs->update([&](std::map<std::string, ProviderConfig>& map) {
    ProviderConfig pc;
    // Starting from the present entry keeps its aliases. The stored models fill in only when the
    // live list is empty.
    if (auto it = map.find(name); it != map.end()) pc = it->second;
    pc.disabled_models = body.disabled_models;
    pc.default_model = body.default_model;
    if (pc.available_models.empty()) pc.available_models = stored;
    map[name] = std::move(pc);
  });
  co_return http::Response::empty(200);
}

asio::awaitable<http::Response> set_model_alias(state::AppState state, std::string id, ModelAliasRequest body) {
  // Trimming comes before the emptiness test, so an alias made of spaces removes the entry just as
  // an empty one does.
  const std::string alias(orvane_core::text::trim(body.alias));
  if (!alias.empty() && !valid_alias(alias)) co_return http::Response::empty(422);
  std::string name;
  std::map<std::string, std::string> aliases;
  Step step = Step::read;
  auto op = common::db_transaction(state.pool, [&](sqlite::Connection& conn) {
    return write_alias(conn, state, id, body.model, alias, name, aliases, step);
  });
  const auto outcome = co_await std::move(op);
  if (!outcome) {
    co_return db_failure(outcome.error(), step, false, "model-alias prefetch failed", "model-alias update failed", id);
  }
  switch (*outcome) {
    case Outcome::Done: break;
    case Outcome::NotFound: co_return http::Response::empty(404);
    case Outcome::Conflict: co_return http::Response::empty(409);
    case Outcome::Invalid: co_return http::Response::empty(422);
  }
  state.provider_configs->update([&](std::map<std::string, ProviderConfig>& map) {
    // Only an existing entry is changed. A backend without one, such as an inactive one, gets its
    // aliases from the row when update rebuilds its snapshot.
    if (auto it = map.find(name); it != map.end()) it->second.client_aliases = aliases;
  });
  co_return http::Response::empty(200);
}

// Asks the backend for its models now and stores the answer. It looks for the adapter in the live
// list, so an inactive backend answers 404 even though its row exists.
asio::awaitable<http::Response> refresh(state::AppState state, std::string name) {
  const adapters::AdapterPtr adapter = health::find_adapter(*state.adapters->load(), name);
  if (!adapter) co_return http::Response::empty(404);

  // The adapter's listing reads any JSON reply, whatever its status, and an
  // error reply holds no "data": it would read as an empty list, wipe the
  // stored one and mark the backend healthy. The status is checked first, as
  // the health monitor does before it lists models.
  if (adapter->backend_type() != servers::kAggregateKind) {
    auto probe = adapter->health_check();
    const bool answers = co_await std::move(probe);
    if (!answers) {
      log::warn(kTarget, "force-refresh: list_models failed",
                {log::field("error", "model list request failed or did not answer with a 2xx status"),
                 log::field("name", name)});
      co_return http::Response::empty(503);
    }
  }
  auto list_op = adapter->list_models();
  auto ids = co_await std::move(list_op);
  // A failed listing returns before anything is written, so the earlier models stay in the
  // snapshot and in the row.
  if (!ids) {
    log::warn(kTarget, "force-refresh: list_models failed",
              {log::field("error", ids.error().message), log::field("name", name)});
    co_return http::Response::empty(503);
  }
  const ModelListing listing = normalise_listing(adapter->backend_type(), *ids);
  state.provider_configs->update([&](std::map<std::string, ProviderConfig>& map) {
    auto it = map.find(name);
    // The entry may have been removed while the upstream call was awaited. It is not created
    // again, which would bring back a deleted backend.
    if (it == map.end()) return;
    it->second.model_aliases = listing.aliases;
    it->second.available_models = listing.models;
  });

  // nlohmann's dump throws on text that is not valid UTF-8, which an upstream id could contain. In
  // that case "[]" is what gets stored.
  std::string text = "[]";
  try {
    text = orvane_core::json::dump(Json(listing.models));
  } catch (const std::exception&) {
  }
  // The row is found by name because the route carries no id. It is marked healthy since the
  // backend has just answered.
  auto store_op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    return conn.execute(
        "UPDATE backends SET is_healthy = 1, last_checked_at = datetime('now'), available_models = ?1 "
        "WHERE name = ?2",
        text, name);
  });
  // The outcome is not reported: the reply carries the list either way.
  (void)co_await std::move(store_op);

  common::OrderedJson reply = common::OrderedJson::object();
  reply["name"] = name;
  reply["models"] = listing.models;
  co_return common::ordered_json(reply);
}

} // namespace orvane_standalone::console::backends

// ---- routes ------------------------------------------------------------------------

namespace orvane_standalone::console::backends {

namespace {

using boost::asio::awaitable;

// Takes a request it does not use so that its signature matches the other handlers given to
// with_state.
awaitable<http::Response> list_servers(state::AppState state, http::Request&) {
  auto op = servers::list(std::move(state));
  co_return co_await std::move(op);
}

awaitable<http::Response> create_backend(state::AppState state, http::Request& request) {
  // json_record gives either the parsed struct or a finished error response, which is returned as
  // it is. The wrappers below that take a body follow the same pattern.
  auto body = co_await http::json_record(request, CreateBackendRequest::read);
  if (!body) co_return std::move(body.error());
  auto op = create(std::move(state), std::move(*body));
  co_return co_await std::move(op);
}

awaitable<http::Response> update_backend(state::AppState state, http::Request& request) {
  auto body = co_await http::json_record(request, UpdateBackendRequest::read);
  if (!body) co_return std::move(body.error());
  auto op = update(std::move(state), common::path_param(request, "id"), std::move(*body));
  co_return co_await std::move(op);
}

awaitable<http::Response> remove_backend(state::AppState state, http::Request& request) {
  auto op = remove(std::move(state), common::path_param(request, "id"));
  co_return co_await std::move(op);
}

awaitable<http::Response> update_backend_models(state::AppState state, http::Request& request) {
  auto body = co_await http::json_record(request, UpdateModelsRequest::read);
  if (!body) co_return std::move(body.error());
  auto op = update_models(std::move(state), common::path_param(request, "id"), std::move(*body));
  co_return co_await std::move(op);
}

awaitable<http::Response> set_backend_model_alias(state::AppState state, http::Request& request) {
  auto body = co_await http::json_record(request, ModelAliasRequest::read);
  if (!body) co_return std::move(body.error());
  auto op = set_model_alias(std::move(state), common::path_param(request, "id"), std::move(*body));
  co_return co_await std::move(op);
}

awaitable<http::Response> refresh_backend(state::AppState state, http::Request& request) {
  auto op = refresh(std::move(state), common::path_param(request, "name"));
  co_return co_await std::move(op);
}

} // namespace

// Binds each path to its wrapper with a shared state. The part after the colon must equal the name
// given to path_param: "id" everywhere except the refresh route, which uses "name". Every entry
// asks for Access::gate.
routes::Table routes(const state::AppState& state) {
  using routes::Access;
  using routes::with_state;
  return {
      {"GET", "/api/servers", Access::gate, with_state(state, list_servers)},
      {"POST", "/api/backends", Access::gate, with_state(state, create_backend)},
      {"PUT", "/api/backends/:id", Access::gate, with_state(state, update_backend)},
      {"DELETE", "/api/backends/:id", Access::gate, with_state(state, remove_backend)},
      {"PUT", "/api/backends/:id/models", Access::gate, with_state(state, update_backend_models)},
      {"PUT", "/api/backends/:id/model-alias", Access::gate, with_state(state, set_backend_model_alias)},
      {"POST", "/api/backends/:name/refresh", Access::gate, with_state(state, refresh_backend)},
  };
}

} // namespace orvane_standalone::console::backends
