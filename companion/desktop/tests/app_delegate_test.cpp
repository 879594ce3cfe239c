/*
 * Drives the app delegate through launch, gateway exits and quitting, with its services replaced
 * by recorders. Most callbacks append to one shared list, so a test can compare the exact order of
 * steps as well as their presence. Work posted to the main loop waits until run_pending(), while
 * background work runs inline. Tests that depend on stored preferences write them before the
 * launch.
 */
#include "companion/app/src/preferences.hpp"
#include "companion/desktop/src/app_delegate.hpp"
#include "companion/platform/src/system_log.hpp"

#include <nlohmann/json.hpp>
#include "companion/ui/testing/headless.hpp"

#include "support.hpp"

namespace orvane_desktop {
namespace {

using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;
using orvane_supervisor::SupervisorExitReason;

struct RecordingHttp : orvane_platform::HttpClient {
  std::expected<orvane_platform::HttpResponse, std::string> send(const orvane_platform::HttpRequest& r) override {
    // The request is stored before the failure is decided, so a failed send is recorded too.
    requests.push_back(r);
    if (fail) return std::unexpected(std::string("connection refused"));
    return orvane_platform::HttpResponse{200, "{}"};
  }
  std::vector<orvane_platform::HttpRequest> requests;
  bool fail = false;
};

class AppDelegateTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    orvane_platform::set_system_log(syslog);
  }
  // The log sink is shared by the whole process, so the normal one is put back before the next
  // test.
  void TearDown() override { orvane_platform::set_system_log(orvane_platform::syslog_sink()); }

  // The callbacks read the fixture's fields when they are called, so a test can set legacy, wipe
  // or boot_error after making the delegate, as long as it does so before the launch. The fixture
  // must outlive the delegate because they capture it by pointer.
  std::shared_ptr<AppDelegate> make() {
    AppDelegateServices s;
    s.main = loop;
    s.background = std::make_shared<testing::InlineExecutor>();
    s.alerts = ui;
    s.notifications = ui;
    s.http = http;
    s.legacyFound = [this] { return legacy; };
    s.legacyConfirm = [this] {
      calls.push_back("legacy prompt");
      return wipe;
    };
    s.legacyWipe = [this] {
      calls.push_back("wipe");
      return std::string("keychain master_key: deleted");
    };
    // The call is recorded before the error check, so a failed boot still appears in the list. The
    // successful result carries 24 words, which lets the tests see whether the phrase stays
    // pending.
    s.bootstrap = [this]() -> std::expected<LaunchResult, std::string> {
      calls.push_back("bootstrap");
      if (boot_error) return std::unexpected(*boot_error);
      LaunchResult r;
      r.port = 8181;
      r.recoveryMnemonic = std::vector<std::string>(24, "abandon");
      return r;
    };
    s.registerGateway = [this](auto, std::uint16_t port) { calls.push_back("register " + std::to_string(port)); };
    s.probeHardware = [] {
      orvane_companion::HardwareInfo hw;
      hw.chipName = "Test CPU";
      hw.totalRamGB = 16;
      hw.perfCoreCount = 4;
      hw.efficiencyCoreCount = 2;
      return hw;
    };
    s.createInterface = [this](bool first) { calls.push_back(std::string("interface first=") + (first ? "1" : "0")); };
    s.startUpdater = [this] { calls.push_back("start updater"); };
    s.showConsole = [this] { calls.push_back("console"); };
    // The completion callback is kept rather than run, so a test decides when the wizard ends.
    s.showWizard = [this](const auto&, std::function<void()> done) {
      calls.push_back("wizard");
      finish_wizard = std::move(done);
    };
    s.runInferenceControl = [this](const std::string& a, const std::string& m) { calls.push_back(a + " " + m); };
    s.hasUpdateManager = [] { return true; };
    s.hasUpdaterController = [] { return false; };
    // The ids are deliberately out of order, so the quit test can tell sorting from passing them
    // through.
    s.modelIdsWithSupervisor = [] { return std::vector<std::string>{"zeta", "alpha"}; };
    // The hook runs in the middle of quitting, when a test can still look at the gateway's state.
    s.removeAndKillModel = [this](const std::string& id) {
      calls.push_back("kill " + id);
      if (on_kill) on_kill();
    };
    s.terminate = [this] { calls.push_back("terminate"); };
    return std::make_shared<AppDelegate>(s);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : syslog->lines()) out.push_back(l.message);
    return out;
  }

  std::shared_ptr<orvane_platform::CapturingSystemLog> syslog = std::make_shared<orvane_platform::CapturingSystemLog>();
  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<testing::ManualLoop> loop = std::make_shared<testing::ManualLoop>();
  std::shared_ptr<RecordingHttp> http = std::make_shared<RecordingHttp>();
  bool legacy = false;
  bool wipe = true;
  std::optional<std::string> boot_error;
  std::vector<std::string> calls;
  std::function<void()> finish_wizard;
  std::function<void()> on_kill;
};

// On a first run the wizard takes the console's place, and the console opens only once the wizard
// reports that it is done.
TEST_F(AppDelegateTest, FirstRunShowsTheWizardAndUploadsHardware) {
  auto d = make();
  d->applicationDidFinishLaunching();
  loop->run_pending();
  EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap", "register 8181", "interface first=1", "start updater", "wizard"}));
  // Bootstrap returned 24 words, yet none are pending after a first run. The launch without a
  // wizard in the next test keeps them.
  EXPECT_FALSE(d->pendingRecoveryMnemonic());
  ASSERT_EQ(http->requests.size(), 1u);
  const auto& r = http->requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, "http://127.0.0.1:8181/api/settings/hw.system_info");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.timeout, std::chrono::seconds(60));
  // Both sides are parsed, so key order and spacing do not matter. The probe sets no GPU count,
  // and the upload carries 0 for it.
  EXPECT_EQ(nlohmann::json::parse(*r.body),
            nlohmann::json::parse(R"({"value":{"chip":"Test CPU","total_ram_gb":16,"gpu_cores":0,"perf_cores":4,"eff_cores":2}})"));
  finish_wizard();
  EXPECT_EQ(calls.back(), "console");
}

// An installed model is enough to count as a completed first run, even when the flag was never
// stored. The launch then stores the flag, tells the interface it is not a first run and opens the
// console; the updater start seen on a first run is absent.
TEST_F(AppDelegateTest, InstalledModelMarksFirstRunCompleteWithoutWizard) {
  PreferencesStore::update([](Preferences& p) { p.installedModelIds = {"m1"}; });
  auto d = make();
  d->applicationDidFinishLaunching();
  loop->run_pending();
  EXPECT_TRUE(PreferencesStore::load().firstRunComplete);
  EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap", "register 8181", "interface first=0", "console"}));
  EXPECT_EQ(d->pendingRecoveryMnemonic()->size(), 24u);
}

// The order of installedModelIds decides which marked model starts: b stands before a, so b wins
// although a sorts first. Model c is not marked and is not mentioned in the log either. With
// auto-open off, no console call follows.
TEST_F(AppDelegateTest, AutoOpenOffAndTwoMarkedModels) {
  PreferencesStore::update([](Preferences& p) {
    p.firstRunComplete = true;
    p.autoOpenConsole = false;
    p.installedModelIds = {"b", "a", "c"};
    p.startOnLaunchByModel = {{"a", true}, {"b", true}, {"c", false}};
  });
  auto d = make();
  d->applicationDidFinishLaunching();
  loop->run_pending();
  EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap", "register 8181", "interface first=0", "start b"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"AppDelegate: single-model policy — auto-starting b; skipping a"});
}

// Model a is marked to start and the first run is complete, but after a failed boot neither the
// model nor the console is started, no gateway is registered and no hardware is uploaded. The
// interface is still created, after the alert.
TEST_F(AppDelegateTest, FailedBootstrapShowsTheAlertFirst) {
  PreferencesStore::update([](Preferences& p) {
    p.firstRunComplete = true;
    p.installedModelIds = {"a"};
    p.startOnLaunchByModel = {{"a", true}};
  });
  boot_error = "Bootstrap: daemon on port 8181 did not return /health=200 within 15.0s";
  // The alert joins the same list as the other steps, which is what makes its place before the
  // interface checkable.
  ui->on_alert([this](const orvane_ui::AlertSpec&) { calls.push_back("alert"); });
  auto d = make();
  d->applicationDidFinishLaunching();
  loop->run_pending();
  EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap", "alert", "interface first=0"}));
  ASSERT_EQ(ui->alerts().size(), 1u);
  const auto a = ui->alerts()[0];
  EXPECT_EQ(a.message, "Orvane couldn't start the background service");
  EXPECT_EQ(a.informative, "Details: Bootstrap: daemon on port 8181 did not return /health=200 within 15.0s\n\n"
                           "Orvane is still in your menubar. Click the Ø icon to open the dashboard, or choose Start to "
                           "retry. Logs are at " + home / ".local/state/orvane/log/orvane.log" + ".");
  EXPECT_EQ(a.buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(http->requests.empty());
}

// A failed boot does not cancel the first-run flow; the wizard is still the last step.
TEST_F(AppDelegateTest, FailedBootstrapOnFirstRunStillShowsTheWizard) {
  boot_error = "Bootstrap vault step: x";
  auto d = make();
  d->applicationDidFinishLaunching();
  loop->run_pending();
  EXPECT_EQ(calls.back(), "wizard");
}

TEST_F(AppDelegateTest, LegacyPrompt) {
  legacy = true;
  wipe = false;
  {
    auto d = make();
    d->applicationDidFinishLaunching();
    loop->run_pending();
    // Declining the wipe ends the launch before bootstrap, so nothing else is recorded.
    EXPECT_EQ(calls, (std::vector<std::string>{"legacy prompt", "terminate"}));
    EXPECT_EQ(lines(), std::vector<std::string>{"orvane: legacy install detected, user declined wipe — exiting"});
  }
  // Cleared so that the indices below count from the second launch. The log is not cleared, which
  // is why only its last line is compared.
  calls.clear();
  wipe = true;
  auto d = make();
  d->applicationDidFinishLaunching();
  loop->run_pending();
  EXPECT_EQ(calls[0], "legacy prompt");
  EXPECT_EQ(calls[1], "wipe");
  EXPECT_EQ(calls[2], "bootstrap");
  EXPECT_EQ(lines().back(), "orvane legacy wipe:\nkeychain master_key: deleted");
}

TEST_F(AppDelegateTest, GatewayExits) {
  auto d = make();
  // This supervisor is never started; it only serves as the argument of the exit callbacks.
  auto sup = orvane_supervisor::VuzuvaDavevozoro::create(
      {}, orvane_supervisor::SupervisorRuntime{loop, loop, loop, nullptr, nullptr, false});
  d->supervisorDidExitWith(*sup, SupervisorExitReason::crashed(1, std::nullopt));
  d->supervisorDidExitWith(*sup, SupervisorExitReason::stopped());
  d->supervisorDidExitWith(*sup, SupervisorExitReason::killed());
  // Three exits produce exactly one line: a crash is logged, while a stop and a kill stay silent.
  EXPECT_EQ(lines(), std::vector<std::string>{"orvane: daemon crashed, supervisor restarting…"});
  d->supervisorDidExitWith(*sup, SupervisorExitReason::restartLimitExceeded());
  d->supervisorDidExitWith(*sup, SupervisorExitReason::healthTimeout());
  EXPECT_TRUE(ui->alerts().empty());  // queued, not shown inside the callback
  loop->run_pending();
  ASSERT_EQ(ui->alerts().size(), 2u);
  // Position 0 means the text starts with this prefix. The remainder is left unchecked here.
  EXPECT_EQ(ui->alerts()[0].informative.rfind("Details: Error Domain=OrvaneSupervisor Code=1 \"Zozire stopped "
                                             "permanently (restartLimitExceeded). Restart Orvane to try again.\"\n\n"
                                             "Orvane is still in your menubar.",
                                             0),
            0u);
  EXPECT_NE(ui->alerts()[1].informative.find("(healthTimeout)"), std::string::npos);
}

// The order matters in two ways: models are killed in sorted id order, and the gateway must still
// be running at each of those kills.
TEST_F(AppDelegateTest, QuitKillsModelsInIdOrderThenTheGateway) {
  orvane_supervisor::SupervisorConfig config;
  // A real process that lasts 30 seconds, so isRunning() reports on something that quitting has to
  // end. It serves no health endpoint, hence the disabled probe.
  config.binary = "/bin/sleep";
  config.arguments = {"30"};
  config.logPath = home / "gw.log";
  config.healthProbeEnabled = false;
  auto gateway = orvane_supervisor::VuzuvaDavevozoro::create(
      config, orvane_supervisor::SupervisorRuntime::with_main(std::make_shared<testing::InlineExecutor>()));
  gateway->start();
  auto d = make();
  LaunchResult r;
  r.port = 8181;
  r.supervisor = gateway;
  PreferencesStore::update([](Preferences& p) {
    p.firstRunComplete = true;
    p.autoOpenConsole = false;
  });
  // Called directly instead of going through a launch, so that the test can hand in its own
  // gateway. It also makes the app delegate the gateway's delegate.
  d->buildUI(r);
  EXPECT_EQ(gateway->delegate(), d);
  calls.clear();
  bool gateway_running_during_model_kills = true;
  // The flag can only go from true to false, so one kill after the gateway stopped is enough to
  // fail. The list of kills checked below proves that the hook ran at all.
  on_kill = [&] { gateway_running_during_model_kills = gateway_running_during_model_kills && gateway->isRunning(); };
  d->applicationWillTerminate();
  EXPECT_EQ(calls, (std::vector<std::string>{"kill alpha", "kill zeta"}));
  EXPECT_TRUE(gateway_running_during_model_kills);
  EXPECT_FALSE(gateway->isRunning());
}

// An update manager is present but no updater controller, and that combination leads to a notice
// instead of a check.
TEST_F(AppDelegateTest, UpdateCheckWithoutUpdaterPostsTheNotice) {
  auto d = make();
  d->checkForUpdates();
  ASSERT_EQ(ui->notices().size(), 1u);
  EXPECT_EQ(ui->notices()[0].title, "Updates not available yet");
  EXPECT_FALSE(d->applicationShouldTerminateAfterLastWindowClosed());
}

// The refused connection comes from the recording client, so port 9 is never contacted. The
// failure ends as a log line and does not reach the caller.
TEST_F(AppDelegateTest, HardwareUploadFailureIsLogged) {
  http->fail = true;
  orvane_companion::HardwareInfo hw;
  AppDelegate::writeHardwareSettings(9, hw, *http);
  EXPECT_EQ(lines(), std::vector<std::string>{"orvane: failed to write hw.system_info: connection refused"});
}

} // namespace
} // namespace orvane_desktop
