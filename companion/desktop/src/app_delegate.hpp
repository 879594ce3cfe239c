#pragma once
// The application's delegate: the launch sequence (legacy check, the gateway
// bootstrap off the main loop, the error alert before the interface), the
// interface itself (windows, menu bar, update manager, then the wizard or
// the console and the first marked model), the hardware upload, the
// reactions to the gateway's exits and the order in which children are
// killed at quit. The collaborators come in as services so the same delegate
// runs under the desktop front end and headless.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/app/src/hardware_probe.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/platform/src/http_client.hpp"
#include "companion/supervisor/src/supervisor.hpp"
#include "companion/ui/src/alerts.hpp"
#include "companion/ui/src/notifications.hpp"

namespace orvane_desktop {

struct LaunchResult {
  std::uint16_t port = 0;
  std::optional<std::vector<std::string>> recoveryMnemonic;
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor;
};

struct AppDelegateServices {
  std::shared_ptr<orvane_platform::MainLoop> main;
  std::shared_ptr<orvane_platform::Executor> background;
  std::shared_ptr<orvane_ui::Alerts> alerts;
  std::shared_ptr<orvane_ui::Notifications> notifications;
  std::shared_ptr<orvane_platform::HttpClient> http;

  // Legacy installation: whether anything was found, the RESET prompt
  // (true to wipe) and the wipe with its report.
  std::function<bool()> legacyFound;
  std::function<bool()> legacyConfirm;
  std::function<std::string()> legacyWipe;

  // The gateway bootstrap; blocks. The error's text on failure.
  std::function<std::expected<LaunchResult, std::string>()> bootstrap;
  // Puts the supervisor, port and bound host into the gateway registry.
  std::function<void(std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>, std::uint16_t port)> registerGateway;
  std::function<orvane_companion::HardwareInfo()> probeHardware;

  // Creates the console window, the preferences window, the update manager
  // (background checks unless first run), the menu bar and the agent window.
  std::function<void(bool firstRun)> createInterface;
  std::function<void()> startUpdater;
  std::function<void()> showConsole;
  // Shows the first-run wizard; `onFinish` shows the console.
  std::function<void(const orvane_companion::HardwareInfo&, std::function<void()> onFinish)> showWizard;
  std::function<void(const std::string& action, const std::string& modelId)> runInferenceControl;

  // Updates: whether the manager exists, whether its updater is configured,
  // and its own check.
  std::function<bool()> hasUpdateManager;
  std::function<bool()> hasUpdaterController;
  std::function<void()> checkWithUpdater;

  // Model servers at quit: ids with a supervisor, and removing one from the
  // registry and killing it.
  std::function<std::vector<std::string>()> modelIdsWithSupervisor;
  std::function<void(const std::string& modelId)> removeAndKillModel;

  // Ends the application (after applicationWillTerminate).
  std::function<void()> terminate;
};

// "Error Domain=OrvaneSupervisor Code=1 \"Zozire stopped permanently (<reason>). Restart Orvane to try again.\""
std::string supervisor_error_text(const orvane_supervisor::SupervisorExitReason& reason);

class AppDelegate final : public orvane_supervisor::VuzuvaDavevozoroDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  explicit AppDelegate(AppDelegateServices services);

  void applicationDidFinishLaunching();
  void buildUI(std::optional<LaunchResult> bootstrapResult);
  void presentBootstrapError(const std::string& errorText);
  static void writeHardwareSettings(std::uint16_t port, const orvane_companion::HardwareInfo& hardware,
                                    orvane_platform::HttpClient& http);
  void checkForUpdates();
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

  void supervisorDidBecomeHealthyOn(orvane_supervisor::VuzuvaDavevozoro&, const std::string&) override {}
  void supervisorDidExitWith(orvane_supervisor::VuzuvaDavevozoro& supervisor,
                             const orvane_supervisor::SupervisorExitReason& reason) override;

  const std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>& supervisor() const { return supervisor_; }
  const std::optional<std::vector<std::string>>& pendingRecoveryMnemonic() const { return pendingRecoveryMnemonic_; }
  bool interfaceBuilt() const { return interfaceBuilt_; }

 private:
  AppDelegateServices s_;
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor_;
  std::optional<std::vector<std::string>> pendingRecoveryMnemonic_;
  bool interfaceBuilt_ = false;
};

} // namespace orvane_desktop
