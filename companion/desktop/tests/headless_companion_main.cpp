// The companion's application mode on the headless front end, for launch
// tests: the real lifecycle, gateway and model servers, with every window
// recorded instead of drawn. It prints one line per thing the user would
// see ("form: <title>", "web: <title> <url>", "alert: <message>",
// "toast: <title>") and "ready" once the interface is built.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <set>

#include "companion/desktop/src/companion_app.hpp"
#include "companion/desktop/testing/headless_form.hpp"
#include "companion/lifecycle/src/environment.hpp"
#include "companion/lifecycle/src/orphan_kill.hpp"
#include "companion/models/src/inference_zozire.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/platform/src/http_client.hpp"
#include "companion/platform/src/signals.hpp"
#include "companion/ui/testing/headless.hpp"

namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Prints each form window the first time it is shown.
class PrintingForms final : public orvane_desktop::FormWindows {
 public:
  std::unique_ptr<orvane_desktop::FormWindow> make(orvane_desktop::FormController& controller) override {
    return std::make_unique<Window>(controller);
  }

 private:
  class Window final : public orvane_desktop::HeadlessFormWindow {
   public:
    explicit Window(orvane_desktop::FormController& c) : HeadlessFormWindow(c) {}
    void present() override {
      HeadlessFormWindow::present();
      say("form: " + controller().look().title);
    }
  };
};

class SilentStatusItem final : public orvane_desktop::StatusItemView {
 public:
  void set_menu(const std::vector<orvane_desktop::MenuItem>& menu) override {
    if (!menu.empty() && menu[0].title != last_) say("status: " + (last_ = menu[0].title));
  }
  void set_icon(const orvane_desktop::IconLook&) override {}
  void toggle_tray() override {}

 private:
  std::string last_;
};

} // namespace

int main() {
  orvane_platform::signals::block_termination_signals();
  orvane_platform::init_http_client();

  // This build's gateway under a name of this run's own (a link in the home
  // folder), and an orphan kill that reaches only that name: gateways that
  // other tests or checkouts run at the same time are left alone.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return 2;
  const std::string gateway = std::string(home) + "/bin/orvane-standalone-under-test";
  std::filesystem::create_directories(std::string(home) + "/bin");
  std::error_code ignored;
  std::filesystem::create_symlink(ORVANE_STANDALONE_BIN, gateway, ignored);  // kept from an earlier run
  orvane_lifecycle::LifecycleEnvironment lifecycle = orvane_lifecycle::current_environment();
  lifecycle.zozire_binary = [gateway] { return gateway; };
  lifecycle.kill_orphans = [gateway](std::uint16_t port) {
    orvane_lifecycle::kill_leftover_zozires(port, gateway + " --secrets-from-stdin serve");
  };
  orvane_lifecycle::set_environment(lifecycle);

  auto loop = std::make_shared<orvane_platform::ThreadMainLoop>();
  auto ui = std::make_shared<orvane_ui::HeadlessUi>();
  orvane_desktop::FrontEnd fe;
  fe.main = loop;
  fe.ui = orvane_ui::Ui::from(ui);
  fe.forms = std::make_shared<PrintingForms>();
  fe.makeStatusItem = [](auto, auto) { return std::make_unique<SilentStatusItem>(); };
  fe.quitLoop = [loop] { loop->quit(); };
  orvane_desktop::CompanionApp app(fe);

  // The stand-in llama-server plays the installed server package.
  orvane_models::InferenceZozireEnvironment models = orvane_models::InferenceZozire::environment();
  models.selectedPackageBinary = [] { return std::optional<std::string>(ORVANE_FAKE_LLAMA_SERVER_BIN); };
  orvane_models::InferenceZozire::setEnvironment(models);

  // Reports what the headless front end recorded since the last look.
  std::size_t alerts = 0, toasts = 0, loads = 0;
  bool ready = false;
  loop->repeat(100ms, [&] {
    const auto a = ui->alerts();
    for (; alerts < a.size(); ++alerts) say("alert: " + a[alerts].message + " / " + a[alerts].informative);
    const auto t = ui->toasts();
    for (; toasts < t.size(); ++toasts) say("toast: " + t[toasts].title + " / " + t[toasts].message);
    std::size_t seen = 0;
    for (const auto& w : ui->web_windows()) {
      for (const auto& l : w->loads()) {
        if (seen++ >= loads) say("web: " + w->spec().title + " " + l.url);
      }
    }
    loads = std::max(loads, seen);
    if (!ready && app.delegate()->interfaceBuilt()) {
      ready = true;
      say("ready");
    }
  });
  loop->post([&] { app.launch(); });
  loop->run();
  say("quit");
  return 0;
}
