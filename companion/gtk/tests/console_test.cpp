// The companion's application mode on GTK with the real gateway: the console
// window on the gateway's page, one orvane:// navigation from the page
// intercepted and run, and the children ended at quit.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <chrono>
#include <cstdlib>

#include "display_session.hpp"
#include "orvane/actions/console_window.hpp"
#include "orvane/companion/preferences.hpp"
#include "orvane/desktop/companion_app.hpp"
#include "orvane/gtk/form_window.hpp"
#include "orvane/gtk/glib_main_loop.hpp"
#include "orvane/gtk/gtk_ui.hpp"
#include "orvane/gtk/status_item.hpp"
#include "orvane/lifecycle/environment.hpp"
#include "orvane/lifecycle/orphan_kill.hpp"
#include "orvane/lifecycle/zozire_control.hpp"
#include "orvane/testing/http_client.hpp"
#include "orvane/testing/process.hpp"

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
  lifecycle.kill_orphans = [binary] { orvane_lifecycle::kill_orphaned_zozires(binary + " --secrets-from-stdin serve"); };
}

bool healthy(int port) {
  orvane_test::HttpOptions o;
  o.timeout_ms = 10000;  // a loaded machine; a stopped gateway refuses at once
  return orvane_test::http("http://127.0.0.1:" + std::to_string(port) + "/health", o).status == 200;
}

TEST(DesktopConsole, ConsoleWindowOnTheGatewayPageRunsAnActionFromThePage) {
  orvane_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "Console-Test-Passw0rd!", 1);
  // A port of the test's own: 8181 may be taken by other programs.
  orvane_companion::PreferencesStore::update([](orvane_companion::Preferences& p) {
    p.firstRunComplete = true;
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
  o.env = {{"HOME", home.path()}, {"ORVANE_VAULT_DEV_PASSWORD", "Console-Test-Passw0rd!"}};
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

} // namespace
