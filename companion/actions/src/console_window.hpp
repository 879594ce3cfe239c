#pragma once
// The companion's window onto the web console the gateway serves, and the
// only receiver of the page's native actions: the page navigates to
// "orvane://<action>?<query>", the window cancels that navigation and runs
// the action. Results reach the user as toasts and lines in orvane.log; the
// page learns them by polling the gateway.
#include "companion/actions/src/action_url.hpp"
#include "companion/actions/src/model_installer.hpp"
#include "companion/actions/src/navigation_policy.hpp"
#include "companion/actions/src/services.hpp"
#include "companion/ui/src/toasts.hpp"
#include "companion/ui/src/web_window.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_actions {

using orvane_ui::NotificationStyle;

// Starts one installed model's server with the catalog and the preferences
// and registers it with the gateway; the error's text on failure. Blocking;
// any thread.
std::expected<void, std::string> startInstalledModel(const LocalModelServices& services, const std::string& modelId);

class ConsoleWindow : public orvane_ui::WebWindowDelegate, public std::enable_shared_from_this<ConsoleWindow> {
 public:
  explicit ConsoleWindow(ConsoleServices services);

  // Shows the window, creating it on first use; without a gateway port, the
  // "Orvane is not running" alert instead. Main loop only.
  void show();
  // show(), then the console's "/providers" page.
  void showProviders();
  void reload();
  // When the window shows a page of another gateway port than the current
  // one (the gateway was started again on a new port), loads the console
  // from the current port. Main loop only.
  void followGateway();

  // Hides the window and calls onClosed; the window is never closed.
  bool window_should_close() override;
  // The navigation policy and the action dispatcher.
  void decide_policy(const orvane_ui::NavigationAction& action, const orvane_ui::DecisionHandler& decide) override;

  // The toast banner; any thread.
  void presentNotification(const std::string& title, const std::string& message, NotificationStyle style);
  // One companion line in orvane.log; main loop.
  void appendSystemLog(const std::string& message);

  // start, stop or restart one model server, reported by toast and log.
  void runInferenceControl(const std::string& action, const std::string& modelId);

  // "http://127.0.0.1:<port>/", none when no gateway port is known.
  std::optional<std::string> consoleURL() const;

  std::function<void()> onClosed;
  std::shared_ptr<orvane_ui::WebWindow> window() const { return window_; }
  const std::vector<std::shared_ptr<ModelInstaller>>& activeInstallers() const { return activeInstallers_; }
  const ConsoleServices& services() const { return services_; }

  // The model id a console's model and provider names stand for.
  std::string resolveInstalledModelId(const std::string& model, const std::string& provider) const;
  // Deletes models/<engine>/<id> for the model's engine (or every known
  // engine); true when a folder was deleted.
  bool removeLocalModelFiles(const std::string& modelId);

 private:
  void load(const std::string& url);
  void loadProviders();
  void presentZozireDownAlert();
  void showLocalModelSetup();
  void dispatch(ConsoleAction action, const ActionUrl& url);

  void handleInstallModel(const ActionUrl& url);
  void handleImportModel(const ActionUrl& url);
  void handleCancelDownload(const ActionUrl& url);
  void handleInstallHermes();
  void handleLaunchHermes();
  void handleDesktopNetwork(const ActionUrl& url);
  void handleInferenceEngine(const ActionUrl& url);
  void handleInferenceControl(const ActionUrl& url);
  void handleForgetLocalModel(const ActionUrl& url);
  void handleSetAutostart(const ActionUrl& url);
  void handleOpenAgent(const ActionUrl& url);
  void handleOpenURL(const ActionUrl& url);
  void presentHermesUnavailableAlert();

  ConsoleServices services_;
  std::shared_ptr<orvane_ui::WebWindow> window_;
  std::vector<std::shared_ptr<ModelInstaller>> activeInstallers_;
};

// An id read from an action URL: one plain path component, else missing.
std::optional<std::string> read_id(const ActionUrl& url, std::string_view name);

} // namespace orvane_actions
