#pragma once
// What the lifecycle components run on: the vault boot, the supervisor's
// executors (the main loop hears every supervisor report), the loopback HTTP
// client and the gateway executable. One process-wide value, which the
// application sets once at start-up and tests replace.
#include "companion/platform/src/http_client.hpp"
#include "companion/supervisor/src/supervisor.hpp"
#include "companion/vault/src/vault_boot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvane_lifecycle {

struct LifecycleEnvironment {
  // VaultBoot::shared() when null.
  orvane_vault::VaultBoot* vault = nullptr;
  // Executors of the gateway's supervisor. A null main executor means the
  // lifecycle's own main loop, run on a thread of its own.
  orvane_supervisor::SupervisorRuntime runtime;
  // The loopback client when null.
  std::shared_ptr<orvane_platform::HttpClient> http;
  // Paths::bundledZozireBinary() when empty.
  std::function<std::string()> zozire_binary;
  // The leftover-gateway sweep, given the port about to be used;
  // kill_leftover_zozires() with the gateway's command line when empty.
  std::function<void(std::uint16_t port)> kill_orphans;
  // Records each gateway the bootstrap starts, for the next sweep;
  // record_gateway() when empty.
  std::function<void(std::int32_t pid)> record_gateway;
  // How long the bootstrap waits for the gateway's health, and the
  // supervisor's own health deadline (both 15 s; tests shorten them).
  double health_wait_seconds = 15;
  double supervisor_health_timeout_seconds = 15;
};

// A copy of the process-wide environment with every default filled in.
LifecycleEnvironment current_environment();
void set_environment(LifecycleEnvironment environment);

orvane_vault::VaultBoot& vault_of(const LifecycleEnvironment& environment);

} // namespace orvane_lifecycle
