#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvane_ui {

// One navigation the web view asks about: the address it would load, whether
// the main frame (not a subframe) navigates, and the address of the document
// that asked (empty when the application itself started the load).
struct NavigationAction {
  std::string url;
  bool main_frame = true;
  std::string source_url;
};

enum class NavigationDecision { allow, cancel };

// Called exactly once per navigation, before or after the delegate has done
// its own work.
using DecisionHandler = std::function<void(NavigationDecision)>;

// What a web window asks its owner. Every call arrives on the main loop.
class WebWindowDelegate {
 public:
  virtual ~WebWindowDelegate() = default;
  // The navigation policy: every navigation of the view, in every frame, the
  // application's own loads included.
  virtual void decide_policy(const NavigationAction& action, const DecisionHandler& decide) = 0;
  // The user asked to close the window; false keeps it (the owner may hide
  // it instead).
  virtual bool window_should_close() { return true; }
  // The window is closing and is dropped after this call.
  virtual void window_will_close() {}
};

struct WebWindowSpec {
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool miniaturizable = true;
  // A title bar drawn over the content (the console's strip sits under it).
  bool transparent_title_bar = false;
  // Remembers the window's place under this name; none when empty.
  std::string frame_autosave_name;
  // Cookies and page storage live only as long as this window's view.
  bool ephemeral_data_store = true;
};

struct LoadRequest {
  std::string url;
  // Load from the network, ignoring any cached copy.
  bool bypass_cache = false;
  int timeout_seconds = 60;
};

// A top-level window holding one web view.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual void load(const LoadRequest& request) = 0;
  virtual void reload() = 0;
  // The address of the main frame's document; empty before the first load.
  virtual std::string current_url() const = 0;
  // Shows the window, brings it to the front as key window and activates
  // the application.
  virtual void present() = 0;
  // Takes the window off the screen without closing it.
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
};

// A small window that shows one download: a bold title line, a progress bar,
// a detail line and a Cancel button.
struct ProgressWindowSpec {
  std::string title = "Downloading";
  int width = 440;
  int height = 150;
};

class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual void set_title_text(const std::string& text) = 0;
  virtual void set_detail_text(const std::string& text) = 0;
  // A fraction from 0 to 1 on a determinate bar.
  virtual void set_progress(double fraction) = 0;
  // An indeterminate, animating bar (true) or a still, determinate one.
  virtual void set_indeterminate(bool animating) = 0;
  // Shows the window centred, in front, and brings the application forward.
  virtual void present() = 0;
  // Takes the window off the screen for good.
  virtual void close() = 0;
};

// Creates the windows; the desktop front end and the headless one each have
// their own.
class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  // The delegate must outlive the window.
  virtual std::shared_ptr<WebWindow> make_web_window(const WebWindowSpec& spec, WebWindowDelegate& delegate) = 0;
  // `on_cancel` runs on the main loop when the user presses Cancel.
  virtual std::shared_ptr<ProgressWindow> make_progress_window(const ProgressWindowSpec& spec,
                                                               std::function<void()> on_cancel) = 0;
};

} // namespace orvane_ui
