/*
 * Builds a whole application state in one expression from a store's pool and an audit sender, so a
 * test can run middleware without the gateway's start-up and then replace single members, such as
 * the cache and the failure counter.
 */
#pragma once
// An application state for tests: empty snapshots, a fresh key cache and
// failure counter, no master key, prompts not stored.
#include <memory>
#include <utility>

#include "standalone/src/state.hpp"

namespace orvane_test {

// Takes over the sender by move; the store behind the pool must stay open while the state is used.
inline orvane_standalone::state::AppState test_state(const orvane_standalone::sqlite::Pool& pool,
                                                     orvane_core::audit::AuditSender tx) {
  namespace s = orvane_standalone;
  // Designated initialisers must follow the order in which AppState declares its members. The
  // cache keeps a key for 300 seconds; the counter blocks an address after 50 failures within 60
  // seconds.
  return s::state::AppState{.pool = pool,
                            .audit_tx = std::move(tx),
                            .audit_dropped = orvane_core::audit::new_counter(),
                            .audit_buffered = orvane_core::audit::new_counter(),
                            .audit_lost = orvane_core::audit::new_counter(),
                            .rescue_token_hash = nullptr,
                            .adapters = s::health::new_adapter_list(),
                            .health = s::health::new_health_map(),
                            .provider_configs = s::health::new_provider_config_map(),
                            .settings = s::settings::new_map(),
                            .master_key = nullptr,
                            .bind = "127.0.0.1:0",
                            .auth_cache = std::make_shared<orvane_core::auth::AuthCache>(300),
                            .ip_failures = std::make_shared<orvane_core::auth::IpFailureCounter>(50, 60),
                            .store_prompts = false};
}

} // namespace orvane_test
