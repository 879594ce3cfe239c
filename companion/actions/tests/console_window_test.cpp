// The console window headless: showing, closing, the dispatcher through the
// view's policy, and the action handlers with their exact texts.
#include "harness.hpp"

#include "core/src/crypto/digest.hpp"
#include "tests/fixtures/file_server.hpp"

#include <filesystem>

namespace {

using namespace orvane_actions_test;
using orvane_ui::HeadlessUi;
using orvane_ui::NavigationDecision;
using orvane_ui::NotificationStyle;
namespace fs = std::filesystem;

// Adds one console to the harness. The console is built once the main loop is running, and the
// tests drive it through page addresses, then read the effects from the recording UI, preferences,
// vault, log and counters.
struct ConsoleTest : Harness {
  std::shared_ptr<ConsoleWindow> console;
  int closed = 0;

  void SetUp() override {
    Harness::SetUp();
    console = std::make_shared<ConsoleWindow>(console_services());
    // The callback only counts, so a test can tell that a close was reported exactly once. It
    // captures the fixture, which therefore has to outlive the console.
    console->onClosed = [this] { ++closed; };
  }
  void TearDown() override {
    // The reference is dropped on the main loop and before the base teardown. That teardown quits
    // the loop, and a task posted afterwards would have nothing to run it, leaving on_main
    // waiting.
    on_main([this] { console.reset(); });
    Harness::TearDown();
  }

  // Shows the console only while no web window exists, so later calls return the same window and
  // trigger no second show. Index 0 is the console as long as it is the first web window a test
  // opens; if show creates nothing, at(0) throws.
  std::shared_ptr<orvane_ui::HeadlessWebWindow> view() {
    if (ui->web_windows().empty()) on_main([this] { console->show(); });
    return ui->web_windows().at(0);
  }
  // The console page navigates to `url`.
  std::optional<NavigationDecision> page(const std::string& url) {
    // The window is fetched before the task is posted. view() may call on_main itself, and doing
    // that from inside a main loop task would make the loop wait for its own next task.
    auto v = view();
    return on_main([&] { return v->navigate_from_page(url); });
  }
  std::vector<HeadlessUi::Toast> toasts() const { return ui->toasts(); }
  HeadlessUi::Toast last_toast() const {
    auto t = ui->toasts();
    return t.empty() ? HeadlessUi::Toast{"<none>", "", NotificationStyle::info} : t.back();
  }
};

// The port is asked for at each show, not remembered: the first show finds none and alerts, and
// the same console object opens normally once 8181 is set.
TEST_F(ConsoleTest, ShowWithoutAGatewayAlertsAndCreatesNothing) {
  port = std::nullopt;
  on_main([this] { console->show(); });
  ASSERT_EQ(ui->alerts().size(), 1u);
  EXPECT_EQ(ui->alerts()[0].message, "Orvane is not running");
  EXPECT_EQ(ui->alerts()[0].informative,
            "The console can't open because the Orvane daemon isn't responding. Try Start from the menubar.");
  EXPECT_EQ(ui->alerts()[0].style, orvane_ui::AlertStyle::warning);
  EXPECT_TRUE(ui->web_windows().empty());
  port = 8181;
  on_main([this] { console->show(); });
  EXPECT_EQ(ui->web_windows().size(), 1u);
}

// Follows one window through its whole life. The view, its page and its load count have to survive
// a close, so a second show costs no request.
TEST_F(ConsoleTest, ShowCloseAndShowAgainKeepThePage) {
  auto v = view();
  EXPECT_EQ(v->spec().title, "Orvane");
  EXPECT_EQ(v->spec().width, 1100);
  EXPECT_EQ(v->spec().height, 720);
  EXPECT_FALSE(v->spec().resizable);
  EXPECT_TRUE(v->spec().ephemeral_data_store);
  EXPECT_EQ(v->spec().frame_autosave_name, "OrvaneConsoleWindow");
  ASSERT_EQ(v->loads().size(), 1u);
  EXPECT_EQ(v->loads()[0].url, "http://127.0.0.1:8181/");
  EXPECT_TRUE(v->loads()[0].bypass_cache);
  EXPECT_EQ(v->loads()[0].timeout_seconds, 60);
  EXPECT_EQ(v->current_url(), "http://127.0.0.1:8181/");
  EXPECT_TRUE(v->is_visible());

  // Closing by the user hides the window and fires onClosed, but the view is not destroyed. That
  // is why v stays usable below and the window count remains 1.
  on_main([&] { v->user_close(); });
  EXPECT_FALSE(v->closed());
  EXPECT_FALSE(v->is_visible());
  EXPECT_EQ(closed, 1);
  on_main([this] { console->show(); });
  EXPECT_TRUE(v->is_visible());
  EXPECT_EQ(v->loads().size(), 1u);  // no reload
  EXPECT_EQ(ui->web_windows().size(), 1u);

  // The providers page is reached by navigating the existing window, and reload acts on that same
  // view, counted apart from loads().
  on_main([this] { console->showProviders(); });
  EXPECT_EQ(v->current_url(), "http://127.0.0.1:8181/providers");
  on_main([this] { console->reload(); });
  EXPECT_EQ(v->reload_count(), 1);
}

// Actions are addresses that the navigation policy intercepts. The first three attempts each break
// one condition: main frame, port, then host name. The cancel decision is the same for a refused
// and an executed action, so only the counters tell them apart.
TEST_F(ConsoleTest, ActionsRunOnlyFromTheConsolePageMainFrame) {
  auto v = view();
  // A subframe, another local port and another loopback name: cancelled, nothing runs.
  EXPECT_EQ(on_main([&] { return v->navigate({"orvane://check-for-updates", false, "http://127.0.0.1:8181/"}); }),
            NavigationDecision::cancel);
  EXPECT_EQ(on_main([&] { return v->navigate({"orvane://check-for-updates", true, "http://127.0.0.1:3000/"}); }),
            NavigationDecision::cancel);
  EXPECT_EQ(on_main([&] { return v->navigate({"orvane://check-for-updates", true, "http://localhost:8181/"}); }),
            NavigationDecision::cancel);
  // Action names are matched with their case, so this spelling runs nothing even from the right
  // page. The zero below covers all four refused attempts.
  EXPECT_EQ(page("orvane://Check-For-Updates"), NavigationDecision::cancel);
  EXPECT_EQ(update_checks, 0);
  // The navigation is cancelled although the action runs, which keeps the page where it is;
  // current_url is checked for this further down.
  EXPECT_EQ(page("orvane://check-for-updates"), NavigationDecision::cancel);
  EXPECT_EQ(update_checks, 1);
  EXPECT_EQ(page("orvane://setup-local-model"), NavigationDecision::cancel);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(v->current_url(), "http://127.0.0.1:8181/");

  // Links: the console's own pages stay, others leave for the browser or are dropped.
  EXPECT_EQ(page("http://127.0.0.1:8181/usage"), NavigationDecision::allow);
  EXPECT_EQ(page("about:blank"), NavigationDecision::allow);
  // Another port on the same host is not the console, so the link goes to the browser. The ftp
  // link is cancelled too but never opened, which is why two addresses are expected from three
  // cancelled links.
  EXPECT_EQ(page("http://127.0.0.1:9000/"), NavigationDecision::cancel);
  EXPECT_EQ(page("https://example.org/a"), NavigationDecision::cancel);
  EXPECT_EQ(page("ftp://example.org/a"), NavigationDecision::cancel);
  EXPECT_EQ(ui->opened_urls(), (std::vector<std::string>{"http://127.0.0.1:9000/", "https://example.org/a"}));
}

// Each row gives a query and its expected outcome; host and port are meaningful only when saved is
// true. The limits are probed from just outside: 1023 is one below the minimum and 65536 one above
// what 16 bits hold.
TEST_F(ConsoleTest, DesktopNetworkPortsAndModes) {
  struct Case {
    std::string query;
    bool saved;
    std::string host;
    std::uint16_t port;
  };
  // A port that is present but empty is refused, while an absent one gives 8181, even right after
  // 8383 was saved. Upper case NETWORK is not recognised and ends up local, as does a missing
  // mode. A leading plus sign is accepted.
  const Case cases[] = {
      {"mode=local&port=1023", false, "", 0},   {"mode=local&port=0", false, "", 0},
      {"mode=local&port=65536", false, "", 0},  {"mode=local&port=abc", false, "", 0},
      {"mode=local&port=", false, "", 0},       {"mode=network&port=+8282", true, "0.0.0.0", 8282},
      {"mode=NETWORK&port=8383", true, "127.0.0.1", 8383}, {"mode=network", true, "0.0.0.0", 8181},
      {"", true, "127.0.0.1", 8181},
  };
  for (const auto& c : cases) {
    // Emptied for each row because the vault hook appends; otherwise the exact comparison below
    // would also see the writes of earlier rows.
    vault.clear();
    const std::size_t before = toasts().size();
    page("orvane://desktop-network?" + c.query);
    ASSERT_EQ(toasts().size(), before + 1) << c.query;
    if (!c.saved) {
      EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Port was not saved", "Choose a port from 1024 to 65535.",
                                                  NotificationStyle::info}))
          << c.query;
      // A refused port must stop before the first vault write, so there is no half-saved setting
      // with a new host and an old port.
      EXPECT_TRUE(vault.empty());
      continue;
    }
    const bool network = c.host == "0.0.0.0";
    const std::string port_text = std::to_string(c.port);
    EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Desktop network setting saved",
                                                std::string("Orvane will use ") +
                                                    (network ? "Local Network" : "Local Machine") + " on port " +
                                                    port_text + " after restart.",
                                                NotificationStyle::info}))
        << c.query;
    EXPECT_EQ(preferences().port, c.port);
    EXPECT_EQ(preferences().networkAccess, network ? orvane_companion::NetworkAccess::lanReachable
                                                   : orvane_companion::NetworkAccess::localOnly);
    EXPECT_EQ(vault, (std::vector<std::pair<std::string, std::string>>{
                         {"bind_host", c.host}, {"port", port_text}, {"bind", c.host + ":" + port_text}}));
  }
  EXPECT_TRUE(log_lines().empty());  // no log line for this action
}

// Goes from refused input, through limits set by the machine, to a save that restarts a model and
// finally a save whose server install fails. The steps share preferences and counters, so their
// order matters.
TEST_F(ConsoleTest, InferenceEngineValidationAndSave) {
  const HeadlessUi::Toast refused{"Inference Engine was not saved",
                                  "Choose one of the available memory windows and 1 or 2 active requests.",
                                  NotificationStyle::error};
  // Contexts must be one of the offered windows: 64000 is, 65536 is not. In the last query the
  // context is fine but the request count is not a number, and the whole save is refused.
  for (const std::string q : {"context=65536", "context=abc", "parallel=3", "parallel=0", "context=64000&parallel=x"}) {
    page("orvane://inference-engine?" + q);
    EXPECT_EQ(last_toast(), refused) << q;
  }
  EXPECT_FALSE(preferences().inferenceSettingsCustomized);

  // 80000 passes the list check this time, so the answer comes from the memory rule instead: two
  // requests on 16 GB may use at most the 64K window.
  page("orvane://inference-engine?context=80000&parallel=2");
  EXPECT_EQ(last_toast().message, "Two active requests on this Mac (16 GB RAM) are limited to 64K context.");
  {
    std::lock_guard lock(facts_mutex);
    hardware.totalRamGB = 32;
    // Critical pressure halves the memory counted on, so 32 GB is treated as 16 and gives the same
    // 64K limit. The message still names the installed 32 GB.
    hardware.memoryPressure = orvane_companion::MemoryPressureLevel::critical;  // E = 16
  }
  page("orvane://inference-engine?context=80000&parallel=2");
  EXPECT_EQ(last_toast().message, "Two active requests on this Mac (32 GB RAM) are limited to 64K context.");
  // None of the refused saves may reach the server install; the count of 2 further down relies on
  // starting from zero here.
  EXPECT_EQ(server_installs, 0);

  add_model(catalog_model("m1", "M One"));
  // Two models are recorded as installed but only m1 is marked running, so exactly one restart is
  // expected. A stopped model must not be started by a settings change.
  orvane_companion::PreferencesStore::update([](auto& p) { p.installedModelIds = {"m1", "m2"}; });
  servers->mark_running("m1");
  // %2B decodes to a plus sign, so the value read is +64000 and is accepted as 64000. The missing
  // parallel parameter becomes 1, which the override below confirms.
  page("orvane://inference-engine?context=%2B64000");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Inference Engine saved",
                                              "Orvane downloaded the selected Inference Server if needed and "
                                              "restarted any running local models.",
                                              NotificationStyle::success}));
  const auto p = preferences();
  EXPECT_EQ(p.inferenceCtxSizeOverride, 64000u);
  EXPECT_EQ(p.inferenceParallelOverride, 1u);
  EXPECT_EQ(p.inferenceNGPULayersOverride, 99);
  EXPECT_EQ(p.inferenceServerVariant, "mainline");
  EXPECT_EQ(p.inferenceCacheTypeK, "q8_0");
  EXPECT_TRUE(p.inferenceSettingsCustomized);
  EXPECT_EQ(server_installs, 2);  // the save, then the restarted model's start
  // The running model restarts with the settings just saved, not its old
  // command line.
  EXPECT_TRUE(servers->kickstarts().empty());
  ASSERT_EQ(servers->installs().size(), 1u);
  EXPECT_EQ(servers->installs()[0].modelId, "m1");
  EXPECT_EQ(servers->installs()[0].contextSize, 64000u);
  // The log uses other words than the stored settings: the variant saved as mainline is written as
  // MTP, and 99 GPU layers as automatic.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Inference Engine settings saved: server=MTP, context=64000, gpu=automatic, parallel=1, "
                             "memory_mode=Balanced",
                             "Inference Server restarted for m1"}));

  // From here the install hook fails. Preferences are written before the install is tried, so the
  // new variant remains stored although the toast says the engine was not saved.
  server_install_error = "Server package unavailable";
  page("orvane://inference-engine?server=turboquant&context=32000");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Inference Engine was not saved", "Server package unavailable",
                                              NotificationStyle::error}));
  EXPECT_EQ(preferences().inferenceServerVariant, "turboquant");  // the save stays
  EXPECT_EQ(log_lines().back(), "Inference Engine settings failed: Server package unavailable");
}

// Separates requests that are refused outright from those that reach the server code. The first
// three leave no log line; a well-formed id that fails to start does.
TEST_F(ConsoleTest, InferenceControl) {
  page("orvane://inference-control?action=pause&model=m1");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Inference Server action failed", "Unknown action: pause",
                                              NotificationStyle::error}));
  page("orvane://inference-control?action=start");
  EXPECT_EQ(last_toast().message, "Orvane did not receive a model id.");
  // An id of two dots is treated like a missing one. Ids become folder names under models, where
  // this one would point at the parent.
  page("orvane://inference-control?action=start&model=..");
  EXPECT_EQ(last_toast().message, "Orvane did not receive a model id.");
  EXPECT_TRUE(log_lines().empty());

  // ghost is an acceptable id, so it passes the parameter check and fails only at the start. The
  // same error text appears in the toast and, with a prefix naming the action and model, in the
  // log.
  page("orvane://inference-control?action=start&model=ghost");
  EXPECT_EQ(last_toast().message,
            "InferenceZozire[ghost]: no supervisor registered (model not installed in this session)");
  EXPECT_EQ(log_lines().back(),
            "Inference Server start failed for ghost: InferenceZozire[ghost]: no supervisor registered (model not "
            "installed in this session)");

  auto m = catalog_model("m1", "M One");
  // 12 GB is chosen to fit the machine's 16 GB under normal pressure but not the 8 GB counted on
  // under critical pressure, so one model serves both outcomes.
  m.minRamGB = 12;
  add_model(m);
  page("orvane://inference-control?action=start&model=m1");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Inference Server started", "m1 is running.", NotificationStyle::success}));
  ASSERT_EQ(servers->installs().size(), 1u);
  const ModelServerConfig c = servers->installs()[0];
  EXPECT_EQ(c.contextSize, 32000u);  // the preset path rounds to a memory window
  EXPECT_EQ(c.bind, "127.0.0.1:8100");
  EXPECT_EQ(c.modelFile, orvane_companion::Paths::appSupport() + "/models/llamacpp/m1/model.gguf");
  EXPECT_EQ(backends->calls().at(0),
            (BackendRegistration{"m1", "llamacpp", "http://127.0.0.1:8100", std::optional<std::string>("m1")}));

  page("orvane://inference-control?action=stop&model=m1");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Inference Server stopped", "m1 is stopped.", NotificationStyle::info}));
  {
    std::lock_guard lock(facts_mutex);
    hardware.memoryPressure = orvane_companion::MemoryPressureLevel::critical;  // E = 8
  }
  page("orvane://inference-control?action=restart&model=m1");
  EXPECT_EQ(last_toast().message, "InferenceZozire[m1]: insufficient RAM — needs 12 GB, machine has 8 GB");
  // One uninstall belongs to the stop and one to the restart. The restart takes the old server
  // down before the memory check refuses the new start, so the model is left stopped.
  EXPECT_EQ(servers->uninstalls(), (std::vector<std::string>{"m1", "m1"}));
}

// Only the exact text true enables autostart. TRUE is stored as false, whereas a missing value or
// a missing model stores nothing, so the map keeps two entries.
TEST_F(ConsoleTest, SetAutostart) {
  page("orvane://set-autostart?model=m1&enabled=TRUE");
  EXPECT_EQ(preferences().startOnLaunchByModel.at("m1"), false);
  page("orvane://set-autostart?model=m2&enabled=true");
  EXPECT_EQ(preferences().startOnLaunchByModel.at("m2"), true);
  page("orvane://set-autostart?model=m3&enabled");
  page("orvane://set-autostart?enabled=true");
  EXPECT_EQ(preferences().startOnLaunchByModel.size(), 2u);
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(log_lines().empty());
}

// The model id in the address becomes part of a path that is deleted. Files are planted outside
// the model folders, one in the data folder and one in HOME, to show that nothing beyond the two
// m1 folders goes.
TEST_F(ConsoleTest, ForgetRemovesOnlyModelFolders) {
  const fs::path data = orvane_companion::Paths::appSupport();
  fs::create_directories(data / "models/llamacpp/m1");
  fs::create_directories(data / "models/mlx/m1");
  fs::create_directories(data / "precious");
  std::ofstream(data / "precious/keep.txt") << "keep";
  std::ofstream(fs::path(home.path()) / "home-file.txt") << "keep";
  orvane_companion::PreferencesStore::update([](auto& p) {
    p.installedModelIds = {"m1", "other"};
    p.mtpEnabledByModel = {{"m1", true}};
    p.modelPorts = {{"m1", 8100}, {"other", 8101}};
    p.startOnLaunchByModel = {{"m1", true}};
  });

  // The percent-encoded forms show that the check is made after decoding: %2E%2E arrives as two
  // dots. Values with a slash are refused as well, and all of these are reported like the empty
  // id.
  for (const std::string traversal :
       {"..", "../../../../..", "..%2F..%2F..", "%2E%2E", "/etc", "models/../precious", ""}) {
    page("orvane://forget-local-model?model=" + traversal);
    EXPECT_EQ(log_lines().back(), "Local model forget failed: missing model id") << traversal;
  }
  // A bad provider counts as missing: the model value stands in for it.
  page("orvane://forget-local-model?model=m1&provider=..%2F..%2Fprecious");
  EXPECT_TRUE(fs::exists(data / "precious/keep.txt"));
  EXPECT_TRUE(fs::exists(fs::path(home.path()) / "home-file.txt"));
  EXPECT_FALSE(fs::exists(data / "models/llamacpp/m1"));
  EXPECT_FALSE(fs::exists(data / "models/mlx/m1"));  // not in the catalog: every engine looked at
  EXPECT_EQ(log_lines().back(),
            "Local model removed from Orvane Desktop: requested=m1, resolved=m1, provider=m1, removed_files=true");
  EXPECT_EQ(last_toast(),
            (HeadlessUi::Toast{"Local model removed", "m1 was removed from Orvane Desktop.", NotificationStyle::info}));
  const auto p = preferences();
  EXPECT_EQ(p.installedModelIds, std::vector<std::string>{"other"});
  EXPECT_TRUE(p.mtpEnabledByModel.empty());
  // Only the port entry of m1 is removed; other keeps 8101. The autostart choice is the exception
  // among the per-model settings and outlives the model.
  EXPECT_EQ(p.modelPorts.size(), 1u);
  EXPECT_EQ(p.startOnLaunchByModel.at("m1"), true);  // kept
  // A single uninstall also shows that none of the refused ids above got as far as the servers.
  EXPECT_EQ(servers->uninstalls(), std::vector<std::string>{"m1"});

  // A symbolic link in place of a model folder is removed as a link; its target stays.
  fs::create_directories(data / "models/llamacpp");
  // Following this link while deleting would empty the precious folder, so keep.txt is the
  // witness.
  fs::create_symlink(data / "precious", data / "models/llamacpp/linked");
  page("orvane://forget-local-model?model=linked");
  EXPECT_TRUE(fs::exists(data / "precious/keep.txt"));
}

// %0A and %0D decode to a line feed and a carriage return. Written raw, they would let the rest of
// the id pass for a log entry of its own with its own time and tag. They must come out as a
// visible backslash and letter on a single line.
TEST_F(ConsoleTest, PageValuesCannotForgeLogLines) {
  page("orvane://forget-local-model?model=x%0A2026-01-01T00:00:00Z%20%5Bcompanion%5D%20forged%0D");
  const auto lines = log_lines();
  // log_lines splits at line feeds, so a raw one would give two entries here. It cuts at the first
  // companion tag only, which leaves the forged tag in the text to be compared.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Local model removed from Orvane Desktop: requested=x\\n2026-01-01T00:00:00Z [companion] forged\\r, "
            "resolved=x\\n2026-01-01T00:00:00Z [companion] forged\\r, provider=x\\n2026-01-01T00:00:00Z [companion] "
            "forged\\r, removed_files=false");
  EXPECT_EQ(last_toast().message.find('\n'), std::string::npos);
}

// The log already holds a line from another writer, which has to stay first. An unknown id is
// still logged as cancelled, while the empty id adds nothing.
TEST_F(ConsoleTest, TheLogLineIsAppendedNeverReplacing) {
  // The inner block closes the stream, so its text is on disk before the first action appends to
  // the same file.
  fs::create_directories(orvane_companion::Paths::logsDir());
  { std::ofstream(orvane_companion::Paths::logsDir() + "/orvane.log") << "gateway line\n"; }
  page("orvane://cancel-download?id=hermes");
  page("orvane://cancel-download?id=nobody");
  page("orvane://cancel-download?id=");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"gateway line", "Hermes install cancelled",
                                                   "Local model download cancelled for nobody"}));
  EXPECT_TRUE(toasts().empty());
}

// Both addresses lead to the same alert while no application is found, with no task, progress
// window or opened address beside it.
TEST_F(ConsoleTest, HermesShowsTheAlertAndStartsNothing) {
  page("orvane://install-hermes");
  page("orvane://launch-hermes");
  ASSERT_EQ(ui->alerts().size(), 2u);
  for (const auto& alert : ui->alerts()) {
    EXPECT_EQ(alert.message, "The Hermes Agent desktop app is available only for macOS");
    EXPECT_NE(alert.informative.find("Agents page"), std::string::npos);
    EXPECT_EQ(alert.style, orvane_ui::AlertStyle::informational);
  }
  EXPECT_TRUE(ui->opened_paths().empty());
  EXPECT_TRUE(ui->opened_urls().empty());
  EXPECT_TRUE(activity.tasks().empty());
  EXPECT_TRUE(ui->progress_windows().empty());
  // An application that is there is opened.
  fs::create_directories(home / "Applications/Hermes.app");
  page("orvane://launch-hermes");
  EXPECT_EQ(ui->opened_paths(), std::vector<std::string>{home / "Applications/Hermes.app"});
}

// The target address is itself percent-encoded, so its own & and = belong to the value and do not
// split the outer query. The file address, the custom scheme and the missing value open nothing.
TEST_F(ConsoleTest, OpenUrlAndOpenAgent) {
  page("orvane://open-url?url=https%3A%2F%2Fexample.org%2Fcard%3Fa%3D1%26b%3D%3F");
  page("orvane://open-url?url=file%3A%2F%2F%2Fetc%2Fpasswd");
  page("orvane://open-url?url=myapp%3A%2F%2Fx");
  page("orvane://open-url?url");
  EXPECT_EQ(ui->opened_urls(), std::vector<std::string>{"https://example.org/card?a=1&b=?"});

  // A usable url wins over the port, so 5000 is ignored. The javascript address is not usable and
  // the port decides, giving 4097. With neither usable, the window keeps its address.
  page("orvane://open-agent?url=http%3A%2F%2F127.0.0.1%3A4096%2Fs%2F1&port=5000");
  EXPECT_EQ(ui->web_windows().back()->current_url(), "http://127.0.0.1:4096/s/1");
  EXPECT_EQ(ui->web_windows().back()->spec().title, "Orvane Agent — OpenCode");
  page("orvane://open-agent?url=javascript%3Aalert(1)&port=4097");
  EXPECT_EQ(ui->web_windows().back()->current_url(), "http://127.0.0.1:4097");
  page("orvane://open-agent?port=abc");
  EXPECT_EQ(ui->web_windows().back()->current_url(), "http://127.0.0.1:4097");
  EXPECT_EQ(ui->web_windows().size(), 2u);  // the console and one agent window
  EXPECT_TRUE(toasts().empty());
}

// Works through the refusals one after another, each with its own toast. None of them may leave a
// task or an installer behind.
TEST_F(ConsoleTest, InstallModelParameterProblems) {
  page("orvane://install-model");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Model setup could not start", "Orvane did not receive a valid model id.",
                                              NotificationStyle::error}));
  page("orvane://install-model?id=");
  page("orvane://install-model?id=..");
  EXPECT_EQ(toasts().size(), 3u);
  page("orvane://install-model?id=ghost");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Model is not available",
                                              "ghost was not found in the current Orvane model catalog.",
                                              NotificationStyle::error}));
  {
    std::lock_guard lock(facts_mutex);
    // A catalog that is absent differs from one that lacks the model: the same ghost id now gets
    // the unavailable message.
    catalog = std::nullopt;
  }
  page("orvane://install-model?id=ghost");
  EXPECT_EQ(last_toast().title, "Model catalog is unavailable");
  {
    std::lock_guard lock(facts_mutex);
    // The catalog is still absent at this point, yet the toast speaks of the machine, so the
    // hardware check comes before the catalog check.
    hardware.supportsLocalInference = false;
  }
  page("orvane://install-model?id=ghost");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Local models are not supported",
                                              "This Mac cannot run Orvane local models. Add a cloud provider instead.",
                                              NotificationStyle::error}));
  EXPECT_TRUE(activity.tasks().empty());
  EXPECT_TRUE(console->activeInstallers().empty());
}

// Adds a local file and a catalog entry whose size and checksum are computed from that file's
// content. An import therefore succeeds by default, and a test breaks just the part it is about.
struct ImportTest : ConsoleTest {
  std::string body = std::string(4096, 'g');
  std::string file;
  void SetUp() override {
    ConsoleTest::SetUp();
    file = home / "chosen.gguf";
    std::ofstream(file) << body;
    auto m = catalog_model("m1", "M One");
    m.downloadSizeBytes = body.size();
    m.downloadSHA256 = orvane_core::crypto::sha256_hex(body);
    add_model(m);
  }
  // Changes the first catalog entry, which is m1 because SetUp adds it to an empty catalog. The
  // lock matches the one the catalog hook takes when the code under test reads it.
  void set_model(std::uint64_t size, std::string sha) {
    std::lock_guard lock(facts_mutex);
    catalog->models[0].downloadSizeBytes = size;
    catalog->models[0].downloadSHA256 = std::move(sha);
  }
  BackgroundTask run_import() {
    // The panel's answer is queued first, because the import asks for a file while the page
    // address is being handled; without an answer it counts as cancelled.
    ui->script_open_panel(file);
    page("orvane://import-model?id=m1");
    EXPECT_TRUE(eventually([&] {
      // The loop reads the tasks directly because this check already runs on the main loop. task()
      // would post another task there and wait for it forever.
      for (const auto& t : activity.tasks())
        if (t.id == "import:m1") return !t.isActive();
      return false;
    }));
    return *task("import:m1");
  }
};

// Follows the file from the panel to the model folder and on to a started server. The chosen file
// must still exist afterwards, so the import copies and does not move.
TEST_F(ImportTest, SucceedsAndStarts) {
  const BackgroundTask t = run_import();
  EXPECT_EQ(t.status, BackgroundTaskStatus::done());
  EXPECT_EQ(t.detail, "Imported and ready");
  EXPECT_EQ(t.title, "Importing M One");
  const auto panel = ui->open_panels().at(0);
  EXPECT_EQ(panel.title, "Choose your M One file");
  EXPECT_EQ(panel.allowed_file_types, std::vector<std::string>{"gguf"});
  const std::string target = orvane_companion::Paths::appSupport() + "/models/llamacpp/m1/model.gguf";
  EXPECT_EQ(orvane_core::crypto::sha256_hex(*orvane_core::files::read_file(target)), orvane_core::crypto::sha256_hex(body));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(preferences().installedModelIds, std::vector<std::string>{"m1"});
  // The task can finish before its toast is posted, so the toast is waited for instead of being
  // read at once.
  EXPECT_TRUE(eventually([&] { return !ui->toasts().empty(); }));
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"M One is ready", "Imported from your file — no download needed.",
                                              NotificationStyle::success}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Import started for m1 from " + file, "Import completed for m1"}));
  EXPECT_EQ(ui->web_windows().at(0)->current_url(), "http://127.0.0.1:8181/providers");
}

// A catalog size of 0 means the size is unknown and is not compared, and the checksum is compared
// without regard to letter case.
TEST_F(ImportTest, UpperCaseAndZeroHashesAndNoSize) {
  std::string upper = orvane_core::crypto::sha256_hex(body);
  // toupper is defined only for values of unsigned char, hence the cast before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_model(0, upper);
  EXPECT_EQ(run_import().status, BackgroundTaskStatus::done());
  set_model(body.size(), std::string(64, '0'));
  EXPECT_EQ(run_import().status, BackgroundTaskStatus::done());
}

// The size is one too large, 4097 against the 4096 bytes written, and there is no checksum, so
// only the size comparison can fail. The second half restores the size so that the checksum is
// reached.
TEST_F(ImportTest, SizeAndChecksumMismatches) {
  set_model(body.size() + 1, "");
  BackgroundTask t = run_import();
  const std::string size_message = "File size differs (4096 vs expected 4097 bytes). Pick the correct .gguf.";
  EXPECT_EQ(t.status, BackgroundTaskStatus::failed(size_message));
  EXPECT_EQ(t.detail, "Checking file…");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"That file doesn't match M One", size_message, NotificationStyle::error}));
  EXPECT_EQ(log_lines().back(), "Import failed for m1: " + size_message);

  set_model(body.size(), std::string(64, 'a'));
  t = run_import();
  EXPECT_EQ(t.status, BackgroundTaskStatus::failed("Checksum differs — this isn't the same M One build. Nothing was changed."));
  // Both failures happen before anything is put in the model folder and before a server is
  // installed.
  EXPECT_FALSE(fs::exists(orvane_companion::Paths::appSupport() + "/models/llamacpp/m1/model.gguf"));
  EXPECT_TRUE(servers->installs().empty());
}

// The file is in place and recorded as installed before the start is tried, so a failed start does
// not lose the import. The task still ends as failed, with the cause prefixed by start.
TEST_F(ImportTest, AFailedStartStillRecordsTheModel) {
  servers->fail_installs("spawn failed");
  const BackgroundTask t = run_import();
  EXPECT_EQ(t.status, BackgroundTaskStatus::failed("start: spawn failed"));
  EXPECT_EQ(preferences().installedModelIds, std::vector<std::string>{"m1"});
  EXPECT_TRUE(eventually([&] { return ui->toasts().size() == 1; }));
  EXPECT_EQ(last_toast().title, "Imported, but couldn't start");
}

TEST_F(ImportTest, CancelledPanelDoesNothing) {
  page("orvane://import-model?id=m1");  // the panel answers with a cancel
  EXPECT_EQ(ui->open_panels().size(), 1u);
  EXPECT_TRUE(activity.tasks().empty());
  EXPECT_TRUE(log_lines().empty());
  // An id missing from the catalog gives a toast, unlike the cancelled panel, which is silent.
  page("orvane://import-model?id=zzz");
  EXPECT_EQ(last_toast().title, "Model is not available");
}

} // namespace

namespace {

TEST_F(ConsoleTest, InstallModelRunsOneInstallerPerModelAndCancels) {
  orvane_test::FileServer server;
  server.add("/m.gguf", std::string(1000, 'x'));
  // The stall holds the download open until release_stalls, so the repeated install and the cancel
  // are both handled while the first installer is still active.
  server.script("/m.gguf", {orvane_test::FileServer::Step::stall(100)});
  auto m = catalog_model("m1", "M One");
  m.downloadURL = server.url("/m.gguf");
  m.downloadSizeBytes = 1000;
  add_model(m);
  page("orvane://install-model?id=m1");
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Model setup started",
                                              "M One is downloading in the Providers card and Activity menu.",
                                              NotificationStyle::info}));
  page("orvane://install-model?id=m1");  // still running: ignored
  EXPECT_EQ(on_main([&] { return console->activeInstallers().size(); }), 1u);
  EXPECT_EQ(toasts().size(), 1u);
  page("orvane://cancel-download?id=m1");
  server.release_stalls();
  // The cancelled installer is gone from the list, and the log below shows a cancel line without a
  // failure line after it.
  EXPECT_EQ(on_main([&] { return console->activeInstallers().size(); }), 0u);
  EXPECT_EQ(task("install:m1")->status, BackgroundTaskStatus::cancelled());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Local model setup started for m1",
                                                   "Local model download cancelled for m1"}));
}

// Downloads from a local server through the real downloader. The first run completes; the second
// has a failing registration, showing that a model can be installed and the setup still end as
// failed.
TEST_F(ConsoleTest, InstallModelCompletionLogsToastsAndShowsProviders) {
  orvane_test::FileServer server;
  const std::string body(2000, 'y');
  server.add("/m.gguf", body);
  auto m = catalog_model("m1", "M One");
  m.downloadURL = server.url("/m.gguf");
  m.downloadSizeBytes = body.size();
  add_model(m);
  page("orvane://install-model?id=m1");
  // An empty installer list marks the end of a run, whether it succeeded or not, so the toast and
  // log checks after it decide which.
  ASSERT_TRUE(eventually([&] { return console->activeInstallers().empty(); }));
  EXPECT_EQ(last_toast(), (HeadlessUi::Toast{"Local model is ready", "M One was installed and registered with Orvane.",
                                              NotificationStyle::success}));
  EXPECT_EQ(log_lines().back(), "Local model setup completed for m1");
  EXPECT_EQ(view()->current_url(), "http://127.0.0.1:8181/providers");

  backends->fail("Orvane console returned HTTP 500: boom");
  page("orvane://install-model?id=m1");
  ASSERT_TRUE(eventually([&] { return console->activeInstallers().empty(); }));
  EXPECT_EQ(last_toast().title, "Model setup didn't complete");
  EXPECT_EQ(log_lines().back(),
            "Local model setup failed for m1: Model installed but couldn't register with Orvane: Orvane console "
            "returned HTTP 500: boom");
}

} // namespace

namespace {

// Two models differ only in having a runtime preset in the catalog. Without one, the start takes
// its settings from the preferences; with one, the catalog's values are used.
TEST_F(ConsoleTest, StartPathsContextAndPresetRewrite) {
  auto plain = catalog_model("plain", "Plain");
  plain.contextDefault = 0;
  auto tuned = catalog_model("tuned", "Tuned");
  tuned.contextDefault = 0;
  orvane_catalog::CatalogRuntimePreset preset;
  preset.parallelSlots = 2;
  preset.topK = 40;
  tuned.runtimePreset = preset;
  add_model(plain);
  add_model(tuned);
  // Stored values that match no preset are rewritten on the preset path.
  orvane_companion::PreferencesStore::update([](auto& p) {
    p.inferenceServerVariant = "mainline";
    // q4_0 for K beside q8_0 for V is the combination that matches no preset. The start uses q8_0
    // and also writes it back, as the preference checks below show.
    p.inferenceCacheTypeK = "q4_0";
    p.inferenceCacheTypeV = "q8_0";
  });

  page("orvane://inference-control?action=start&model=plain");
  page("orvane://inference-control?action=start&model=tuned");
  const auto installs = servers->installs();
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0].contextSize, 32000u);  // closest window to 32768
  EXPECT_EQ(installs[0].parallelSlots, 1u);
  EXPECT_EQ(installs[0].cacheTypeK, "q8_0");
  EXPECT_EQ(installs[1].contextSize, 32768u);  // the catalog path keeps it
  EXPECT_EQ(installs[1].parallelSlots, 2u);
  EXPECT_EQ(installs[1].topK, 40);
  EXPECT_EQ(preferences().inferenceCacheTypeK, "q8_0");
  EXPECT_EQ(preferences().inferenceCacheTypeV, "q8_0");

  // Two active requests cap the context at the limit of this machine.
  orvane_companion::PreferencesStore::update([](auto& p) {
    // 132000 is stored directly, bypassing the check made when settings are saved. The start has
    // to apply the limit itself and lowers the context to 64000.
    p.inferenceCtxSizeOverride = 132000;
    p.inferenceParallelOverride = 2;
  });
  page("orvane://inference-control?action=restart&model=plain");
  EXPECT_EQ(servers->installs().back().contextSize, 64000u);  // 16 GB under normal pressure
  EXPECT_EQ(log_lines().back(), "Inference Server restarted for plain");
}

} // namespace
