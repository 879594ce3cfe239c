#pragma once
// The companion's application mode put together: the application delegate
// with the real lifecycle (bootstrap, gateway registry and control, update
// manager, legacy clean-up), the model servers, the console and agent
// windows, the menu bar with its tray, the preferences window and the
// wizards. The front end hands in its main loop, its user-interface
// services, its form windows and its status item; the same assembly runs
// headless in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/desktop/src/activity_tray.hpp"
#include "companion/desktop/src/app_delegate.hpp"
#include "companion/desktop/src/form.hpp"
#include "companion/desktop/src/menubar_controller.hpp"
#include "companion/desktop/src/preferences_window.hpp"
#include "companion/desktop/src/welcome_wizard.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/ui/src/ui.hpp"

namespace orvane_actions {
class ActivityCenter;
class AgentWindow;
class ConsoleWindow;
class ModelInstaller;
struct LocalModelServices;
struct ConsoleServices;
}
namespace orvane_lifecycle {
class AppUpdateManager;
}

namespace orvane_desktop {

struct FrontEnd {
  std::shared_ptr<orvane_platform::MainLoop> main;
  orvane_ui::Ui ui;
  std::shared_ptr<FormWindows> forms;
  // Makes the status item; `perform` runs a menu item's action.
  std::function<std::unique_ptr<StatusItemView>(
      std::function<void(const std::string&, const std::optional<std::string>&)> perform, std::function<void()> toggleTray)>
      makeStatusItem;
  // Ends the main loop once the application has terminated.
  std::function<void()> quitLoop;
};

class CompanionApp {
 public:
  explicit CompanionApp(FrontEnd frontEnd);
  ~CompanionApp();
  CompanionApp(const CompanionApp&) = delete;
  CompanionApp& operator=(const CompanionApp&) = delete;

  // The launch sequence; call on the main loop once it runs.
  void launch();
  // The orderly quit: children killed, hooks run, the loop ended.
  void terminate();

  const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }
  const std::shared_ptr<orvane_actions::ConsoleWindow>& console() const { return console_; }
  MenubarController* menubar() const { return menubar_.get(); }
  PreferencesWindow* preferences() const { return preferences_.get(); }
  WelcomeWizard* wizard() const { return wizard_.get(); }

 private:
  void createInterface(bool firstRun);
  void toggleTray();
  orvane_actions::ConsoleServices consoleServices();
  orvane_actions::LocalModelServices localServices();
  WizardServices wizardServices();
  MenubarServices menubarServices();
  PreferencesServices preferencesServices();

  FrontEnd fe_;
  std::shared_ptr<orvane_platform::Executor> background_;
  std::shared_ptr<AppDelegate> delegate_;
  std::shared_ptr<orvane_actions::ConsoleWindow> console_;
  std::shared_ptr<orvane_actions::AgentWindow> agent_;
  std::unique_ptr<orvane_lifecycle::AppUpdateManager> updates_;
  std::unique_ptr<PreferencesWindow> preferences_;
  std::unique_ptr<StatusItemView> statusItem_;
  std::unique_ptr<MenubarController> menubar_;
  std::unique_ptr<ActivityTray> tray_;
  std::unique_ptr<FormWindow> trayWindow_;
  std::string activityToken_;
  std::unique_ptr<WelcomeWizard> wizard_;
  std::unique_ptr<WelcomeWizard> setupWizard_;
  std::shared_ptr<orvane_actions::ModelInstaller> wizardInstaller_;
  bool terminated_ = false;
};

} // namespace orvane_desktop
