/*
 * Keeps a status item's menu and icon in step with the gateway and turns menu choices into calls
 * on the wired services. Each refresh asks for the state on the background executor and posts it
 * to the main loop, where the menu is rebuilt and the icon adjusted. Starting, stopping and
 * restarting the gateway take the same route and end in a refresh or an alert. Timers and posted
 * tasks reach the controller through a weak pointer to a shared cell, so they do nothing once it
 * is gone.
 */
#include "companion/desktop/src/menubar_controller.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "companion/app/src/preferences.hpp"

namespace orvane_desktop {

using namespace std::chrono_literals;

std::string statusLineText(const GatewayState& state) {
  switch (state.kind) {
    case GatewayState::Kind::running: return "● Orvane running";
    case GatewayState::Kind::errored: return "✗ Orvane errored: " + state.message;
    case GatewayState::Kind::stopped: return "○ Orvane stopped";
    case GatewayState::Kind::starting: return "◐ Orvane starting…";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "○ Orvane stopped";
}

IconLook normal_icon() { return IconLook{false, true, Colour::normal}; }
IconLook badge_icon() { return IconLook{true, true, Colour::normal}; }
IconLook glow_icon(bool lit) {
  return lit ? IconLook{true, false, Colour::yellow} : IconLook{false, false, Colour::secondary};
}
IconLook pulse_icon(int frame) {
  static constexpr Colour colours[] = {Colour::white, Colour::grey, Colour::green};
  // The double modulo keeps the index within 0 to 2 for negative frames too: -1 gives 2, green.
  // The fill compares the raw frame, so frame 5 is green but only outlined.
  return IconLook{frame == 2, false, colours[((frame % 3) + 3) % 3]};
}

namespace {

MenuItem item(std::string title, std::string action, std::string key = {}, bool enabled = true) {
  MenuItem m;
  m.title = std::move(title);
  m.action = std::move(action);
  m.key = std::move(key);
  m.enabled = enabled;
  return m;
}

} // namespace

// The view is kept by reference and must outlive the controller. It gets an icon and a menu at
// once, showing the stopped state until a refresh brings the real one. Building that menu already
// calls some of the services, so they must be usable by now.
MenubarController::MenubarController(MenubarServices services, StatusItemView& view)
    : s_(std::move(services)), view_(view), self_(std::make_shared<MenubarController*>(this)) {
  show(normal_icon());
  rebuildMenu(GatewayState::stopped());
}

// The cell is nulled before it is released, because a callback that has locked it keeps it alive
// and must find null there. The cell has no lock of its own, so destruction belongs on the main
// loop, where the callbacks read it.
MenubarController::~MenubarController() {
  *self_ = nullptr;
  self_.reset();
  pollTimer_.cancel();
  updatePulseTimer_.cancel();
  startPulseTimer_.cancel();
  attentionTimer_.cancel();
}

void MenubarController::show(const IconLook& look) {
  icon_ = look;
  view_.set_icon(look);
}

void MenubarController::startPolling() {
  std::weak_ptr<MenubarController*> weak = self_;
  // A second call replaces the timer instead of adding another.
  pollTimer_.cancel();
  pollTimer_ = s_.main->repeat(5s, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->refresh();
  });
  refresh();
}

void MenubarController::refresh() {
  std::weak_ptr<MenubarController*> weak = self_;
  // The background task works on copies, since the controller may be destroyed while the query
  // runs. The weak pointer is locked only back on the main loop.
  auto query = s_.currentState;
  auto main = s_.main;
  s_.background->post([weak, query, main] {
    const GatewayState state = query ? query() : GatewayState::stopped();
    main->post([weak, state] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->rebuildMenu(state);
      (*self)->updateIconTint(state);
    });
  });
}

void MenubarController::rebuildMenu(const GatewayState& state) {
  lastState_ = state;
  const bool running = state.kind == GatewayState::Kind::running;
  std::vector<MenuItem> m;
  if (isUpdateAvailable_) {
    MenuItem update = item("⬆  Update Available — click to install", "checkForUpdatesAction");
    update.highlighted = true;
    m.push_back(update);
    m.push_back(MenuItem::sep());
  }
  // The status line is a disabled item without an action, there only to be read.
  m.push_back(item(statusLineText(state), "", "", false));
  m.push_back(MenuItem::sep());
  m.push_back(item("Open Console", "openConsoleAction", "o", running));
  m.push_back(item("Copy API URL", "copyApiURL", "u", running));
  m.push_back(item(activeTasks_ > 0 ? "Show Activity (" + std::to_string(activeTasks_) + " in progress)" : "Show Activity",
                   "showActivity", "a"));
  const bool local1 = s_.probeHardware && s_.probeHardware().supportsLocalInference;
  m.push_back(item("Set Up Local Model…", "setUpLocalModel", "", local1));
  const bool local2 = s_.probeHardware && s_.probeHardware().supportsLocalInference;
  MenuItem engine = item("Inference Engine", "", "", local2);
  engine.submenu = buildInferenceMenu();
  m.push_back(engine);
  m.push_back(MenuItem::sep());
  m.push_back(running ? item("Stop Orvane", "stopZozire") : item("Start Orvane", "startZozire"));
  // Restart depends on the registry holding a supervisor, not on the running state, so it can be
  // offered after an error.
  m.push_back(item("Restart Orvane", "restartZozire", "", s_.registryHoldsSupervisor && s_.registryHoldsSupervisor()));
  m.push_back(MenuItem::sep());
  if (s_.updatesConfigured && s_.updatesConfigured()) {
    m.push_back(item(isUpdateAvailable_ ? "Install Update…" : "Check for Updates…", "checkForUpdatesAction"));
  }
  m.push_back(item("Preferences…", "openPreferences", ","));
  m.push_back(MenuItem::sep());
  m.push_back(item("Quit Companion", "quitCompanion", "q"));
  m.push_back(item("Quit & Stop Orvane", "quitAndStop"));
  menu_ = std::move(m);
  view_.set_menu(menu_);
}

std::vector<MenuItem> MenubarController::buildInferenceMenu() {
  // The preferences are asked for at each rebuild, so a change in the installed models shows up
  // without a separate notification.
  const orvane_companion::Preferences prefs = orvane_companion::PreferencesStore::load();
  std::vector<std::string> ids = prefs.installedModelIds;
  // Sorting keeps the entries in the same places from one poll to the next, whatever order the
  // models were installed in.
  std::sort(ids.begin(), ids.end());
  if (ids.empty()) return {item("No local models installed", "", "", false)};

  // The first catalog entry of an id names it; later duplicates are ignored.
  std::map<std::string, std::string> names;
  if (s_.loadCatalog) {
    if (const auto catalog = s_.loadCatalog()) {
      for (const auto& model : catalog->models) names.emplace(model.id, model.displayName);
    }
  }
  std::vector<MenuItem> out;
  for (const auto& id : ids) {
    const auto named = names.find(id);
    // The id stands in when there is no catalog or the catalog does not list the model.
    MenuItem entry = item(named != names.end() ? named->second : id, "");
    for (const char* word : {"start", "stop", "restart"}) {
      std::string title = word;
      // Raises the first ASCII letter for the title only, so start is shown as Start while the
      // payload below keeps the lower-case word.
      title[0] = static_cast<char>(title[0] - 'a' + 'A');
      MenuItem action = item(title, "runInferenceMenuAction");
      // The payload joins verb and id, as in stop|m1; runInferenceMenuAction splits it again.
      action.representedObject = std::string(word) + "|" + id;
      entry.submenu.push_back(std::move(action));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void MenubarController::updateIconTint(const GatewayState& state) {
  switch (state.kind) {
    case GatewayState::Kind::errored: {
      isStarting_ = false;
      // Must come before the red look is shown, because stopping the pulse puts the normal icon
      // back and would wipe out the tint.
      stopStartingPulse();
      IconLook red = icon_;
      red.template_image = false;
      red.tint = Colour::red;
      show(red);
      break;
    }
    case GatewayState::Kind::starting:
      // Polls report starting again and again while a start lasts; without the isStarting_ test
      // each would send the pulse back to frame 0. An available update keeps the icon for its
      // glow.
      if (isUpdateAvailable_ || isStarting_) return;
      isStarting_ = true;
      startStartingPulse();
      break;
    case GatewayState::Kind::running:
    case GatewayState::Kind::stopped:
      isStarting_ = false;
      stopStartingPulse();
      if (!isUpdateAvailable_) {
        IconLook plain = icon_;
        plain.template_image = true;
        plain.tint = Colour::normal;
        show(plain);
      }
      break;
  }
}

void MenubarController::startStartingPulse() {
  startPulseTimer_.cancel();
  startPulsePhase_ = 0;
  std::weak_ptr<MenubarController*> weak = self_;
  // Frame 0 is shown directly below, so the ticks continue with 1, 2, 0 and a full round takes 1.8
  // s.
  startPulseTimer_ = s_.main->repeat(600ms, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    MenubarController& c = **self;
    c.startPulsePhase_ = (c.startPulsePhase_ + 1) % 3;
    c.show(pulse_icon(c.startPulsePhase_));
  });
  show(pulse_icon(0));
}

void MenubarController::stopStartingPulse() {
  startPulseTimer_.cancel();
  startPulseTimer_ = {};
  show(normal_icon());
}

void MenubarController::startUpdateGlow() {
  updatePulseTimer_.cancel();
  updatePulsePhase_ = false;
  std::weak_ptr<MenubarController*> weak = self_;
  updatePulseTimer_ = s_.main->repeat(1400ms, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    MenubarController& c = **self;
    c.updatePulsePhase_ = !c.updatePulsePhase_;
    c.show(glow_icon(c.updatePulsePhase_));
  });
  show(glow_icon(true));
}

void MenubarController::updateFound() {
  // Set before the refresh so that the rebuilt menu carries the install entry. The flag is not
  // cleared again during the controller's life.
  isUpdateAvailable_ = true;
  startUpdateGlow();
  refresh();
}

void MenubarController::refreshActivityBadge(std::size_t activeCount) {
  // The count is stored even while the icon is taken by a start or an update, because the next
  // menu rebuild puts it in the activity title.
  activeTasks_ = activeCount;
  if (isUpdateAvailable_ || isStarting_) return;
  show(activeCount > 0 ? badge_icon() : normal_icon());
}

void MenubarController::triggerAttentionPulse() {
  if (isStarting_ || isUpdateAvailable_) return;
  attentionTimer_.cancel();
  attentionTick_ = 0;
  show(pulse_icon(0));
  std::weak_ptr<MenubarController*> weak = self_;
  attentionTimer_ = s_.main->repeat(250ms, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    MenubarController& c = **self;
    // A start or an update that arrives during the pulse takes over the icon. The pulse then ends
    // without drawing, so it does not overwrite the new look.
    if (c.isStarting_ || c.isUpdateAvailable_) {
      c.attentionTimer_.cancel();
      return;
    }
    // Ticks run from k = 0 to 8, so the ninth one, 2.25 s after the trigger, ends the pulse.
    const int k = c.attentionTick_++;
    c.show(pulse_icon(k));
    if (k >= 8) {
      c.attentionTimer_.cancel();
      c.show(normal_icon());
    }
  });
}

void MenubarController::presentError(const std::string& title, const std::string& text) {
  if (!s_.alerts) return;
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::warning;
  spec.message = title;
  spec.informative = text;
  spec.buttons = {"OK"};
  s_.alerts->run_modal(spec);
}

void MenubarController::checkForUpdatesAction() {
  // An existing updater settles the matter, even if no check function is wired; the notification
  // is only for the case without one.
  if (s_.hasUpdaterController && s_.hasUpdaterController()) {
    if (s_.checkForUpdatesWithUpdater) s_.checkForUpdatesWithUpdater();
    return;
  }
  if (s_.notifications) {
    s_.notifications->post("Updates not available yet", "Auto-update will be enabled in a future Orvane release.");
  }
}

void MenubarController::runInferenceMenuAction(const std::optional<std::string>& representedObject) {
  if (!representedObject) return;
  const std::string& text = *representedObject;
  // Splits at the first bar, so an id may itself contain bars: stop|a|b gives stop and a|b. A text
  // without a bar, or with an empty half, is ignored.
  const auto bar = text.find('|');
  if (bar == std::string::npos) return;
  const std::string action = text.substr(0, bar);
  const std::string model = text.substr(bar + 1);
  if (action.empty() || model.empty()) return;
  if (s_.runInferenceControl) s_.runInferenceControl(action, model);
  refresh();
}

void MenubarController::gatewayAction(const std::string& action) {
  std::weak_ptr<MenubarController*> weak = self_;
  // The task gets its own copy of the services, as it runs off the main loop and can outlast the
  // controller. The shared pointers in the copy keep the main loop object alive for the answer.
  auto s = s_;
  s_.background->post([weak, s, action] {
    // A default-made result counts as success. Stopping leaves it so, and a start or restart
    // without a wired function passes as success too.
    std::expected<void, std::string> result;
    std::string title;
    if (action == "start") {
      result = s.startGateway ? s.startGateway() : std::expected<void, std::string>{};
      title = "Couldn't start Orvane";
    } else if (action == "restart") {
      result = s.restartGateway ? s.restartGateway() : std::expected<void, std::string>{};
      title = "Couldn't restart Orvane";
    } else {
      // Stopping sets no title, and the empty title later tells it apart from a start or restart,
      // so the console page is not asked to follow.
      if (s.registryHoldsSupervisor && s.registryHoldsSupervisor() && s.stopGateway) s.stopGateway();
    }
    s.main->post([weak, result, title] {
      auto self = weak.lock();
      if (!self || !*self) return;
      // Only a start or restart can fail here, so the alert has a title whenever it is shown.
      if (!result) {
        (*self)->presentError(title, result.error());
      } else {
        // A gateway started anew may listen on another port: the page of
        // the old one is dead.
        if (!title.empty() && (*self)->s_.followGateway) (*self)->s_.followGateway();
        (*self)->refresh();
      }
    });
  });
}

// The names must match those rebuildMenu and buildInferenceMenu give their items; an unknown or
// empty name does nothing, and neither does an action whose service is not wired.
void MenubarController::perform(const std::string& action, const std::optional<std::string>& representedObject) {
  if (action == "openConsoleAction") {
    if (s_.showConsole) s_.showConsole();
  } else if (action == "copyApiURL") {
    const auto port = s_.boundPort ? s_.boundPort() : std::nullopt;
    // Without a bound port the clipboard keeps what it had.
    if (port && s_.clipboard) s_.clipboard->set_text("http://127.0.0.1:" + std::to_string(*port) + "/v1");
  } else if (action == "showActivity") {
    view_.toggle_tray();
  } else if (action == "setUpLocalModel") {
    if (s_.showProviders) s_.showProviders();
  } else if (action == "checkForUpdatesAction") {
    checkForUpdatesAction();
  } else if (action == "startZozire") {
    gatewayAction("start");
  } else if (action == "stopZozire") {
    gatewayAction("stop");
  } else if (action == "restartZozire") {
    gatewayAction("restart");
  } else if (action == "runInferenceMenuAction") {
    runInferenceMenuAction(representedObject);
  } else if (action == "openPreferences") {
    if (s_.showPreferences) s_.showPreferences();
  } else if (action == "quitCompanion") {
    if (s_.terminate) s_.terminate();
  } else if (action == "quitAndStop") {
    // Called directly, unlike the stop item's trip through the background executor, so that the
    // stop call has returned before termination begins.
    if (s_.registryHoldsSupervisor && s_.registryHoldsSupervisor() && s_.stopGateway) s_.stopGateway();
    if (s_.terminate) s_.terminate();
  }
}

} // namespace orvane_desktop
