#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/ui/src/ui.hpp"

namespace orvane_ui {

class HeadlessWebWindow;
class HeadlessProgressWindow;

// Records every alert, panel, notification, toast, opened address or path and
// clipboard text, and answers alerts and panels from a script (the first
// button with an empty text, and a cancelled panel, when the script is
// empty). Its windows record what is loaded and shown, and let a test play
// navigations through their delegate's policy. Safe to call from any thread.
class HeadlessUi : public Alerts,
                   public Notifications,
                   public Panels,
                   public Clipboard,
                   public Workspace,
                   public Toasts,
                   public WindowFactory {
 public:
  struct Notice {
    std::string title;
    std::string body;
  };
  struct Toast {
    std::string title;
    std::string message;
    NotificationStyle style;
    bool operator==(const Toast&) const = default;
  };

  AlertAnswer run_modal(const AlertSpec& spec) override;
  void post(const std::string& title, const std::string& body) override;
  std::optional<std::string> run_open_panel(const OpenPanelSpec& spec) override;
  std::optional<std::string> run_save_panel(const SavePanelSpec& spec) override;
  void set_text(const std::string& text) override;
  bool open_url(const std::string& url) override;
  bool open_path(const std::string& path) override;
  void present(const std::string& title, const std::string& message, NotificationStyle style) override;
  std::shared_ptr<WebWindow> make_web_window(const WebWindowSpec& spec, WebWindowDelegate& delegate) override;
  std::shared_ptr<ProgressWindow> make_progress_window(const ProgressWindowSpec& spec,
                                                       std::function<void()> on_cancel) override;

  // Answers, taken in order.
  void script_answer(AlertAnswer answer);
  void script_open_panel(std::optional<std::string> path);
  void script_save_panel(std::optional<std::string> path);
  // Runs inside run_modal after the alert was recorded, before it answers
  // (lets a test look at the world while the alert is "on screen").
  void on_alert(std::function<void(const AlertSpec&)> hook);

  std::vector<AlertSpec> alerts() const;
  std::vector<Notice> notices() const;
  std::vector<OpenPanelSpec> open_panels() const;
  std::vector<SavePanelSpec> save_panels() const;
  std::vector<std::string> clipboard_texts() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> opened_paths() const;
  std::vector<Toast> toasts() const;
  std::vector<std::shared_ptr<HeadlessWebWindow>> web_windows() const;
  std::vector<std::shared_ptr<HeadlessProgressWindow>> progress_windows() const;

 private:
  mutable std::mutex mutex_;
  std::deque<AlertAnswer> answers_;
  std::deque<std::optional<std::string>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::function<void(const AlertSpec&)> alert_hook_;
  std::vector<AlertSpec> alerts_;
  std::vector<Notice> notices_;
  std::vector<OpenPanelSpec> open_panels_;
  std::vector<SavePanelSpec> save_panels_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> urls_;
  std::vector<std::string> paths_;
  std::vector<Toast> toasts_;
  std::vector<std::shared_ptr<HeadlessWebWindow>> web_windows_;
  std::vector<std::shared_ptr<HeadlessProgressWindow>> progress_windows_;
};

// A web window without a view: loads go through the delegate's policy as a
// real view's would, and a test plays the page's navigations with navigate().
class HeadlessWebWindow : public WebWindow {
 public:
  HeadlessWebWindow(WebWindowSpec spec, WebWindowDelegate& delegate);

  void load(const LoadRequest& request) override;
  void reload() override;
  std::string current_url() const override;
  void present() override;
  void hide() override;
  bool is_visible() const override;

  // Asks the policy about one navigation; a main-frame navigation it allows
  // becomes the current page. None when the delegate never decided.
  std::optional<NavigationDecision> navigate(const NavigationAction& action);
  // A navigation from the current page's main frame.
  std::optional<NavigationDecision> navigate_from_page(const std::string& url);
  // The user pressed the close button.
  void user_close();

  const WebWindowSpec& spec() const { return spec_; }
  std::vector<LoadRequest> loads() const;
  int reload_count() const;
  int present_count() const;
  bool closed() const;

 private:
  WebWindowSpec spec_;
  WebWindowDelegate* delegate_;
  mutable std::mutex mutex_;
  std::vector<LoadRequest> loads_;
  std::string current_url_;
  int reloads_ = 0;
  int presents_ = 0;
  bool visible_ = false;
  bool closed_ = false;
};

class HeadlessProgressWindow : public ProgressWindow {
 public:
  HeadlessProgressWindow(ProgressWindowSpec spec, std::function<void()> on_cancel);

  void set_title_text(const std::string& text) override;
  void set_detail_text(const std::string& text) override;
  void set_progress(double fraction) override;
  void set_indeterminate(bool animating) override;
  void present() override;
  void close() override;

  // The user pressed Cancel.
  void press_cancel();

  const ProgressWindowSpec& spec() const { return spec_; }
  std::string title_text() const;
  std::string detail_text() const;
  std::vector<std::string> detail_history() const;
  double progress() const;
  bool indeterminate() const;
  bool presented() const;
  bool closed() const;

 private:
  ProgressWindowSpec spec_;
  std::function<void()> on_cancel_;
  mutable std::mutex mutex_;
  std::string title_;
  std::vector<std::string> details_;
  double progress_ = 0;
  bool indeterminate_ = false;
  bool presented_ = false;
  bool closed_ = false;
};

} // namespace orvane_ui
