#pragma once
// The backend registry and health monitor. The registry is the run-time
// snapshots of the backends (the adapter list, the health map and the
// provider configurations) and their rebuilding from the backends table; the
// monitor probes every backend on a timer and updates them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/src/adapters/adapter.hpp"
#include "standalone/src/settings.hpp"
#include "standalone/src/snapshot.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::health {

// The router's view of one backend.
struct ProviderConfig {
  std::vector<std::string> disabled_models;
  std::optional<std::string> default_model;
  std::map<std::string, std::string> model_aliases;   // client-facing id -> upstream id (generated)
  std::vector<std::string> available_models;          // client-facing ids of the last listing
  std::map<std::string, std::string> client_aliases;  // upstream id -> the user's alias
};

using AdapterVec = std::vector<orvane_core::adapters::AdapterPtr>;
using AdapterList = std::shared_ptr<Snapshot<AdapterVec>>;
using HealthMap = std::shared_ptr<Snapshot<std::map<std::string, bool>>>;
using ProviderConfigMap = std::shared_ptr<Snapshot<std::map<std::string, ProviderConfig>>>;

AdapterList new_adapter_list();
HealthMap new_health_map();
ProviderConfigMap new_provider_config_map();

// Stored JSON columns the router reads: a JSON array of strings, or an object
// whose members are all strings; anything else (NULL included) is empty.
std::vector<std::string> string_array(const std::optional<std::string>& text);
std::map<std::string, std::string> string_object(const std::optional<std::string>& text);

// The first adapter whose name equals `name` byte for byte.
orvane_core::adapters::AdapterPtr find_adapter(const AdapterVec& list, std::string_view name);

// Rebuilds every adapter and provider configuration from the active rows.
// Blocking (database); a failure is logged and changes nothing.
void refresh_adapters_from_db(const sqlite::Pool& pool, const settings::SettingsMap& settings,
                              const AdapterList& adapters, const ProviderConfigMap& provider_configs);

// The id clients send for an upstream model id, and the generated alias
// (client-facing id -> upstream id) when the two differ.
std::pair<std::string, std::optional<std::string>> client_facing_id(std::string_view backend_type,
                                                                    const std::string& upstream_id);

// Whether the pass that sees `tick` (1, 2, ... after the first pass) re-lists models.
inline bool relists(std::uint64_t tick) { return tick % 120 == 0; }

// One pass: probe real backends one by one, list models where needed, then
// derive each aggregate's health from its backings.
boost::asio::awaitable<void> run_checks(AdapterList adapters, HealthMap health, ProviderConfigMap provider_configs,
                                        sqlite::Pool pool, bool refresh_models);

// Probes the backend `name` at once, as a pass would (its row's health and
// check time, its model list when it has none), for a console write that
// has just changed it: the console then shows a real check instead of
// waiting for the next pass. A probe that succeeds makes the backend
// routable at once; one that fails leaves its routing entry as the write
// set it (a local server still loading its model is not refused until the
// next pass), and the next pass decides.
boost::asio::awaitable<void> check_now(AdapterList adapters, HealthMap health, ProviderConfigMap provider_configs,
                                       sqlite::Pool pool, std::string name);

void spawn_monitor(boost::asio::any_io_executor ex, sqlite::Pool pool, AdapterList adapters, HealthMap health,
                   ProviderConfigMap provider_configs, settings::SettingsMap settings,
                   std::shared_ptr<settings::ReadySignal> ready, std::uint64_t interval_secs);

} // namespace orvane_standalone::health
