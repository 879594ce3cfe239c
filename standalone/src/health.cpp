/*
 * Keeps the in-memory backend registry in step with the backends table and probes the backends on
 * a timer. A refresh builds new adapter and configuration snapshots from the active rows; a round
 * of checks then probes the plain backends, records the results in the health map and the table,
 * and derives the aggregates from them. The monitor repeats these two steps in that order once the
 * ready signal has come, while check_now handles a single backend on demand. Database work inside
 * the coroutines goes through run_blocking.
 */
#include "standalone/src/health.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/adapters/adapter.hpp"
#include "core/src/blocking.hpp"
#include "core/src/log.hpp"

namespace orvane_standalone::health {

namespace asio = boost::asio;
namespace log = orvane_core::log;
using orvane_core::json::Json;

constexpr std::string_view kTarget = "orvane_standalone::health";

AdapterList new_adapter_list() { return std::make_shared<Snapshot<AdapterVec>>(); }
HealthMap new_health_map() { return std::make_shared<Snapshot<std::map<std::string, bool>>>(); }
ProviderConfigMap new_provider_config_map() {
  return std::make_shared<Snapshot<std::map<std::string, ProviderConfig>>>();
}

orvane_core::adapters::AdapterPtr find_adapter(const AdapterVec& list, std::string_view name) {
  for (const auto& a : list) {
    if (a->name() == name) return a;
  }
  // check_now takes the null pointer to mean that there is no such backend, and does nothing.
  return nullptr;
}

std::vector<std::string> string_array(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = orvane_core::json::parse(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    // All or nothing: the elements collected so far are dropped too. ["a","b"] gives two entries,
    // ["a",1] gives none.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> string_object(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  if (!text) return out;
  auto v = orvane_core::json::parse(*text);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, e] : v->items()) {
    // One member that is not a string empties the whole result, as in string_array:
    // {"m":"x","n":2} gives an empty map.
    if (!e.is_string()) return {};
    out[k] = e.get<std::string>();
  }
  return out;
}

namespace {

// One active row, copied out of the statement so that it outlives the query. The optional members
// are the columns for which NULL is kept apart from an empty text.
struct Row {
  std::string name, type, base_url;
  std::optional<std::string> disabled, default_model, available, aliases;
  std::string main_backend, main_model, fallback_backend, fallback_model;
};

} // namespace

void refresh_adapters_from_db(const sqlite::Pool& pool, const settings::SettingsMap& settings,
                              const AdapterList& adapters, const ProviderConfigMap& provider_configs) {
  // The rows are gathered completely before anything is built, so an error halfway through them
  // returns with both snapshots untouched.
  auto rows = pool.run([](sqlite::Connection& conn) -> sqlite::DbResult<std::vector<Row>> {
    auto q = conn.query(
        "SELECT name, type, base_url, is_active, disabled_models, default_model, available_models, "
        "model_aliases, aggr_main_backend, aggr_main_model, aggr_fallback_backend, aggr_fallback_model "
        "FROM backends WHERE is_active = 1 ORDER BY name");
    if (!q) return std::unexpected(q.error());
    std::vector<Row> out;
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The indices follow the SELECT list. Column 3, is_active, is left out because the WHERE
      // clause already fixes it at 1.
      out.push_back(Row{q->column_text(0), q->column_text(1), q->column_text(2), q->column_text_opt(4),
                        q->column_text_opt(5), q->column_text_opt(6), q->column_text_opt(7), q->column_text(8),
                        q->column_text(9), q->column_text(10), q->column_text(11)});
    }
    return out;
  });
  if (!rows) {
    log::warn(kTarget, "failed to load backends from DB", {log::field("error", rows.error().display())});
    return;
  }

  const auto current_settings = settings->load();
  // The generated aliases are not stored in the table, so a rebuild from the rows alone would lose
  // them. They are carried over by backend name, together with the last model list.
  std::map<std::string, std::pair<std::map<std::string, std::string>, std::vector<std::string>>> carry;
  for (const auto& [name, pc] : *provider_configs->load()) carry[name] = {pc.model_aliases, pc.available_models};

  AdapterVec list;
  list.reserve(rows->size());
  std::map<std::string, ProviderConfig> configs;
  for (auto& r : *rows) {
    std::optional<std::string> api_key;
    // For a backend named "a" the key is "providers.a.api_key". A missing or non-string setting
    // leaves the key unset, and the adapter is built all the same.
    if (auto it = current_settings->find("providers." + r.name + ".api_key");
        it != current_settings->end() && it->second.is_string()) {
      api_key = it->second.get<std::string>();
    }
    ProviderConfig pc;
    pc.disabled_models = string_array(r.disabled);
    pc.default_model = r.default_model;
    pc.client_aliases = string_object(r.aliases);
    auto column_models = string_array(r.available);
    if (auto it = carry.find(r.name); it != carry.end()) {
      pc.model_aliases = it->second.first;
      // The carried list wins over the column unless it is empty: carried ["a"] with column
      // ["a","b"] gives ["a"].
      pc.available_models = it->second.second.empty() ? column_models : it->second.second;
    } else {
      pc.available_models = std::move(column_models);
    }
    configs[r.name] = std::move(pc);
    // An aggregate is built from the names and models of its two backings; the base URL and the
    // API key are not passed to it.
    if (r.type == "aggregate") {
      list.push_back(orvane_core::adapters::build_aggregate_adapter(r.name, r.main_backend, r.main_model,
                                                                    r.fallback_backend, r.fallback_model));
    } else {
      list.push_back(orvane_core::adapters::build_adapter(r.name, r.type, r.base_url, std::move(api_key)));
    }
  }
  // These are two separate stores, so code that loads both snapshots must cope with a name found
  // in one and not in the other.
  adapters->store(std::move(list));
  provider_configs->store(std::move(configs));
}

std::pair<std::string, std::optional<std::string>> client_facing_id(std::string_view backend_type,
                                                                    const std::string& upstream) {
  if (upstream.find('/') == std::string::npos) return {upstream, std::nullopt};
  // Keeps only the part after the last slash: "org/sub/model" becomes "model", with the full id
  // returned as the alias target.
  if (backend_type == "mlx") return {upstream.substr(upstream.rfind('/') + 1), upstream};
  std::string id = upstream;
  // For other backend types the slashes are replaced and nothing is cut: "org/model" becomes
  // "org_model".
  std::replace(id.begin(), id.end(), '/', '_');
  return {id, upstream};
}

namespace {

// Drops the database result, so a failed status write does not stop the check that made it.
void execute_ignoring(const sqlite::Pool& pool, std::string_view sql, auto... args) {
  (void)pool.run([&](sqlite::Connection& conn) { return conn.execute(sql, args...); });
}

std::string debug_list(const std::vector<std::string>& v) { return log::quoted_list("", v).value; }

// Lists the models of a backend that has just answered its probe, then updates its configuration
// entry and its row. `skipped` tells the caller that the backend serves something else and that
// its row has already been written as unhealthy.
asio::awaitable<void> list_and_store(const orvane_core::adapters::BackendAdapter& adapter, const HealthMap& health,
                                     const ProviderConfigMap& provider_configs, const sqlite::Pool& pool,
                                     bool& skipped, bool may_mark_unhealthy) {
  const std::string& name = adapter.name();
  auto ids = co_await adapter.list_models();
  std::map<std::string, std::string> aliases;
  std::vector<std::string> list;
  if (ids) {
    for (const auto& upstream : *ids) {
      auto [id, alias] = client_facing_id(adapter.backend_type(), upstream);
      // Two upstream ids may share a client-facing id: on "mlx", "a/m" and "b/m" both become "m".
      // The later one stays in the map, and the list loses its duplicate below.
      if (alias) aliases[id] = *alias;
      list.push_back(std::move(id));
    }
  }
  // Sorting comes first because std::unique removes only adjacent duplicates and the binary
  // searches below need an ordered list.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());

  {
    auto configs = provider_configs->load();
    auto it = configs->find(name);
    // A default_model equal to the backend's own name means that the backend is expected to serve
    // that model. If backend "m1" has default "m1" but lists only "m2", the stored model list is
    // kept and the row is marked unhealthy. An unset default_model does not match here.
    if (it != configs->end() && it->second.default_model == name &&
        !std::binary_search(list.begin(), list.end(), name)) {
      log::debug_event(kTarget, "port is serving a different model; skipping available_models update",
                       {log::field("backend", name), log::field("available", debug_list(list))});
      // The lambda refers to variables of this coroutine, so the call has to be awaited here and
      // not left running.
      co_await orvane_core::run_blocking([&] {
        execute_ignoring(pool, "UPDATE backends SET is_healthy = 0, last_checked_at = datetime('now') WHERE name = ?1",
                         name);
      });
      // check_plain has already stored true for this backend, so a full pass has to overwrite it.
      if (may_mark_unhealthy) health->update([&](auto& m) { m[name] = false; });
      skipped = true;
      co_return;
    }
  }
  {
    auto configs = provider_configs->load();
    auto it = configs->find(name);
    if (it != configs->end() && it->second.default_model) {
      const auto& dm = *it->second.default_model;
      // The default may be written in either form: with "org/m" listed as "org_m", both names
      // count as listed.
      const bool listed = std::binary_search(list.begin(), list.end(), dm) ||
                          std::any_of(aliases.begin(), aliases.end(), [&](const auto& a) { return a.second == dm; });
      if (!listed) {
        log::warn(kTarget,
                  "default_model is not in the refreshed available_models — bare-backend requests will fail until fixed",
                  {log::field("backend", name), log::field("default_model", dm), log::field("available", debug_list(list))});
      }
    }
  }
  provider_configs->update([&](auto& m) {
    auto it = m.find(name);
    // A rebuild may have removed the backend while the listing was under way; its entry is then
    // not created again.
    if (it == m.end()) return;
    it->second.model_aliases = aliases;
    it->second.available_models = list;
  });
  // The row receives the client-facing ids only. The way back to the upstream ids exists just in
  // the snapshot.
  const std::string text = orvane_core::json::dump(Json(list));
  co_await orvane_core::run_blocking([&] {
    execute_ignoring(pool,
                     "UPDATE backends SET is_healthy = 1, last_checked_at = datetime('now'), available_models = ?1 "
                     "WHERE name = ?2",
                     text, name);
  });
}

// Decides whether a healthy backend must be listed although no refresh was asked for. Besides a
// usable stored list it wants generated aliases in the snapshot, which are gone after a restart.
// Ids without a slash generate no alias, so a backend that has only such ids is listed again at
// each healthy probe.
bool needs_listing(const sqlite::Pool& pool, const ProviderConfigMap& provider_configs, const std::string& name) {
  auto stored = pool.run([&](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<std::string>> {
    auto q = conn.query("SELECT available_models FROM backends WHERE name = ?1", name);
    if (!q) return std::unexpected(q.error());
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return q->column_text_opt(0);
  });
  // A failed query, a missing row and a NULL column all count as not listed yet.
  if (!stored || !*stored) return true;
  auto v = orvane_core::json::parse(**stored);
  if (!v || !v->is_array() || v->empty()) return true;
  for (const auto& e : *v) {
    if (!e.is_string()) return true;
  }
  auto configs = provider_configs->load();
  auto it = configs->find(name);
  return it == configs->end() || it->second.model_aliases.empty();
}

} // namespace

namespace {

// One plain backend's probe, as a pass makes it. `may_mark_unhealthy` false:
// a failed probe is stored in the row (what the console shows) but leaves
// the router's entry as it was.
asio::awaitable<void> check_plain(const orvane_core::adapters::AdapterPtr& adapter, const HealthMap& health,
                                  const ProviderConfigMap& provider_configs, const sqlite::Pool& pool,
                                  bool refresh_models, bool may_mark_unhealthy) {
  const bool healthy = co_await adapter->health_check();
  const std::string name = adapter->name();
  if (healthy || may_mark_unhealthy) health->update([&](auto& m) { m[name] = healthy; });
  // A requested refresh lists without asking the database; otherwise needs_listing decides. A
  // backend that failed its probe is not listed.
  bool listing = false;
  if (healthy && refresh_models) {
    listing = true;
  } else if (healthy) {
    listing = co_await orvane_core::run_blocking([&] { return needs_listing(pool, provider_configs, name); });
  }
  if (listing) {
    bool skipped = false;
    co_await list_and_store(*adapter, health, provider_configs, pool, skipped, may_mark_unhealthy);
    // The row already says unhealthy; going on would log the backend as healthy.
    if (skipped) co_return;
  } else {
    // Only this branch writes the row here, because list_and_store writes health and check time
    // itself.
    co_await orvane_core::run_blocking([&] {
      execute_ignoring(pool, "UPDATE backends SET is_healthy = ?1, last_checked_at = datetime('now') WHERE name = ?2",
                       healthy, name);
    });
  }
  log::debug_event(kTarget, "health check",
                   {log::field("backend", name), log::field("healthy", healthy),
                    log::field("refresh_models", listing || (!healthy && refresh_models))});
}

// An aggregate is healthy when one of its backings is.
asio::awaitable<void> derive_aggregate(const orvane_core::adapters::AdapterPtr& adapter, const HealthMap& health,
                                       const sqlite::Pool& pool, bool may_mark_unhealthy) {
  auto backing = adapter->as_aggregate();
  if (!backing) co_return;
  // Both backings are judged from one loaded snapshot, so an update in between cannot mix two
  // states.
  auto map = health->load();
  auto is = [&](const std::string& n) {
    auto it = map->find(n);
    // A backing without an entry in the map counts as down. With main down and fallback up, the
    // aggregate is healthy.
    return it != map->end() && it->second;
  };
  const bool healthy = is(backing->main_backend) || is(backing->fallback_backend);
  const std::string name = adapter->name();
  if (healthy || may_mark_unhealthy) health->update([&](auto& m) { m[name] = healthy; });
  co_await orvane_core::run_blocking([&] {
    execute_ignoring(pool, "UPDATE backends SET is_healthy = ?1, last_checked_at = datetime('now') WHERE name = ?2",
                     healthy, name);
  });
  log::debug_event(kTarget, "aggregate health derived from backings",
                   {log::field("aggregate", name), log::field("main_backend", backing->main_backend),
                    log::field("fallback_backend", backing->fallback_backend), log::field("healthy", healthy)});
}

} // namespace

asio::awaitable<void> run_checks(AdapterList adapters, HealthMap health, ProviderConfigMap provider_configs,
                                 sqlite::Pool pool, bool refresh_models) {
  // One snapshot serves both loops, so a rebuild during the pass does not change which backends it
  // covers.
  const auto list = adapters->load();
  for (const auto& adapter : *list) {
    if (adapter->backend_type() == "aggregate") continue;
    auto op = check_plain(adapter, health, provider_configs, pool, refresh_models, true);
    co_await std::move(op);
  }
  // Aggregates need a loop of their own after the probes, because they read the health entries
  // written above. In plain name order an aggregate "a" over backend "b" would use the result of
  // the previous pass.
  for (const auto& adapter : *list) {
    if (adapter->backend_type() != "aggregate") continue;
    auto op = derive_aggregate(adapter, health, pool, true);
    co_await std::move(op);
  }
}

asio::awaitable<void> check_now(AdapterList adapters, HealthMap health, ProviderConfigMap provider_configs,
                                sqlite::Pool pool, std::string name) {
  const auto adapter = find_adapter(*adapters->load(), name);
  if (!adapter) co_return;
  if (adapter->backend_type() == "aggregate") {
    auto op = derive_aggregate(adapter, health, pool, false);
    co_await std::move(op);
  } else {
    // The two false arguments mean that no listing is forced and that a failed probe leaves the
    // router's entry alone.
    auto op = check_plain(adapter, health, provider_configs, pool, false, false);
    co_await std::move(op);
  }
}

namespace {

asio::awaitable<void> monitor(sqlite::Pool pool, AdapterList adapters, HealthMap health,
                              ProviderConfigMap provider_configs, settings::SettingsMap settings,
                              std::shared_ptr<settings::ReadySignal> ready, std::uint64_t interval) {
  // The first rebuild reads API keys from the settings, so it must not start before the signal.
  co_await ready->wait();
  // The loop below may run as long as the process, so the signal is released now.
  ready.reset();
  // This lambda is a coroutine that reaches monitor's variables by reference. Each awaitable it
  // returns must finish while monitor's frame is alive, which holds because each is awaited right
  // after it is made.
  auto pass = [&](bool relist) -> asio::awaitable<void> {
    // The rebuild comes before the checks so that a newly added row is probed in the same pass.
    co_await orvane_core::run_blocking(
        [&] { refresh_adapters_from_db(pool, settings, adapters, provider_configs); });
    auto checks = run_checks(adapters, health, provider_configs, pool, relist);
    co_await std::move(checks);
  };
  // The first pass lists models whatever is stored; later passes force it only when relists(tick)
  // says so. With an interval of 30 seconds, 120 ticks make an hour, plus the time the passes
  // take.
  auto first = pass(true);
  co_await std::move(first);
  std::uint64_t tick = 1;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The timer is set after a pass has ended, so passes do not overlap and the interval is the
    // pause between them.
    timer.expires_after(std::chrono::seconds(interval));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // An error from the wait, such as a cancelled timer, ends the monitor.
    if (ec) co_return;
    auto next = pass(relists(tick));
    co_await std::move(next);
    ++tick;
  }
}

} // namespace

void spawn_monitor(asio::any_io_executor ex, sqlite::Pool pool, AdapterList adapters, HealthMap health,
                   ProviderConfigMap provider_configs, settings::SettingsMap settings,
                   std::shared_ptr<settings::ReadySignal> ready, std::uint64_t interval_secs) {
  // The coroutine takes its arguments by value, so the detached monitor keeps the shared snapshots
  // alive after this function returns.
  asio::co_spawn(ex,
                 monitor(std::move(pool), std::move(adapters), std::move(health), std::move(provider_configs),
                         std::move(settings), std::move(ready), interval_secs),
                 asio::detached);
}

} // namespace orvane_standalone::health
