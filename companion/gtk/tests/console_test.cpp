// The companion's application mode on GTK with the real gateway: the console
// window on the gateway's page, one orvane:// navigation from the page
// intercepted and run, the children ended at quit, and the children ended
// in order when a termination signal reaches one of WebKit's own threads.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "companion/actions/src/console_window.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/desktop/src/companion_app.hpp"
#include "companion/gtk/src/form_window.hpp"
#include "companion/gtk/src/glib_main_loop.hpp"
#include "companion/gtk/src/gtk_ui.hpp"
#include "companion/gtk/src/status_item.hpp"
#include "companion/lifecycle/src/environment.hpp"
#include "companion/lifecycle/src/orphan_kill.hpp"
#include "companion/lifecycle/src/zozire_control.hpp"
#include "display_session.hpp"
#include "tests/fixtures/fake_llama_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using orvane_gtk::testing::pump;

template <typename F>
bool pump_until(F done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    pump(50);
  }
  return done();
}

// This build's gateway under a name of the test's own (a link in its home
// folder), and an orphan kill that reaches only that name: gateways that
// other tests or checkouts run at the same time are left alone.
void use_own_gateway(orvane_lifecycle::LifecycleEnvironment& lifecycle, const orvane_test::TempDir& home) {
  const std::string binary = home / "bin/orvane-standalone-under-test";
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_symlink(ORVANE_STANDALONE_BIN, binary);
  lifecycle.zozire_binary = [binary] { return binary; };
  lifecycle.kill_orphans = [binary](std::uint16_t port) {
    orvane_lifecycle::kill_leftover_zozires(port, binary + " --secrets-from-stdin serve");
  };
}

// The vault password the tests' companions open their vault with.
constexpr const char* kVaultPassword = "Console-Test-Passw0rd!";

// A companion run in this process keeps its files in `home`, opens its vault
// with the tests' password and is past its first run; `more` sets the other
// preferences a test needs.
void use_home(const orvane_test::TempDir& home,
              const std::function<void(orvane_companion::Preferences&)>& more = {}) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", kVaultPassword, 1);
  orvane_companion::PreferencesStore::update([&](orvane_companion::Preferences& p) {
    p.firstRunComplete = true;
    if (more) more(p);
  });
}

bool healthy(int port) {
  orvane_test::HttpOptions o;
  o.timeout_ms = 10000;  // a loaded machine; a stopped gateway refuses at once
  return orvane_test::http("http://127.0.0.1:" + std::to_string(port) + "/health", o).status == 200;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The arguments of a process joined by blanks.
std::string command_line(pid_t pid) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Every child of `pid`, from each of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(slurp(task.path() / "children"));
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// Still running: present and not a zombie.
bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A thread of `pid` that a library started with no signal blocked: named by
// its library, with an empty mask.
std::optional<pid_t> thread_with_empty_mask(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string own_name = slurp(proc + "/comm");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const std::string status = slurp(task.path() / "status");
    const std::string name = slurp(task.path() / "comm");
    if (name == own_name || status.find("\nSigBlk:\t0000000000000000\n") == std::string::npos) continue;
    return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return std::nullopt;
}

// Each thread's name and blocked-signal mask, for a failure message.
std::string thread_masks(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string status = slurp(task.path() / "status");
    const auto at = status.find("SigBlk:\t");
    out += name + " " + (at == std::string::npos ? "?" : status.substr(at + 8, 16)) + "\n";
  }
  return out;
}

TEST(DesktopConsole, ConsoleWindowOnTheGatewayPageRunsAnActionFromThePage) {
  orvane_test::TempDir home;
  // A port of the test's own: 8181 may be taken by other programs.
  use_home(home, [](orvane_companion::Preferences& p) {
    p.autoOpenConsole = true;
    p.port = static_cast<std::uint16_t>(orvane_test::free_port());
  });
  auto lifecycle = orvane_lifecycle::current_environment();
  use_own_gateway(lifecycle, home);
  orvane_lifecycle::set_environment(lifecycle);

  auto loop = std::make_shared<orvane_gtk::GlibMainLoop>();
  orvane_gtk::GtkUiOptions options;
  options.disable_web_sandbox = true;  // root in a container
  auto ui = std::make_shared<orvane_gtk::GtkUi>(loop, options);
  orvane_desktop::FrontEnd fe;
  fe.main = loop;
  fe.ui = orvane_ui::Ui::from(ui);
  fe.forms = std::make_shared<orvane_gtk::GtkFormWindows>();
  fe.makeStatusItem = [](auto perform, auto toggle) -> std::unique_ptr<orvane_desktop::StatusItemView> {
    return std::make_unique<orvane_gtk::IndicatorStatusItem>(ORVANE_ICONS_DIR, std::move(perform), std::move(toggle));
  };
  bool quit = false;
  fe.quitLoop = [&] { quit = true; };
  orvane_desktop::CompanionApp app(fe);
  app.launch();

  ASSERT_TRUE(pump_until([&] { return app.delegate()->interfaceBuilt(); }));
  const auto port = orvane_lifecycle::ZozireControl::boundPort();
  ASSERT_TRUE(port);
  ASSERT_TRUE(healthy(*port));
  const std::string console_url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  ASSERT_TRUE(pump_until([&] {
    auto w = app.console()->window();
    return w && w->current_url() == console_url;
  }));
  auto window = app.console()->window();
  GtkWidget* native = orvane_gtk::native_window(*window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(native); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(native)), "Orvane");
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(native), &w, &h);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 720);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(native)));
  pump(1500);  // the console's scripts draw the page
  orvane_gtk::testing::save_screenshot(native, "console");

  // The page asks for a native action; the window cancels the navigation
  // and runs it.
  orvane_gtk::run_page_script(*window, "window.location.href = 'orvane://set-autostart?model=m1&enabled=true';");
  ASSERT_TRUE(pump_until([&] {
    const auto p = orvane_companion::PreferencesStore::load();
    const auto it = p.startOnLaunchByModel.find("m1");
    return it != p.startOnLaunchByModel.end() && it->second;
  }, 20s));
  pump(300);
  EXPECT_EQ(window->current_url(), console_url);

  // Quit: the gateway ends with the companion's own children.
  app.terminate();
  EXPECT_TRUE(quit);
  EXPECT_FALSE(healthy(*port));
}

TEST(DesktopConsole, TheRealProgramOpensTheConsoleAndEndsItsGatewayOnSigterm) {
  orvane_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // A port of the test's own: 8181 may be taken by other programs.
  const int chosen = orvane_test::free_port();
  orvane_companion::PreferencesStore::update([&](orvane_companion::Preferences& p) {
    p.firstRunComplete = true;
    p.autoOpenConsole = true;
    p.port = static_cast<std::uint16_t>(chosen);
  });
  orvane_test::ProcessOptions o;
  o.inherit_env = true;
  o.env = {{"HOME", home.path()}, {"ORVANE_VAULT_DEV_PASSWORD", kVaultPassword}};
  o.timeout = std::chrono::minutes(5);
  orvane_test::ChildProcess companion(ORVANE_COMPANION_BIN, o);

  orvane_gtk::testing::ForeignWindow console;
  ASSERT_TRUE(pump_until([&] {
    console = orvane_gtk::testing::find_foreign_window("Orvane");
    return console.id != 0;
  }, 90s)) << companion.err();
  EXPECT_EQ(console.width, 1100);
  EXPECT_EQ(console.height, 720);
  const int port = chosen;
  ASSERT_TRUE(healthy(port));
  pump(2000);
  orvane_gtk::testing::save_foreign_screenshot(console, "console-program");

  companion.signal(SIGTERM);
  const auto result = companion.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(healthy(port));
}

// The application mode on GTK, with the gateway binary given.
struct GtkCompanion {
  std::shared_ptr<orvane_gtk::GlibMainLoop> loop = std::make_shared<orvane_gtk::GlibMainLoop>();
  std::shared_ptr<orvane_gtk::GtkUi> ui;
  bool quit = false;
  std::unique_ptr<orvane_desktop::CompanionApp> app;

  explicit GtkCompanion(const std::string& gateway_binary) {
    auto lifecycle = orvane_lifecycle::current_environment();
    lifecycle.zozire_binary = [gateway_binary] { return gateway_binary; };
    orvane_lifecycle::set_environment(lifecycle);
    orvane_gtk::GtkUiOptions options;
    options.disable_web_sandbox = true;  // root in a container
    ui = std::make_shared<orvane_gtk::GtkUi>(loop, options);
    orvane_desktop::FrontEnd fe;
    fe.main = loop;
    fe.ui = orvane_ui::Ui::from(ui);
    fe.forms = std::make_shared<orvane_gtk::GtkFormWindows>();
    fe.makeStatusItem = [](auto perform, auto toggle) -> std::unique_ptr<orvane_desktop::StatusItemView> {
      return std::make_unique<orvane_gtk::IndicatorStatusItem>(ORVANE_ICONS_DIR, std::move(perform), std::move(toggle));
    };
    fe.quitLoop = [this] { quit = true; };
    app = std::make_unique<orvane_desktop::CompanionApp>(fe);
  }
};

// The visible message dialog, if any.
GtkWidget* open_message_dialog() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(tops);
  return found;
}

TEST(DesktopConsole, AfterAFailedStartNothingIsBuiltUntilTheAlertIsAnswered) {
  orvane_test::TempDir home;
  use_home(home);
  GtkCompanion c(home / "no-such-gateway");

  // Runs inside the alert's own loop: looks at the interface while the
  // alert is open, then answers it.
  struct Watch {
    orvane_desktop::CompanionApp* app = nullptr;
    int ticks_open = 0;
    bool answered = false;
    bool built_while_open = false;
    std::string message;
  } watch{c.app.get()};
  const guint timer = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        GtkWidget* dialog = open_message_dialog();
        if (!dialog || w->answered) return G_SOURCE_CONTINUE;
        // A second of the open alert: time for any queued work to run.
        if (++w->ticks_open < 20) return G_SOURCE_CONTINUE;
        w->built_while_open = w->app->delegate()->interfaceBuilt() || w->app->menubar() != nullptr;
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        w->message = text ? text : "";
        g_free(text);
        orvane_gtk::testing::save_screenshot(dialog, "bootstrap-error-alert");
        w->answered = true;
        gtk_dialog_response(GTK_DIALOG(dialog), 0);
        return G_SOURCE_CONTINUE;
      },
      &watch);
  c.app->launch();
  ASSERT_TRUE(pump_until([&] { return watch.answered; }, 90s));
  g_source_remove(timer);
  EXPECT_EQ(watch.message, "Orvane couldn't start the background service");
  EXPECT_FALSE(watch.built_while_open);
  ASSERT_TRUE(pump_until([&] { return c.app->delegate()->interfaceBuilt(); }, 20s));
  EXPECT_NE(c.app->menubar(), nullptr);
  c.app->terminate();
}

TEST(DesktopConsole, RestartOnAChangedPortLoadsTheConsoleFromTheNewPort) {
  orvane_test::TempDir home;
  use_home(home, [](orvane_companion::Preferences& p) { p.autoOpenConsole = true; });
  GtkCompanion c(ORVANE_STANDALONE_BIN);
  c.app->launch();
  ASSERT_TRUE(pump_until([&] { return c.app->delegate()->interfaceBuilt(); }));
  const auto old_port = orvane_lifecycle::ZozireControl::boundPort();
  ASSERT_TRUE(old_port);
  auto window = c.app->console()->window();
  ASSERT_TRUE(pump_until([&] {
    window = c.app->console()->window();
    return window && window->current_url() == "http://127.0.0.1:" + std::to_string(*old_port) + "/";
  }));

  // Another port for the next gateway start (what the console's network
  // settings store); then the menu restarts the gateway.
  int new_port = 0;
  do new_port = orvane_test::free_port();
  while (new_port == *old_port);
  orvane_companion::PreferencesStore::update(
      [&](orvane_companion::Preferences& p) { p.port = static_cast<std::uint16_t>(new_port); });
  ASSERT_NE(c.app->menubar(), nullptr);
  c.app->menubar()->perform("restartZozire", std::nullopt);
  ASSERT_TRUE(pump_until([&] { return orvane_lifecycle::ZozireControl::boundPort() == new_port && healthy(new_port); }));
  const std::string console_url = "http://127.0.0.1:" + std::to_string(new_port) + "/";
  EXPECT_TRUE(pump_until([&] { return window->current_url() == console_url; }, 30s)) << window->current_url();

  c.app->terminate();
  EXPECT_FALSE(healthy(new_port));
}

// A termination signal that lands on a thread some library started with no
// signal blocked (WebKit's JavaScript threads run so; a GTK module plays one
// here) still stops every child in order before the companion ends by it:
// kill(1) and a logout may reach any thread of the process.
class SignalToWebThread : public ::testing::TestWithParam<int> {};

TEST_P(SignalToWebThread, StopsTheGatewayAndTheModelServerFirst) {
  const int sig = GetParam();
  orvane_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string data = home / ".local/share/orvane";
  // An installed model that starts with the companion, on the stand-in
  // llama-server found on PATH.
  const std::string catalog = slurp(ORVANE_CATALOG_XML);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(catalog, m, std::regex(R"re(<model[^>]*\bid="([^"]+)")re")));
  const std::string id = m[1];
  const std::string model_dir = data + "/models/llamacpp/" + id;
  std::filesystem::create_directories(model_dir);
  std::ofstream(model_dir + "/model.gguf") << "weights";
  std::ofstream(data + "/models-catalog.xml") << catalog;
  // A port of its own: gateways other test programs start use 8181 to 8184.
  const int gateway_port = orvane_test::free_port();
  orvane_companion::PreferencesStore::update([&](orvane_companion::Preferences& p) {
    p.port = static_cast<std::uint16_t>(gateway_port);
    p.firstRunComplete = true;
    p.autoOpenConsole = true;
    p.installedModelIds = {id};
    p.startOnLaunchByModel[id] = true;
  });
  const std::string fake_dir = std::filesystem::path(orvane_test::fake_llama_server::program()).parent_path();
  const char* path = std::getenv("PATH");

  orvane_test::ProcessOptions o;
  o.inherit_env = true;
  o.env = {{"HOME", home.path()},
           {"ORVANE_VAULT_DEV_PASSWORD", kVaultPassword},
           {"NO_COLOR", "1"},
           {"GTK_MODULES", ORVANE_OPEN_MASK_MODULE},
           {"PATH", fake_dir + ":" + (path ? path : "/usr/bin:/bin")}};
  o.timeout = std::chrono::minutes(5);
  orvane_test::ChildProcess companion(ORVANE_COMPANION_BIN, o);
  // Whatever the outcome, the children this test caused end with it.
  struct EndChildren {
    pid_t parent;
    std::vector<pid_t> seen;
    ~EndChildren() {
      for (const pid_t child : children_of(parent)) seen.push_back(child);
      for (const pid_t child : seen) {
        if (alive(child)) ::kill(child, SIGKILL);
      }
    }
  } end_children{companion.pid(), {}};

  ASSERT_TRUE(pump_until([&] { return orvane_gtk::testing::find_foreign_window("Orvane").id != 0; }, 90s))
      << companion.err();
  const int port = orvane_companion::PreferencesStore::load().port;
  EXPECT_EQ(port, gateway_port);
  ASSERT_TRUE(healthy(port));
  const auto model_port = orvane_test::fake_llama_server::wait_for_port(model_dir + "/model.gguf", 60s);
  ASSERT_TRUE(model_port) << companion.err();
  ASSERT_TRUE(pump_until([&] { return healthy(*model_port); }, 30s));
  std::optional<pid_t> gateway, model_server;
  for (const pid_t child : children_of(companion.pid())) {
    const std::string command = command_line(child);
    if (command.find("orvane-standalone --secrets-from-stdin serve") != std::string::npos) gateway = child;
    if (command.find("llama-server") != std::string::npos) model_server = child;
  }
  ASSERT_TRUE(gateway && model_server);
  end_children.seen = {*gateway, *model_server};
  std::optional<pid_t> web_thread;
  ASSERT_TRUE(pump_until([&] { return (web_thread = thread_with_empty_mask(companion.pid())).has_value(); }, 30s))
      << thread_masks(companion.pid());

  ASSERT_EQ(::syscall(SYS_tgkill, companion.pid(), *web_thread, sig), 0);
  const auto result = companion.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.signal, sig) << result.err;
  // The children ended before the companion did (by process, not by port:
  // another program may take a port as soon as it is free).
  EXPECT_FALSE(alive(*gateway));
  EXPECT_FALSE(alive(*model_server));
  const std::string log = slurp(home / ".local/state/orvane/log/orvane.log");
  EXPECT_NE(log.find("received SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("shutdown complete"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Termination, SignalToWebThread, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm"
                                              : info.param == SIGHUP ? "SighupAtLogout"
                                                                      : "Sigint");
                         });

} // namespace
