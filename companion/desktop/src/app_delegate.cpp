/*
 * Takes the application from launch to quit through the callbacks in s_. Launch goes from the
 * legacy check to the bootstrap on the background executor and back to the main loop, where
 * buildUI gets the result, or none after the error alert. Tasks posted to the main loop hold a
 * weak reference and do nothing once the delegate is gone. The supervisor from the result reports
 * its exits back here and is killed at quit after the model servers.
 */
#include "companion/desktop/src/app_delegate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "companion/app/src/paths.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/platform/src/system_log.hpp"

namespace orvane_desktop {

using orvane_companion::PreferencesStore;
using orvane_platform::SystemLogLevel;

namespace {

void log(SystemLogLevel level, const std::string& line) { orvane_platform::system_log().write(level, line); }

} // namespace

std::string supervisor_error_text(const orvane_supervisor::SupervisorExitReason& reason) {
  return "Error Domain=OrvaneSupervisor Code=1 \"Zozire stopped permanently (" + reason.text() +
         "). Restart Orvane to try again.\"";
}

AppDelegate::AppDelegate(AppDelegateServices services) : s_(std::move(services)) {}

void AppDelegate::applicationDidFinishLaunching() {
  if (s_.legacyFound && s_.legacyFound()) {
    // A missing legacyConfirm counts as a refusal, so nothing is wiped without an explicit yes.
    // Refusing ends the launch before the bootstrap is posted.
    const bool wipe = s_.legacyConfirm && s_.legacyConfirm();
    if (!wipe) {
      log(SystemLogLevel::notice, "orvane: legacy install detected, user declined wipe — exiting");
      if (s_.terminate) s_.terminate();
      return;
    }
    const std::string report = s_.legacyWipe ? s_.legacyWipe() : std::string();
    log(SystemLogLevel::notice, "orvane legacy wipe:\n" + report);
  }

  // weak_from_this works only while a shared_ptr owns the delegate; otherwise the reference is
  // empty and the posted tasks would build nothing. bootstrap and main are copied so that the
  // background task never touches the delegate.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto bootstrap = s_.bootstrap;
  auto main = s_.main;
  s_.background->post([weak, bootstrap, main] {
    std::expected<LaunchResult, std::string> result =
        bootstrap ? bootstrap() : std::unexpected(std::string("no gateway bootstrap"));
    if (!result) {
      // One task: the alert's modal loop runs other queued work, so a
      // separate buildUI task would build the interface beneath the open
      // alert. Nothing is built until the user has answered it.
      const std::string error = result.error();
      main->post([weak, error] {
        if (auto self = weak.lock()) self->presentBootstrapError(error);
        if (auto self = weak.lock()) self->buildUI(std::nullopt);
      });
      return;
    }
    LaunchResult launched = std::move(*result);
    main->post([weak, launched] {
      if (auto self = weak.lock()) self->buildUI(launched);
    });
  });
}

void AppDelegate::buildUI(std::optional<LaunchResult> bootstrapResult) {
  if (interfaceBuilt_) return;
  // Set before any work, so a call that arrives while the interface is being built returns at
  // once.
  interfaceBuilt_ = true;

  orvane_companion::Preferences prefs = PreferencesStore::load();
  // A first run needs both an unset flag and no installed model. If the flag is unset but a model
  // is installed, the launch counts as a normal one and the flag is stored now.
  const bool firstRun = !prefs.firstRunComplete && prefs.installedModelIds.empty();
  if (!prefs.firstRunComplete && !prefs.installedModelIds.empty()) {
    try {
      PreferencesStore::update([](orvane_companion::Preferences& p) { p.firstRunComplete = true; });
    } catch (const std::exception&) {
      // Asked again at the next launch.
    }
  }

  if (bootstrapResult) {
    supervisor_ = bootstrapResult->supervisor;
    if (supervisor_) supervisor_->setDelegate(weak_from_this());
    pendingRecoveryMnemonic_ = bootstrapResult->recoveryMnemonic;
    if (s_.registerGateway) s_.registerGateway(supervisor_, bootstrapResult->port);
    const std::uint16_t port = bootstrapResult->port;
    auto probe = s_.probeHardware;
    auto http = s_.http;
    // Probing and the request, which may take up to its 60 second timeout, stay off the main loop.
    // The task holds copies of what it needs and no reference to the delegate.
    s_.background->post([port, probe, http] {
      if (!probe || !http) return;
      writeHardwareSettings(port, probe(), *http);
    });
  }

  // Comes after registerGateway, so the windows find the gateway registered, and before showWizard
  // and showConsole, which need what is created here.
  if (s_.createInterface) s_.createInterface(firstRun);

  if (firstRun) {
    pendingRecoveryMnemonic_.reset();
    if (s_.startUpdater) s_.startUpdater();
    const orvane_companion::HardwareInfo hw = s_.probeHardware ? s_.probeHardware() : orvane_companion::HardwareInfo{};
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    if (s_.showWizard) {
      s_.showWizard(hw, [weak] {
        if (auto self = weak.lock(); self && self->s_.showConsole) self->s_.showConsole();
      });
    }
    return;
  }

  if (prefs.autoOpenConsole && bootstrapResult && s_.showConsole) s_.showConsole();
  if (!bootstrapResult) return;
  // Read afresh, so a change stored since prefs was loaded above is seen. A model with no entry in
  // startOnLaunchByModel is not started.
  const orvane_companion::Preferences again = PreferencesStore::load();
  std::vector<std::string> marked;
  for (const auto& id : again.installedModelIds) {
    const auto it = again.startOnLaunchByModel.find(id);
    if (it != again.startOnLaunchByModel.end() && it->second) marked.push_back(id);
  }
  if (marked.empty()) return;
  // Only the first marked model starts, in the order of installedModelIds: with a, b and c marked,
  // a starts and the log names "b, c" as skipped.
  if (s_.runInferenceControl) s_.runInferenceControl("start", marked.front());
  if (marked.size() > 1) {
    std::string skipped;
    for (std::size_t i = 1; i < marked.size(); ++i) skipped += (i > 1 ? ", " : "") + marked[i];
    log(SystemLogLevel::notice,
        "AppDelegate: single-model policy — auto-starting " + marked.front() + "; skipping " + skipped);
  }
}

// Serves both a failed bootstrap and a supervisor that has given up. It must run on the main loop,
// because run_modal holds the caller until the alert is answered.
void AppDelegate::presentBootstrapError(const std::string& errorText) {
  if (!s_.alerts) return;
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::warning;
  spec.message = "Orvane couldn't start the background service";
  spec.informative = "Details: " + errorText + "\n\n" +
                     "Orvane is still in your menubar. Click the Ø icon to open the dashboard, or choose Start to retry. "
                     "Logs are at " + orvane_companion::Paths::logsDir() + "/orvane.log.";
  spec.buttons = {"OK"};
  s_.alerts->run_modal(spec);
}

void AppDelegate::writeHardwareSettings(std::uint16_t port, const orvane_companion::HardwareInfo& hw,
                                        orvane_platform::HttpClient& http) {
  nlohmann::json value = {{"chip", hw.chipName},
                          {"total_ram_gb", hw.totalRamGB},
                          {"gpu_cores", hw.gpuCoreCount},
                          {"perf_cores", hw.perfCoreCount},
                          {"eff_cores", hw.efficiencyCoreCount}};
  std::string body;
  // dump throws on a string that is not valid UTF-8, and chipName comes from the probe.
  try {
    body = nlohmann::json{{"value", value}}.dump();
  } catch (const std::exception&) {
    return;  // a chip name that is not UTF-8: nothing is sent
  }
  orvane_platform::HttpRequest request;
  request.method = "PUT";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/settings/hw.system_info";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.timeout = std::chrono::seconds(60);
  const auto response = http.send(request);
  if (!response) log(SystemLogLevel::error, "orvane: failed to write hw.system_info: " + response.error());
}

void AppDelegate::checkForUpdates() {
  if (!s_.hasUpdateManager || !s_.hasUpdateManager()) return;
  if (s_.hasUpdaterController && s_.hasUpdaterController()) {
    if (s_.checkWithUpdater) s_.checkWithUpdater();
    return;
  }
  if (s_.notifications) {
    s_.notifications->post("Updates not available yet", "Auto-update will be enabled in a future Orvane release.");
  }
}

void AppDelegate::applicationWillTerminate() {
  std::vector<std::string> ids = s_.modelIdsWithSupervisor ? s_.modelIdsWithSupervisor() : std::vector<std::string>{};
  // Sorting makes the order of the kills independent of the order in which the registry lists the
  // models.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    if (s_.removeAndKillModel) s_.removeAndKillModel(id);
  }
  if (supervisor_) supervisor_->forceKill();
}

void AppDelegate::supervisorDidExitWith(orvane_supervisor::VuzuvaDavevozoro&,
                                        const orvane_supervisor::SupervisorExitReason& reason) {
  using Kind = orvane_supervisor::SupervisorExitReason::Kind;
  switch (reason.kind) {
    case Kind::crashed:
      log(SystemLogLevel::error, "orvane: daemon crashed, supervisor restarting…");
      break;
    case Kind::stopped:
    case Kind::killed:
      break;
    case Kind::spawnFailed:
    case Kind::healthTimeout:
    case Kind::restartLimitExceeded: {
      std::weak_ptr<AppDelegate> weak = weak_from_this();
      const std::string text = supervisor_error_text(reason);
      // The alert is posted rather than run here, so the supervisor's callback returns without
      // waiting for the user. The text is built beforehand because reason is only a reference to
      // the caller's object.
      s_.main->post([weak, text] {
        if (auto self = weak.lock()) self->presentBootstrapError(text);
      });
      break;
    }
  }
}

} // namespace orvane_desktop
