#pragma once
// The user-interface services on GTK 3 and WebKitGTK: modal alerts, file
// panels, the clipboard, default applications through GIO (no shell),
// desktop notifications over D-Bus, toasts, and windows holding a web view.
#include <functional>
#include <memory>
#include <string>

#include "companion/platform/src/executors.hpp"
#include "companion/ui/src/ui.hpp"

typedef struct _GtkWidget GtkWidget;

namespace orvane_gtk {

struct GtkUiOptions {
  // Turns WebKit's web-process sandbox off; only for tests that run as root
  // in a container, where the sandbox cannot start.
  bool disable_web_sandbox = false;
  // Lets page scripts ask for new windows without a user gesture; only for
  // tests, which cannot click.
  bool script_may_open_windows = false;
  // Where web windows send new-window requests (this object when unset).
  std::shared_ptr<orvane_ui::Workspace> workspace;
};

class GtkUi final : public orvane_ui::Alerts,
                    public orvane_ui::Notifications,
                    public orvane_ui::Panels,
                    public orvane_ui::Clipboard,
                    public orvane_ui::Workspace,
                    public orvane_ui::Toasts,
                    public orvane_ui::WindowFactory,
                    public std::enable_shared_from_this<GtkUi> {
 public:
  GtkUi(std::shared_ptr<orvane_platform::MainLoop> main, GtkUiOptions options = {});
  ~GtkUi() override;

  orvane_ui::AlertAnswer run_modal(const orvane_ui::AlertSpec& spec) override;
  void post(const std::string& title, const std::string& body) override;
  std::optional<std::string> run_open_panel(const orvane_ui::OpenPanelSpec& spec) override;
  std::optional<std::string> run_save_panel(const orvane_ui::SavePanelSpec& spec) override;
  void set_text(const std::string& text) override;
  bool open_url(const std::string& url) override;
  bool open_path(const std::string& path) override;
  void present(const std::string& title, const std::string& message, orvane_ui::NotificationStyle style) override;
  std::shared_ptr<orvane_ui::WebWindow> make_web_window(const orvane_ui::WebWindowSpec& spec,
                                                        orvane_ui::WebWindowDelegate& delegate) override;
  std::shared_ptr<orvane_ui::ProgressWindow> make_progress_window(const orvane_ui::ProgressWindowSpec& spec,
                                                                  std::function<void()> on_cancel) override;


 private:
  void show_toast(const std::string& title, const std::string& message, orvane_ui::NotificationStyle style);

  std::shared_ptr<orvane_platform::MainLoop> main_;
  GtkUiOptions options_;
  int visible_toasts_ = 0;
};

// Ctrl+Q in every window the front end makes runs `quit` (the toolkit's own
// edit shortcuts already reach the focused field or web view).
void install_quit_accelerator(std::function<void()> quit);
// Adds the quit accelerator to a window.
void attach_quit_accelerator(GtkWidget* window);

// Runs a script in the page of a web window made here, as if the page ran
// it (for tests).
void run_page_script(orvane_ui::WebWindow& window, const std::string& script);

// The GtkWindow of a web window made here (for tests).
GtkWidget* native_window(orvane_ui::WebWindow& window);

} // namespace orvane_gtk
