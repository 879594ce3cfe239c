/*
 * Keeps one process-wide environment behind a mutex and hands out completed copies of it. Defaults
 * are filled into the copy, never into the stored value, so a field left empty is resolved anew on
 * each call. Copies already handed out do not change when the environment is replaced.
 */
#include "companion/lifecycle/src/environment.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/lifecycle/src/orphan_kill.hpp"
#include "companion/platform/src/executors.hpp"

#include <mutex>
#include <thread>

namespace orvane_lifecycle {

namespace {

std::mutex environment_mutex;

LifecycleEnvironment& stored() {
  // Allocated once and never freed, so threads still running at process exit can use it.
  static auto* environment = new LifecycleEnvironment();
  return *environment;
}

// Without an application main loop (a headless companion), supervisor
// reports are delivered on a loop of the lifecycle's own. It runs for the
// life of the process.
std::shared_ptr<orvane_platform::Executor> own_main_loop() {
  static std::shared_ptr<orvane_platform::ThreadMainLoop> loop = [] {
    auto created = std::make_shared<orvane_platform::ThreadMainLoop>();
    // The thread holds its own reference to the loop and is detached, as nothing ever joins it.
    std::thread([created] { created->run(); }).detach();
    return created;
  }();
  return loop;
}

} // namespace

LifecycleEnvironment current_environment() {
  LifecycleEnvironment environment;
  {
    // The lock covers only the copy; the defaults are resolved after it is released.
    std::lock_guard lock(environment_mutex);
    environment = stored();
  }
  auto& runtime = environment.runtime;
  if (!runtime.main) {
    // with_main builds a whole new runtime, so the caller's signal choice is saved first and put
    // back afterwards.
    const bool install_signals = runtime.install_signal_handlers;
    runtime = orvane_supervisor::SupervisorRuntime::with_main(own_main_loop());
    runtime.install_signal_handlers = install_signals;
  }
  if (!runtime.background) runtime.background = orvane_platform::background_pool();
  if (!runtime.probes) runtime.probes = orvane_platform::background_pool();
  if (!runtime.clock) runtime.clock = orvane_platform::steady_clock();
  if (!runtime.http) runtime.http = orvane_platform::loopback_http_client();
  // Must follow the line above, which ensures that the runtime has a client to share.
  if (!environment.http) environment.http = runtime.http;
  if (!environment.zozire_binary) environment.zozire_binary = [] { return orvane_companion::Paths::bundledZozireBinary(); };
  if (!environment.kill_orphans) environment.kill_orphans = [](std::uint16_t port) { kill_leftover_zozires(port); };
  if (!environment.record_gateway) environment.record_gateway = [](std::int32_t pid) { record_gateway(pid); };
  return environment;
}

void set_environment(LifecycleEnvironment environment) {
  std::lock_guard lock(environment_mutex);
  stored() = std::move(environment);
}

orvane_vault::VaultBoot& vault_of(const LifecycleEnvironment& environment) {
  // The environment does not own its vault, so a vault set there must outlive every use of this
  // reference.
  return environment.vault ? *environment.vault : orvane_vault::VaultBoot::shared();
}

} // namespace orvane_lifecycle
