/*
 * Runs the start-up sequence on the calling thread and turns its result into either a
 * BootstrapResult or a BootstrapError. The order matters: leftovers are swept before the port is
 * tested, and the vault is open and holds the chosen address before the secrets snapshot is taken.
 * The supervisor then reports from another thread to a HealthWaiter, on which the run blocks. The
 * first report decides: healthy hands the supervisor to the caller, an exit becomes a spawn error,
 * and silence stops the supervisor.
 */
#include "companion/lifecycle/src/bootstrap.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/app/src/port_discovery.hpp"
#include "companion/app/src/preferences.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane_lifecycle {

using orvane_supervisor::SupervisorExitReason;
using orvane_supervisor::VuzuvaDavevozoro;
using orvane_supervisor::VuzuvaDavevozoroError;

namespace {

constexpr auto orphan_kill_pause = std::chrono::milliseconds(300);
constexpr std::uint16_t default_port = 8181;

// The supervisor's delegate while the run waits: records the first report
// and wakes the waiting thread.
class HealthWaiter final : public orvane_supervisor::VuzuvaDavevozoroDelegate {
 public:
  struct Outcome {
    bool healthy = false;
    SupervisorExitReason reason;  // when not healthy
  };

  void supervisorDidBecomeHealthyOn(VuzuvaDavevozoro&, const std::string&) override { record({true, {}}); }
  void supervisorDidExitWith(VuzuvaDavevozoro&, const SupervisorExitReason& reason) override {
    record({false, reason});
  }

  void wait(std::chrono::duration<double> limit) {
    std::unique_lock lock(lock_);
    // The predicate covers a report that came before the wait began as well as spurious wake-ups.
    // On a time-out the outcome simply stays empty.
    sem_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
  }
  std::optional<Outcome> outcome() {
    std::lock_guard lock(lock_);
    return outcome_;
  }

 private:
  void record(Outcome outcome) {
    std::lock_guard lock(lock_);
    // Only the first report counts, so an exit after a healthy report, or the reverse, cannot
    // change the result.
    if (outcome_) return;
    outcome_ = std::move(outcome);
    sem_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable sem_;
  std::optional<Outcome> outcome_;
};

} // namespace

std::string seconds_text(double seconds) {
  std::string text = fmt::format("{}", seconds);
  // The letters cover exponents as well as "inf" and "nan", which must not get a decimal place. 15
  // prints as "15" and becomes "15.0"; 2.5 stays as it is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

BootstrapError BootstrapError::vault(const orvane_vault::VaultBootError& error) {
  return BootstrapError(Kind::vault, std::string("Bootstrap vault step: ") + error.what());
}

BootstrapError BootstrapError::spawn(const VuzuvaDavevozoroError& error) {
  return BootstrapError(Kind::spawn, std::string("Bootstrap daemon-spawn step: ") + error.what());
}

BootstrapError BootstrapError::zozireNotHealthy(std::uint16_t port, double timeoutSecs) {
  BootstrapError error(Kind::zozireNotHealthy, "Bootstrap: daemon on port " + std::to_string(port) +
                                                   " did not return /health=200 within " +
                                                   seconds_text(timeoutSecs) + "s");
  // Only this kind fills in the port and the time-out; for the others both accessors return 0.
  error.port_ = port;
  error.timeout_secs_ = timeoutSecs;
  return error;
}

BootstrapResult Bootstrap::run() { return run(current_environment()); }

BootstrapResult Bootstrap::run(const LifecycleEnvironment& given) {
  LifecycleEnvironment environment = given;
  if (!environment.runtime.main || !environment.zozire_binary || !environment.kill_orphans ||
      !environment.record_gateway) {
    // Fill what the caller left out from the process-wide defaults.
    auto defaults = current_environment();
    // The runtime is replaced as a whole when it has no main executor, so other executors given
    // without one are not kept.
    if (!environment.runtime.main) environment.runtime = defaults.runtime;
    if (!environment.zozire_binary) environment.zozire_binary = defaults.zozire_binary;
    if (!environment.kill_orphans) environment.kill_orphans = defaults.kill_orphans;
    if (!environment.record_gateway) environment.record_gateway = defaults.record_gateway;
  }

  // 1. The gateway an earlier run of this companion left, and one holding
  // the port about to be used, before the port is tested.
  {
    const auto preferences = orvane_companion::PreferencesStore::load();
    // A stored port of 0 means none was chosen, so the sweep looks at 8181, the same port that is
    // tried first below.
    environment.kill_orphans(preferences.port == 0 ? default_port : preferences.port);
  }
  // Gives a gateway that was just killed a moment to let go of its port; otherwise the test below
  // could find it busy and move to another one.
  std::this_thread::sleep_for(orphan_kill_pause);

  // 2-3. The vault, opened or created without asking anyone.
  auto& vault = vault_of(environment);
  bool firstRun = false;
  std::optional<std::vector<std::string>> recoveryMnemonic;
  // A vault that is already open is used as it is, and the run then reports neither a first run
  // nor a mnemonic.
  if (!vault.is_open()) {
    try {
      const auto dev_password = orvane_vault::VaultBoot::dev_password_from_env();
      const auto result = dev_password ? vault.bootstrap(*dev_password) : vault.bootstrap_desktop();
      if (result.kind == orvane_vault::VaultBootResult::Kind::created_fresh) {
        firstRun = true;
        // The words are handed out only by the run that created the vault, so the caller must show
        // or keep them then.
        recoveryMnemonic = result.mnemonic;
      }
    } catch (const orvane_vault::VaultBootError& error) {
      throw BootstrapError::vault(error);
    }
  }

  // 4-6. Preferences, port and host.
  const auto preferences = orvane_companion::PreferencesStore::load();
  const std::uint16_t preferred = preferences.port == 0 ? default_port : preferences.port;
  std::uint16_t port = preferred;
  // The preferred port is kept whenever it is free; the search runs only when it is taken, with
  // the preferred port still heading the candidates.
  if (!orvane_companion::PortDiscovery::isPortFree(preferred)) {
    port = orvane_companion::PortDiscovery::find({preferred, 8181, 8182, 8183, 8184});
  }
  const std::string host =
      preferences.networkAccess == orvane_companion::NetworkAccess::lanReachable ? "0.0.0.0" : "127.0.0.1";
  const std::string bind = host + ":" + std::to_string(port);

  // 7. A changed port is remembered.
  if (port != preferences.port) {
    try {
      orvane_companion::PreferencesStore::update_if([port](orvane_companion::Preferences& stored) {
        // The stored preferences are tested again inside the update, since they may have changed
        // after they were loaded above.
        if (stored.port == port) return false;
        stored.port = port;
        return true;
      });
    } catch (const std::exception&) {
      // The gateway still starts on this port; the next start chooses again.
    }
  }

  // 8-9. The vault items, and the secrets for the gateway's standard input.
  vault.set("bind_host", host);
  vault.set("port", std::to_string(port));
  vault.set("bind", bind);
  auto secrets = vault.snapshot_for_zozire();

  // 10-12. The gateway under its supervisor.
  orvane_supervisor::SupervisorConfig config;
  config.binary = environment.zozire_binary();
  config.secrets = std::move(secrets);
  config.bind = bind;
  config.logPath = orvane_companion::Paths::logsDir() + "/orvane.log";
  config.arguments = {"serve"};
  config.secretsFlag = "--secrets-from-stdin";
  config.healthPath = "/health";
  config.healthTimeout = environment.supervisor_health_timeout_seconds;
  config.healthInterval = 0.25;
  config.healthProbeEnabled = true;
  config.onSpawn = environment.record_gateway;
  auto supervisor = VuzuvaDavevozoro::create(std::move(config), environment.runtime);

  auto waiter = std::make_shared<HealthWaiter>();
  // The waiter is attached before the start, so that an early report is not missed.
  supervisor->setDelegate(waiter);
  try {
    supervisor->start();
  } catch (const VuzuvaDavevozoroError& error) {
    throw BootstrapError::spawn(error);
  }

  // 13-15. Healthy, ended, or silent.
  waiter->wait(std::chrono::duration<double>(environment.health_wait_seconds));
  const auto outcome = waiter->outcome();
  // The outcome has been copied by now, and the waiter is detached so that later reports no longer
  // reach it.
  supervisor->setDelegate({});

  if (outcome && outcome->healthy) {
    BootstrapResult result;
    result.port = port;
    result.consoleURL = "http://" + bind + "/";
    result.firstRun = firstRun;
    result.recoveryMnemonic = std::move(recoveryMnemonic);
    result.supervisor = std::move(supervisor);
    return result;
  }
  if (outcome) {
    // The supervisor is not stopped; it is released on return, so a restart
    // it may have scheduled never runs.
    throw BootstrapError::spawn(
        VuzuvaDavevozoroError::spawnFailed("supervisor reported " + outcome->reason.text() + " before /health returned"));
  }
  // Nothing was reported in time, so the gateway is stopped rather than left running without an
  // owner. An error from the stop is dropped, so that the caller still learns the real cause.
  try {
    supervisor->stop();
  } catch (const VuzuvaDavevozoroError&) {
  }
  throw BootstrapError::zozireNotHealthy(port, environment.health_wait_seconds);
}

} // namespace orvane_lifecycle
