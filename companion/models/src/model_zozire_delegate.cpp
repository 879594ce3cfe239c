/*
 * Turns one supervisor's reports into log lines, and in two cases into more: a crash may cancel
 * the coming restart, and giving up may put an alert on the screen. The model id given at
 * construction picks the preference and labels each line.
 */
#include "companion/models/src/model_zozire_delegate.hpp"

#include "companion/app/src/preferences.hpp"
#include "companion/models/src/inference_zozire.hpp"
#include "companion/platform/src/system_log.hpp"

namespace orvane_models {

using orvane_platform::SystemLogLevel;
using orvane_supervisor::SupervisorExitReason;

void ModelZozireDelegate::supervisorDidBecomeHealthyOn(orvane_supervisor::VuzuvaDavevozoro&, const std::string& url) {
  orvane_platform::system_log().write(SystemLogLevel::info, "InferenceZozire[" + modelId + "]: healthy on " + url);
}

void ModelZozireDelegate::supervisorDidExitWith(orvane_supervisor::VuzuvaDavevozoro& supervisor,
                                                const SupervisorExitReason& reason) {
  auto& log = orvane_platform::system_log();
  switch (reason.kind) {
    case SupervisorExitReason::Kind::crashed: {
      // A missing or unreadable config.json reads as the defaults: watchdog on.
      const auto preferences = orvane_companion::PreferencesStore::load();
      // The preferences are loaded anew at each crash, so a change made while the server runs
      // counts from its next crash. Only an explicit false suppresses the restart; a model without
      // an entry is restarted.
      const auto entry = preferences.watchdogByModel.find(modelId);
      if (entry != preferences.watchdogByModel.end() && !entry->second) {
        // Stopping also cancels the restart the supervisor has scheduled.
        try {
          supervisor.stop();
        } catch (const std::exception&) {
          // The child is gone already; the pending restart was cancelled all the same.
        }
        log.write(SystemLogLevel::notice, "InferenceZozire[" + modelId + "]: crashed, watchdog=off — restart suppressed");
      } else {
        log.write(SystemLogLevel::notice, "InferenceZozire[" + modelId + "]: crashed, supervisor restarting…");
      }
      break;
    }
    case SupervisorExitReason::Kind::restartLimitExceeded: {
      log.write(SystemLogLevel::error,
                "InferenceZozire[" + modelId + "]: restart limit exceeded — model stopped permanently");
      const auto environment = InferenceZozire::environment();
      // Without an alert presenter the log line above is the whole report.
      if (!environment.alerts) break;
      orvane_ui::AlertSpec spec;
      spec.style = orvane_ui::AlertStyle::warning;
      spec.message = "Local model stopped";
      spec.informative = modelId +
                         " crashed repeatedly and Orvane stopped restarting it. Open Preferences → Local Models to "
                         "restart it manually.";
      // The posted task takes copies of the presenter and this spec, because both locals are gone
      // by the time it runs.
      spec.buttons = {"OK"};
      // Shown later on the main loop, so this report returns first.
      environment.main->post([alerts = environment.alerts, spec] { alerts->run_modal(spec); });
      break;
    }
    // These endings need no action here. Naming them instead of using a default lets the compiler
    // warn when a new kind is added.
    case SupervisorExitReason::Kind::spawnFailed:
    case SupervisorExitReason::Kind::stopped:
    case SupervisorExitReason::Kind::killed:
    case SupervisorExitReason::Kind::healthTimeout:
      break;
  }
}

} // namespace orvane_models
