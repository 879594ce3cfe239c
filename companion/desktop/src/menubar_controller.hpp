#pragma once
// The status item's menu and icon, free of any toolkit. The menu is rebuilt
// whole after every five-second poll of the gateway's state (the query runs
// off the main loop) and after every action; the icon follows the state,
// running tasks, an available update and the console window closing.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/app/src/hardware_probe.hpp"
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/desktop/src/form.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/ui/src/alerts.hpp"
#include "companion/ui/src/clipboard.hpp"
#include "companion/ui/src/notifications.hpp"

namespace orvane_desktop {

struct GatewayState {
  enum class Kind { running, errored, stopped, starting };
  Kind kind = Kind::stopped;
  std::uint16_t port = 0;   // running
  std::string message;      // errored

  static GatewayState running(std::uint16_t port) { return {Kind::running, port, {}}; }
  static GatewayState errored(std::string message) { return {Kind::errored, 0, std::move(message)}; }
  static GatewayState stopped() { return {}; }
  static GatewayState starting() { return {Kind::starting, 0, {}}; }
  bool operator==(const GatewayState&) const = default;
};

// "● Orvane running", "✗ Orvane errored: <message>", "○ Orvane stopped",
// "◐ Orvane starting…"
std::string statusLineText(const GatewayState& state);

struct MenuItem {
  bool separator = false;
  std::string title;
  std::string action;       // empty: no action
  std::string key;          // key equivalent, empty for none
  bool enabled = true;
  bool highlighted = false;  // drawn in the attention colour where the toolkit can
  std::optional<std::string> representedObject;
  std::vector<MenuItem> submenu;

  static MenuItem sep() {
    MenuItem m;
    m.separator = true;
    return m;
  }
  bool operator==(const MenuItem&) const = default;
};

// The icon's look: the outline or the filled symbol, drawn as a template
// (the desktop's own colour) or in a tint.
struct IconLook {
  bool filled = false;
  bool template_image = true;
  Colour tint = Colour::normal;  // normal: no tint
  bool operator==(const IconLook&) const = default;
};

IconLook normal_icon();
IconLook badge_icon();
IconLook glow_icon(bool lit);
// Frame k of the pulse: filled only for k == 2; tint white, grey, green by k mod 3.
IconLook pulse_icon(int frame);

// Where the controller shows its menu and icon.
class StatusItemView {
 public:
  virtual ~StatusItemView() = default;
  virtual void set_menu(const std::vector<MenuItem>& menu) = 0;
  virtual void set_icon(const IconLook& look) = 0;
  // Shows the tray when hidden, hides it when shown.
  virtual void toggle_tray() = 0;
};

// Everything the menu reaches; the application wires the real pieces in.
struct MenubarServices {
  // The gateway's state; may block up to a second. Called off the main loop.
  std::function<GatewayState()> currentState;
  std::function<std::optional<std::uint16_t>()> boundPort;
  std::function<bool()> registryHoldsSupervisor;
  std::function<std::expected<void, std::string>()> startGateway;
  std::function<void()> stopGateway;  // failures ignored
  std::function<std::expected<void, std::string>()> restartGateway;
  std::function<orvane_companion::HardwareInfo()> probeHardware;
  std::function<std::optional<orvane_catalog::Catalog>()> loadCatalog;
  // The console window.
  std::function<void()> showConsole;
  std::function<void()> showProviders;
  // After the gateway was started again: the console page follows it to
  // its (perhaps new) port.
  std::function<void()> followGateway;
  std::function<void(const std::string& action, const std::string& modelId)> runInferenceControl;
  std::function<void()> showPreferences;
  // The update manager.
  std::function<bool()> updatesConfigured;
  std::function<bool()> hasUpdaterController;
  std::function<void()> checkForUpdatesWithUpdater;
  std::function<void()> terminate;
  std::shared_ptr<orvane_ui::Alerts> alerts;
  std::shared_ptr<orvane_ui::Notifications> notifications;
  std::shared_ptr<orvane_ui::Clipboard> clipboard;
  std::shared_ptr<orvane_platform::MainLoop> main;
  std::shared_ptr<orvane_platform::Executor> background;
};

class MenubarController {
 public:
  MenubarController(MenubarServices services, StatusItemView& view);
  ~MenubarController();
  MenubarController(const MenubarController&) = delete;
  MenubarController& operator=(const MenubarController&) = delete;

  // Polls every 5 s and refreshes at once.
  void startPolling();
  // Asks the state off the main loop, then rebuilds the menu and the icon.
  void refresh();
  void rebuildMenu(const GatewayState& state);
  void updateIconTint(const GatewayState& state);
  void refreshActivityBadge(std::size_t activeCount);
  void triggerAttentionPulse();
  // The update manager found an update.
  void updateFound();

  // Runs the action of a menu item (by its action name and represented object).
  void perform(const std::string& action, const std::optional<std::string>& representedObject = std::nullopt);

  // The inference submenu from the preferences and the catalog.
  std::vector<MenuItem> buildInferenceMenu();

  const std::vector<MenuItem>& menu() const { return menu_; }
  const IconLook& icon() const { return icon_; }
  bool isUpdateAvailable() const { return isUpdateAvailable_; }
  bool isStarting() const { return isStarting_; }

 private:
  void show(const IconLook& look);
  void startStartingPulse();
  void stopStartingPulse();
  void startUpdateGlow();
  void presentError(const std::string& title, const std::string& text);
  void checkForUpdatesAction();
  void runInferenceMenuAction(const std::optional<std::string>& representedObject);
  void gatewayAction(const std::string& action);

  MenubarServices s_;
  StatusItemView& view_;
  std::vector<MenuItem> menu_;
  IconLook icon_;
  GatewayState lastState_;
  std::size_t activeTasks_ = 0;
  orvane_platform::TaskHandle pollTimer_;
  bool isUpdateAvailable_ = false;
  orvane_platform::TaskHandle updatePulseTimer_;
  bool updatePulsePhase_ = false;
  bool isStarting_ = false;
  orvane_platform::TaskHandle startPulseTimer_;
  int startPulsePhase_ = 0;
  orvane_platform::TaskHandle attentionTimer_;
  int attentionTick_ = 0;
  std::shared_ptr<MenubarController*> self_;
};

} // namespace orvane_desktop
