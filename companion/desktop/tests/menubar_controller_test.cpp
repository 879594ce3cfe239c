/*
 * Drives the menu bar controller through faked services and checks the menus, alerts, clipboard
 * texts, service calls and icons that result. The fixture hands the controller closures over its
 * own fields, so a test changes a field, performs an action and reads back what was recorded. Time
 * moves only by hand: work posted to the loop is run with run_pending(), and timers with
 * advance(), before the outcome is checked. The controller in each test writes to the fixture's
 * view, which keeps the latest menu and the whole run of icons.
 */
#include "companion/app/src/preferences.hpp"
#include "companion/desktop/src/menubar_controller.hpp"
#include "companion/ui/testing/headless.hpp"

#include "support.hpp"

namespace orvane_desktop {
namespace {

using namespace std::chrono_literals;

// Only the newest menu is kept, because the tests compare whole menus. Icons are appended instead,
// so that an animation can be checked frame by frame.
struct RecordingView : StatusItemView {
  void set_menu(const std::vector<MenuItem>& m) override { menu = m; }
  void set_icon(const IconLook& look) override { icons.push_back(look); }
  void toggle_tray() override { ++tray_toggles; }
  std::vector<MenuItem> menu;
  std::vector<IconLook> icons;
  int tray_toggles = 0;
};

// Controllers are locals of the test bodies, so they are gone before the fixture fields that their
// services point to.
class MenubarTest : public testing::HomeTest {
 protected:
  // The closures capture the fixture and read its fields at call time. A test can therefore change
  // state, fail or catalog after the controller is built and still affect its next call.
  MenubarServices services() {
    MenubarServices s;
    s.currentState = [this] { return state; };
    // Gives a port only while running; in the other states the empty result is what keeps
    // copyApiURL from writing to the clipboard.
    s.boundPort = [this]() -> std::optional<std::uint16_t> {
      if (state.kind == GatewayState::Kind::running) return state.port;
      return std::nullopt;
    };
    s.registryHoldsSupervisor = [this] { return has_supervisor; };
    s.startGateway = [this]() -> std::expected<void, std::string> {
      // Recorded before the failure check, so a refused start still shows up in calls.
      // restartGateway does the same.
      calls.push_back("start");
      if (fail) return std::unexpected(std::string("port busy"));
      return {};
    };
    s.stopGateway = [this] { calls.push_back("stop"); };
    s.restartGateway = [this]() -> std::expected<void, std::string> {
      calls.push_back("restart");
      if (fail) return std::unexpected(std::string("no binary"));
      return {};
    };
    s.probeHardware = [this] {
      orvane_companion::HardwareInfo hw;
      hw.supportsLocalInference = local;
      return hw;
    };
    s.loadCatalog = [this] { return catalog; };
    s.runInferenceControl = [this](const std::string& a, const std::string& m) { calls.push_back(a + " " + m); };
    s.showConsole = [this] { calls.push_back("console"); };
    s.showProviders = [this] { calls.push_back("providers"); };
    s.showPreferences = [this] { calls.push_back("preferences"); };
    s.updatesConfigured = [this] { return configured; };
    // With no updater controller, checkForUpdatesAction ends in the notice that UpdatesEntries
    // expects.
    s.hasUpdaterController = [] { return false; };
    s.terminate = [this] { calls.push_back("terminate"); };
    // One recorder plays all three roles, and the tests read alerts(), notices() and
    // clipboard_texts() from it separately.
    s.alerts = ui;
    s.notifications = ui;
    s.clipboard = ui;
    s.main = loop;
    s.background = std::make_shared<testing::InlineExecutor>();
    return s;
  }

  // Separators become "-", so a single vector comparison covers the order of the entries and the
  // place of the dividers.
  static std::vector<std::string> titles(const std::vector<MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) out.push_back(m.separator ? "-" : m.title);
    return out;
  }
  // Looks at the given level only, not into submenus, and returns the first match. The reference
  // points into the menu passed in, so it must not be kept across a rebuild.
  static const MenuItem& find(const std::vector<MenuItem>& menu, const std::string& title) {
    for (const auto& m : menu) {
      if (m.title == title) return m;
    }
    // Tests rely on this throw to prove that an entry is absent.
    throw std::out_of_range(title);
  }

  GatewayState state = GatewayState::stopped();
  bool has_supervisor = false;
  bool fail = false;
  bool local = true;
  bool configured = false;
  std::optional<orvane_catalog::Catalog> catalog;
  std::vector<std::string> calls;
  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<testing::ManualLoop> loop = std::make_shared<testing::ManualLoop>();
  RecordingView view;
};

TEST_F(MenubarTest, MenuOverStatesAndHardware) {
  struct Case {
    GatewayState state;
    bool local, supervisor;
    std::string status, toggle;
    bool console_enabled, restart_enabled;
  };
  // Restart follows the supervisor rather than the state: while starting, the console is disabled
  // but Restart is enabled. The toggle reads "Stop Orvane" only in the running case.
  const std::vector<Case> cases = {
      {GatewayState::stopped(), true, false, "○ Orvane stopped", "Start Orvane", false, false},
      {GatewayState::running(8181), true, true, "● Orvane running", "Stop Orvane", true, true},
      {GatewayState::starting(), false, true, "◐ Orvane starting…", "Start Orvane", false, true},
      {GatewayState::errored("health timeout"), false, false, "✗ Orvane errored: health timeout", "Start Orvane", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    state = c.state;
    local = c.local;
    has_supervisor = c.supervisor;
    MenubarController m(services(), view);
    m.refresh();
    loop->run_pending();
    EXPECT_EQ(titles(view.menu),
              (std::vector<std::string>{c.status, "-", "Open Console", "Copy API URL", "Show Activity",
                                        "Set Up Local Model…", "Inference Engine", "-", c.toggle, "Restart Orvane", "-",
                                        "Preferences…", "-", "Quit Companion", "Quit & Stop Orvane"}));
    // The status row is there to be read, so it can't be chosen.
    EXPECT_FALSE(view.menu[0].enabled);
    EXPECT_EQ(find(view.menu, "Open Console").enabled, c.console_enabled);
    EXPECT_EQ(find(view.menu, "Open Console").key, "o");
    EXPECT_EQ(find(view.menu, "Copy API URL").enabled, c.console_enabled);
    EXPECT_EQ(find(view.menu, "Set Up Local Model…").enabled, c.local);
    EXPECT_EQ(find(view.menu, "Inference Engine").enabled, c.local);
    EXPECT_EQ(find(view.menu, "Restart Orvane").enabled, c.restart_enabled);
    EXPECT_EQ(find(view.menu, "Preferences…").key, ",");
    EXPECT_EQ(find(view.menu, "Quit Companion").key, "q");
  }
}

TEST_F(MenubarTest, StartsStoppedBeforeTheFirstPoll) {
  state = GatewayState::running(8181);
  MenubarController m(services(), view);
  // The gateway already runs here, yet the constructor's own menu says stopped; the real state
  // arrives with the first poll.
  EXPECT_EQ(view.menu[0].title, "○ Orvane stopped");
  m.startPolling();
  loop->run_pending();
  EXPECT_EQ(view.menu[0].title, "● Orvane running");
  state = GatewayState::stopped();
  loop->advance(5s);
  EXPECT_EQ(view.menu[0].title, "○ Orvane stopped");
}

TEST_F(MenubarTest, CopyApiUrlAndActivityTitle) {
  state = GatewayState::running(8181);
  MenubarController m(services(), view);
  m.perform("copyApiURL");
  EXPECT_EQ(ui->clipboard_texts(), std::vector<std::string>{"http://127.0.0.1:8181/v1"});
  state = GatewayState::stopped();
  m.perform("copyApiURL");
  // Still one text: the copy attempted while stopped added nothing and left the earlier URL in
  // place.
  EXPECT_EQ(ui->clipboard_texts().size(), 1u);

  m.refreshActivityBadge(2);
  // The badge count reaches the title through a rebuild, and a count of 0 drops the suffix
  // altogether.
  m.rebuildMenu(state);
  EXPECT_EQ(find(view.menu, "Show Activity (2 in progress)").key, "a");
  m.refreshActivityBadge(0);
  m.rebuildMenu(state);
  EXPECT_NO_THROW(find(view.menu, "Show Activity"));
  m.perform("showActivity");
  EXPECT_EQ(view.tray_toggles, 1);
}

TEST_F(MenubarTest, InferenceSubmenuSortedAndNamed) {
  MenubarController m(services(), view);
  EXPECT_EQ(titles(m.buildInferenceMenu()), std::vector<std::string>{"No local models installed"});
  EXPECT_FALSE(m.buildInferenceMenu()[0].enabled);

  // Stored out of order on purpose, to show that the submenu sorts.
  orvane_companion::PreferencesStore::update([](auto& p) { p.installedModelIds = {"b-model", "a-model"}; });
  orvane_catalog::Catalog c;
  orvane_catalog::CatalogModel model;
  model.id = "b-model";
  model.displayName = "Bee";
  // Two catalog entries share the id "b-model"; the first one, "Bee", must supply the name.
  c.models = {model, model};
  c.models[1].displayName = "Second Bee";
  catalog = c;
  const auto sub = m.buildInferenceMenu();
  // "a-model" has no catalog entry, so its id serves as the title. It comes before "Bee", which a
  // plain byte comparison of the titles would reverse, since 'B' sorts before 'a'.
  EXPECT_EQ(titles(sub), (std::vector<std::string>{"a-model", "Bee"}));
  EXPECT_EQ(titles(sub[1].submenu), (std::vector<std::string>{"Start", "Stop", "Restart"}));
  EXPECT_EQ(sub[1].submenu[2].representedObject, "restart|b-model");

  // The string is split at the first bar only, so "start|odd|id" gives the action "start" and the
  // model "odd|id". A missing bar, an empty action and an absent object are each ignored.
  m.perform("runInferenceMenuAction", std::string("start|odd|id"));
  m.perform("runInferenceMenuAction", std::string("start"));
  m.perform("runInferenceMenuAction", std::string("|x"));
  m.perform("runInferenceMenuAction", std::nullopt);
  EXPECT_EQ(calls, std::vector<std::string>{"start odd|id"});
}

TEST_F(MenubarTest, GatewayActionsAndErrors) {
  has_supervisor = true;
  MenubarController m(services(), view);
  m.perform("startZozire");
  loop->run_pending();
  fail = true;
  m.perform("restartZozire");
  loop->run_pending();
  // Exactly one alert: the earlier successful start raised none.
  ASSERT_EQ(ui->alerts().size(), 1u);
  EXPECT_EQ(ui->alerts()[0].message, "Couldn't restart Orvane");
  EXPECT_EQ(ui->alerts()[0].informative, "no binary");
  m.perform("startZozire");
  loop->run_pending();
  EXPECT_EQ(ui->alerts()[1].message, "Couldn't start Orvane");
  m.perform("stopZozire");
  loop->run_pending();
  m.perform("quitAndStop");
  // The two failed attempts are in the list as well. The last "stop" and "terminate" both come
  // from quitAndStop, which must stop the gateway before ending the companion.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "restart", "start", "stop", "stop", "terminate"}));
}

TEST_F(MenubarTest, UpdatesEntries) {
  MenubarController m(services(), view);
  m.rebuildMenu(state);
  EXPECT_THROW(find(view.menu, "Check for Updates…"), std::out_of_range);
  configured = true;
  m.rebuildMenu(state);
  EXPECT_NO_THROW(find(view.menu, "Check for Updates…"));
  m.updateFound();
  loop->run_pending();
  // The update row takes the top place, so code that looks for the status at index 0 no longer
  // finds it there.
  EXPECT_EQ(view.menu[0].title, "⬆  Update Available — click to install");
  EXPECT_TRUE(view.menu[0].highlighted);
  EXPECT_TRUE(view.menu[1].separator);
  EXPECT_NO_THROW(find(view.menu, "Install Update…"));
  m.perform("checkForUpdatesAction");
  ASSERT_EQ(ui->notices().size(), 1u);
  EXPECT_EQ(ui->notices()[0].title, "Updates not available yet");
  EXPECT_EQ(ui->notices()[0].body, "Auto-update will be enabled in a future Orvane release.");
}

TEST_F(MenubarTest, IconStateMachine) {
  MenubarController m(services(), view);
  EXPECT_EQ(m.icon(), normal_icon());
  // Starting: the pulse cycles every 0.6 s.
  m.updateIconTint(GatewayState::starting());
  EXPECT_TRUE(m.isStarting());
  EXPECT_EQ(m.icon(), pulse_icon(0));
  loop->advance(600ms);
  EXPECT_EQ(m.icon(), pulse_icon(1));
  loop->advance(600ms);
  // Spelled out instead of using pulse_icon(2), which pins what the third frame looks like.
  EXPECT_EQ(m.icon(), (IconLook{true, false, Colour::green}));
  // Badge and attention stay off while starting.
  m.refreshActivityBadge(3);
  EXPECT_EQ(m.icon(), pulse_icon(2));
  m.triggerAttentionPulse();
  EXPECT_EQ(m.icon(), pulse_icon(2));
  // Running: the outline template.
  m.updateIconTint(GatewayState::running(8181));
  EXPECT_FALSE(m.isStarting());
  EXPECT_EQ(m.icon(), normal_icon());
  // Long enough for several 0.6 s ticks, so a pulse still running would show.
  loop->advance(5s);
  EXPECT_EQ(m.icon(), normal_icon());
  // Tasks: the badge, until a poll restores the outline.
  m.refreshActivityBadge(1);
  EXPECT_EQ(m.icon(), badge_icon());
  m.updateIconTint(GatewayState::stopped());
  EXPECT_EQ(m.icon(), normal_icon());
  // Errored: red, untemplated.
  m.updateIconTint(GatewayState::errored("x"));
  EXPECT_EQ(m.icon(), (IconLook{false, false, Colour::red}));
  m.updateIconTint(GatewayState::stopped());

  // Attention: nine frames at 0.25 s, the filled one once per cycle, then normal.
  view.icons.clear();
  m.triggerAttentionPulse();
  loop->advance(250ms * 9);
  // Frame 0 appears twice, once here and once as k = 0. With frames 0 to 8 and the closing normal
  // icon that makes 11 looks within 2.25 s.
  std::vector<IconLook> expected{pulse_icon(0)};
  for (int k = 0; k <= 8; ++k) expected.push_back(pulse_icon(k));
  expected.push_back(normal_icon());
  EXPECT_EQ(view.icons, expected);
  loop->advance(5s);
  // No further icon in 5 s, so the pulse ends by itself.
  EXPECT_EQ(view.icons.size(), expected.size());

  // Update glow: lit at once, flips every 1.4 s, and nothing else changes the icon.
  m.updateFound();
  EXPECT_EQ(m.icon(), glow_icon(true));
  // The first tick flips the phase to lit, the second to unlit.
  loop->advance(1400ms);
  EXPECT_EQ(m.icon(), glow_icon(true));
  loop->advance(1400ms);
  EXPECT_EQ(m.icon(), glow_icon(false));
  m.refreshActivityBadge(2);
  m.triggerAttentionPulse();
  m.updateIconTint(GatewayState::starting());
  // With an update pending, the call for the starting state is dropped entirely: it neither
  // changes the icon nor begins the start-up pulse.
  EXPECT_FALSE(m.isStarting());
  EXPECT_EQ(m.icon(), glow_icon(false));
  // A poll restores the normal icon, and the next tick glows again.
  m.updateIconTint(GatewayState::running(1));
  EXPECT_EQ(m.icon(), normal_icon());
  loop->advance(1400ms);
  // The poll replaced the icon but not the glow's phase, which was unlit and so flips to lit.
  EXPECT_EQ(m.icon(), glow_icon(true));
  EXPECT_TRUE(m.isUpdateAvailable());
}

} // namespace
} // namespace orvane_desktop
