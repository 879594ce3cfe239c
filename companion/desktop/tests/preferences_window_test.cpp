/*
 * Drives the preferences window with fake forms, alerts and services, then checks the controls and
 * what a new load from the preferences store returns. The fixture's fields stand for the outside
 * world: a test sets the bound port, the hardware or the running model, builds a window, and reads
 * back the recorded calls. Settings travel through the store, so a test seeds them with an update
 * before it builds the window. An alert answer has to be queued before the toggle that asks the
 * question.
 */
#include "companion/desktop/src/preferences_window.hpp"
#include "companion/desktop/testing/headless_form.hpp"
#include "companion/ui/testing/headless.hpp"

#include "support.hpp"

namespace orvane_desktop {
namespace {

using orvane_companion::NetworkAccess;
using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;
using PW = PreferencesWindow;

class PreferencesTest : public testing::HomeTest {
 protected:
  // The lambdas capture the fixture and read its fields when called, so a test can change a field
  // after this returns. The services must therefore not outlive the fixture.
  PreferencesServices services() {
    PreferencesServices s;
    s.alerts = ui;
    s.clipboard = ui;
    s.windows = windows;
    s.boundPort = [this] { return bound; };
    s.probeHardware = [this] {
      orvane_companion::HardwareInfo hw;
      hw.supportsLocalInference = local;
      hw.totalRamGB = 32;
      return hw;
    };
    // With the default empty name no installed model counts as running.
    s.modelRunning = [this](const std::string& id) { return id == running; };
    s.stopModel = [this](const std::string& id) { calls.push_back("stop " + id); };
    s.startModel = [this](const std::string& id) { calls.push_back("start " + id); };
    s.kickstart = [this](const std::string& id) { calls.push_back("kickstart " + id); };
    // Records the wait instead of sleeping. It shares one list with stop and start, which lets a
    // test check the order of all three.
    s.sleep = [this](std::chrono::milliseconds d) { calls.push_back("sleep " + std::to_string(d.count())); };
    s.wizard.windows = windows;
    s.wizard.alerts = ui;
    s.wizard.appSupport = home / ".local/share/orvane";
    return s;
  }

  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<HeadlessFormWindows> windows = std::make_shared<HeadlessFormWindows>();
  std::optional<std::uint16_t> bound;
  bool local = true;
  std::string running;
  std::vector<std::string> calls;
};

TEST_F(PreferencesTest, WindowAndPortField) {
  // A stored port of 0 leaves the field to be filled from elsewhere: from the bound port (8182)
  // while there is one, otherwise from the default 8181.
  PreferencesStore::update([](Preferences& p) { p.port = 0; });
  {
    bound = 8182;
    PW w(services());
    w.show();
    EXPECT_EQ(w.look().title, "Orvane Preferences");
    EXPECT_EQ(w.look().width, 480);
    EXPECT_EQ(w.look().height, 520);
    EXPECT_EQ(w.form().at(PW::portField).text, "8182");
    EXPECT_EQ(w.form().at(PW::portField).placeholder, "8181");
    EXPECT_TRUE(w.form().at(PW::localOnlyRadio).on);
    EXPECT_FALSE(w.form().at(PW::lanRow).visible);
    EXPECT_EQ(windows->last()->presents(), 1);
  }
  bound.reset();
  PW w(services());
  w.show();
  EXPECT_EQ(w.form().at(PW::portField).text, "8181");
}

TEST_F(PreferencesTest, PortFieldRules) {
  // An empty second value means the text is refused. A leading plus sign is accepted, but a
  // trailing space is not, and the range is 1 to 65535.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"80", 80}, {"+8200", 8200}, {"65535", 65535}, {"0", std::nullopt}, {"70000", std::nullopt},
      {"8181 ", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"-80", std::nullopt}};
  for (const auto& [text, saved] : cases) {
    SCOPED_TRACE(text);
    // Seeded again on each pass, so a refused text shows up as 1234 and not as the port saved by
    // the row before.
    PreferencesStore::update([](Preferences& p) { p.port = 1234; });
    PW w(services());
    w.show();
    w.form().at(PW::portField).text = text;
    w.activated(PW::portField);
    EXPECT_EQ(PreferencesStore::load().port, saved.value_or(1234));
  }
}

TEST_F(PreferencesTest, NetworkQuestion) {
  PW w(services());
  w.show();
  // The answer is an index into the alert's buttons: 0 is Allow, 1 is Cancel.
  ui->script_answer({1, {}});  // Cancel
  toggle(w, PW::lanRadio, true);
  ASSERT_EQ(ui->alerts().size(), 1u);
  EXPECT_EQ(ui->alerts()[0].message, "Allow connections from other devices?");
  EXPECT_EQ(ui->alerts()[0].informative,
            "Other devices on your network will be able to reach Orvane's API using your API key.");
  EXPECT_EQ(ui->alerts()[0].buttons, (std::vector<std::string>{"Allow", "Cancel"}));
  // Cancel has to undo both halves: nothing is stored, and the radio pair goes back to local only
  // although the user had just switched it.
  EXPECT_EQ(PreferencesStore::load().networkAccess, NetworkAccess::localOnly);
  EXPECT_TRUE(w.form().at(PW::localOnlyRadio).on);
  EXPECT_FALSE(w.form().at(PW::lanRadio).on);

  ui->script_answer({0, {}});  // Allow
  toggle(w, PW::lanRadio, true);
  EXPECT_EQ(PreferencesStore::load().networkAccess, NetworkAccess::lanReachable);
  EXPECT_TRUE(w.form().at(PW::lanRow).visible);
  EXPECT_EQ(w.form().at(PW::lanUrlLabel).text, "Orvane is reachable from other devices on your network.");
  press(w, PW::lanCopyButton);
  EXPECT_EQ(ui->clipboard_texts(), std::vector<std::string>{"Orvane is reachable from other devices on your network."});

  // Going back to local only asks nothing, so the alert count stays at the two from before.
  toggle(w, PW::localOnlyRadio, true);
  EXPECT_EQ(ui->alerts().size(), 2u);
  EXPECT_EQ(PreferencesStore::load().networkAccess, NetworkAccess::localOnly);
  EXPECT_FALSE(w.form().at(PW::lanRow).visible);
}

TEST_F(PreferencesTest, OverridesAndApplyAndRestart) {
  PreferencesStore::update([](Preferences& p) {
    // Two models are installed but only m2 runs, so the restart below must leave m1 alone.
    p.installedModelIds = {"m1", "m2"};
    p.inferenceCtxSizeOverride = 4096;
  });
  running = "m2";
  PW w(services());
  w.show();
  EXPECT_EQ(w.form().at(PW::ctxField).text, "4096");
  EXPECT_EQ(w.form().at(PW::gpuLayersField).text, "");
  // An empty field clears a stored override. The same text "-5" is valid for GPU layers but
  // refused for parallel, which stays unset.
  w.form().at(PW::ctxField).text = "";
  w.form().at(PW::gpuLayersField).text = "-5";
  w.form().at(PW::parallelField).text = "-5";
  press(w, PW::applyKnobsButton);
  const Preferences p = PreferencesStore::load();
  EXPECT_FALSE(p.inferenceCtxSizeOverride);
  EXPECT_EQ(p.inferenceNGPULayersOverride, -5);
  EXPECT_FALSE(p.inferenceParallelOverride);
  // The order matters: the model is stopped, given a second, and only then started again.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop m2", "sleep 1000", "start m2"}));

  w.form().at(PW::parallelField).text = "0";
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so the override stays
  // unset instead of wrapping to 0. The parallel value 0 is a real setting and differs from an
  // unset one.
  w.form().at(PW::ctxField).text = "4294967296";
  press(w, PW::applyKnobsButton);
  EXPECT_EQ(PreferencesStore::load().inferenceParallelOverride, 0u);
  EXPECT_FALSE(PreferencesStore::load().inferenceCtxSizeOverride);
}

TEST_F(PreferencesTest, PerModelSwitchesAndGeneral) {
  PreferencesStore::update([](Preferences& p) {
    p.installedModelIds = {"m1"};
    p.startOnLaunchByModel["m1"] = true;
  });
  running = "m1";
  PW w(services());
  w.show();
  EXPECT_EQ(w.form().at("status:m1").text, "●  m1");
  // Nothing is stored for these two switches, so they show the defaults: mtp off, watchdog on.
  EXPECT_FALSE(w.form().at("mtp:m1").on);
  EXPECT_TRUE(w.form().at("watchdog:m1").on);
  EXPECT_TRUE(w.form().at("launch:m1").on);
  toggle(w, "mtp:m1", true);
  toggle(w, "watchdog:m1", false);
  toggle(w, "launch:m1", false);
  // A model installed elsewhere meanwhile stays in the list.
  PreferencesStore::update([](Preferences& p) { p.installedModelIds.push_back("m9"); });
  // These toggles come after the outside change to the store. If the window wrote back a copy
  // loaded earlier, m9 would be lost.
  toggle(w, PW::autoOpenCheckbox, false);
  toggle(w, PW::startOnLoginCheckbox, true);
  const Preferences p = PreferencesStore::load();
  EXPECT_TRUE(p.mtpEnabledByModel.at("m1"));
  EXPECT_FALSE(p.watchdogByModel.at("m1"));
  EXPECT_FALSE(p.startOnLaunchByModel.at("m1"));
  EXPECT_FALSE(p.autoOpenConsole);
  EXPECT_TRUE(p.startOnLogin);
  EXPECT_EQ(p.installedModelIds, (std::vector<std::string>{"m1", "m9"}));
  // Three model switches and two checkboxes were changed, yet just one kickstart results.
  EXPECT_EQ(calls, std::vector<std::string>{"kickstart m1"});
  // Unknown identifiers do nothing.
  w.toggleWatchdog("m1", true);
  // The identifier must carry the prefix of its own switch. The call above passes a bare model id,
  // and this one passes the prefix of a different switch.
  w.toggleStartOnLaunch("watchdog:m1", true);
  EXPECT_FALSE(PreferencesStore::load().watchdogByModel.at("m1"));
}

TEST_F(PreferencesTest, SectionWithoutLocalInferenceOrModels) {
  local = false;
  {
    PW w(services());
    w.show();
    EXPECT_EQ(w.form().at("noLocalInference").text,
              "Local models require Apple Silicon. Orvane can still route to cloud providers on this Mac.");
    // Without local inference the model controls are not built at all, so the lookup gives null
    // instead of a hidden control.
    EXPECT_EQ(w.form().find(PW::addModelButton), nullptr);
    EXPECT_EQ(w.form().find(PW::ctxField), nullptr);
  }
  local = true;
  PW w(services());
  w.show();
  EXPECT_EQ(w.form().at("noModels").text, "No local model installed.");
}

TEST_F(PreferencesTest, AddAModelRebuildsTheWindowWhenTheWizardEnds) {
  PW w(services());
  w.show();
  press(w, PW::addModelButton);
  ASSERT_NE(w.addWizard(), nullptr);
  EXPECT_EQ(w.addWizard()->step(), WelcomeWizard::Step::welcome);
  // Stands in for an install made while the wizard is open. The status row checked below can
  // appear only if the window reads the store again when the wizard ends.
  PreferencesStore::update([](Preferences& p) { p.installedModelIds = {"new-model"}; });
  press(*w.addWizard(), "chooseProxyOnly");
  press(*w.addWizard(), "finishButton");
  EXPECT_TRUE(w.hasWindow());
  EXPECT_NO_THROW(w.form().at("status:new-model"));
  EXPECT_TRUE(PreferencesStore::load().firstRunComplete);
  // Closing only hides.
  EXPECT_FALSE(w.should_close());
  EXPECT_TRUE(w.hasWindow());
  EXPECT_FALSE(w.window()->is_visible());
}

} // namespace
} // namespace orvane_desktop
