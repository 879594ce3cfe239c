// orvane-companion's application mode on the desktop: GTK, the GLib main
// loop, the status item and the companion assembled around them.
#include <gtk/gtk.h>

#include "companion/app/src/application_mode.hpp"
#include "companion/app/src/command_line.hpp"
#include "companion/desktop/src/companion_app.hpp"
#include "companion/gtk/src/form_window.hpp"
#include "companion/gtk/src/glib_main_loop.hpp"
#include "companion/gtk/src/gtk_ui.hpp"
#include "companion/gtk/src/status_item.hpp"
#include "companion/platform/src/folders.hpp"

namespace orvane_companion {

namespace {

// Holds the companion for the length of run() and gives the quit shortcut a way to reach it.
class DesktopMode final : public ApplicationMode {
 public:
  int run(const std::vector<std::string>&) override {
    // gtk_init_check() reports a missing display instead of ending the process, so the caller gets
    // exit code 1 and a hint.
    if (!gtk_init_check(nullptr, nullptr)) {
      logErr(process_streams(), "cannot open the display; use --status, --version or --uninstall");
      return 1;
    }
    g_set_application_name("Orvane");
    auto main = std::make_shared<orvane_gtk::GlibMainLoop>();
    auto ui = std::make_shared<orvane_gtk::GtkUi>(main);
    // Must precede the first window: attach_quit_accelerator() adds nothing while no action is
    // installed.
    orvane_gtk::install_quit_accelerator([main] { quit_requested(); });

    orvane_desktop::FrontEnd fe;
    fe.main = main;
    fe.ui = orvane_ui::Ui::from(ui);
    fe.forms = std::make_shared<orvane_gtk::GtkFormWindows>();
    const std::string icons = orvane_platform::folders::resources_dir() + "/icons";
    fe.makeStatusItem = [icons](auto perform, auto toggleTray) -> std::unique_ptr<orvane_desktop::StatusItemView> {
      return std::make_unique<orvane_gtk::IndicatorStatusItem>(icons, std::move(perform), std::move(toggleTray));
    };
    fe.quitLoop = [main] { main->quit(); };
    app_ = std::make_unique<orvane_desktop::CompanionApp>(std::move(fe));
    current_ = this;
    // Queued before the loop starts, so launch() runs as a task inside main->run() and not ahead
    // of it.
    main->post([this] { app_->launch(); });
    main->run();
    // Cleared before the companion is destroyed, so a late quit request finds null and does
    // nothing.
    current_ = nullptr;
    app_.reset();
    return 0;
  }

 private:
  static void quit_requested() {
    if (current_ && current_->app_) current_->app_->terminate();
  }

  // Static because the shortcut's callback carries no instance; set just while run() is under way.
  static inline DesktopMode* current_ = nullptr;
  std::unique_ptr<orvane_desktop::CompanionApp> app_;
};

} // namespace

std::unique_ptr<ApplicationMode> make_application_mode() { return std::make_unique<DesktopMode>(); }

} // namespace orvane_companion
