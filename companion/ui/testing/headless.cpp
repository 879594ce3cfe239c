/*
 * Replaces the desktop interface with in-memory records that a test can script beforehand and
 * inspect afterwards. Calls on the services append their arguments to lists, and the alert and
 * panel calls then take the next scripted reply from a queue. The window factories hand the caller
 * an interface pointer and keep a second shared pointer, through which a test plays the user's
 * part. State sits behind one mutex per object, and hooks, delegates and cancel callbacks run with
 * that mutex released, because they may call back into the same object.
 */
#include "companion/ui/testing/headless.hpp"

namespace orvane_ui {

AlertAnswer HeadlessUi::run_modal(const AlertSpec& spec) {
  std::function<void(const AlertSpec&)> hook;
  {
    std::lock_guard lock(mutex_);
    alerts_.push_back(spec);
    // Copied so that it can run unlocked: the mutex is not recursive, and a hook that calls
    // alerts() would otherwise deadlock. The copy also survives a concurrent on_alert() that
    // replaces the member.
    hook = alert_hook_;
  }
  if (hook) hook(spec);
  // The answer is taken only after the hook returns, so a hook may call script_answer() for the
  // very alert it is watching. If the hook runs another modal, that inner alert takes the front
  // answer first.
  std::lock_guard lock(mutex_);
  if (answers_.empty()) return {};
  AlertAnswer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

void HeadlessUi::post(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notices_.push_back({title, body});
}

std::optional<std::string> HeadlessUi::run_open_panel(const OpenPanelSpec& spec) {
  std::lock_guard lock(mutex_);
  open_panels_.push_back(spec);
  // An empty queue and a queued nullopt both read as a cancelled panel, but the queued one uses up
  // an entry. Queue nullopt to cancel one panel and still answer the next.
  if (open_answers_.empty()) return std::nullopt;
  auto a = std::move(open_answers_.front());
  open_answers_.pop_front();
  return a;
}

std::optional<std::string> HeadlessUi::run_save_panel(const SavePanelSpec& spec) {
  std::lock_guard lock(mutex_);
  save_panels_.push_back(spec);
  if (save_answers_.empty()) return std::nullopt;
  auto a = std::move(save_answers_.front());
  save_answers_.pop_front();
  return a;
}

void HeadlessUi::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_.push_back(text);
}

bool HeadlessUi::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return true;
}

bool HeadlessUi::open_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(path);
  return true;
}

void HeadlessUi::present(const std::string& title, const std::string& message, NotificationStyle style) {
  std::lock_guard lock(mutex_);
  toasts_.push_back({title, message, style});
}

std::shared_ptr<WebWindow> HeadlessUi::make_web_window(const WebWindowSpec& spec, WebWindowDelegate& delegate) {
  auto window = std::make_shared<HeadlessWebWindow>(spec, delegate);
  std::lock_guard lock(mutex_);
  // The list shares ownership, so a test can still examine a window after the code that asked for
  // it has dropped its pointer.
  web_windows_.push_back(window);
  return window;
}

std::shared_ptr<ProgressWindow> HeadlessUi::make_progress_window(const ProgressWindowSpec& spec,
                                                                 std::function<void()> on_cancel) {
  auto window = std::make_shared<HeadlessProgressWindow>(spec, std::move(on_cancel));
  std::lock_guard lock(mutex_);
  progress_windows_.push_back(window);
  return window;
}

void HeadlessUi::script_answer(AlertAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void HeadlessUi::script_open_panel(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(path));
}

void HeadlessUi::script_save_panel(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}

void HeadlessUi::on_alert(std::function<void(const AlertSpec&)> hook) {
  std::lock_guard lock(mutex_);
  // Passing an empty function removes the hook, since run_modal() tests it before calling.
  alert_hook_ = std::move(hook);
}

std::vector<AlertSpec> HeadlessUi::alerts() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, as the other list getters do; a reference would be read
  // after the lock is released, while another thread may be appending.
  return alerts_;
}

std::vector<HeadlessUi::Notice> HeadlessUi::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<OpenPanelSpec> HeadlessUi::open_panels() const {
  std::lock_guard lock(mutex_);
  return open_panels_;
}

std::vector<SavePanelSpec> HeadlessUi::save_panels() const {
  std::lock_guard lock(mutex_);
  return save_panels_;
}

std::vector<std::string> HeadlessUi::clipboard_texts() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<std::string> HeadlessUi::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<std::string> HeadlessUi::opened_paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::vector<HeadlessUi::Toast> HeadlessUi::toasts() const {
  std::lock_guard lock(mutex_);
  return toasts_;
}

std::vector<std::shared_ptr<HeadlessWebWindow>> HeadlessUi::web_windows() const {
  std::lock_guard lock(mutex_);
  // Only the list is a snapshot. The windows in it are shared, so their later changes show through
  // the returned pointers.
  return web_windows_;
}

std::vector<std::shared_ptr<HeadlessProgressWindow>> HeadlessUi::progress_windows() const {
  std::lock_guard lock(mutex_);
  return progress_windows_;
}

// --- HeadlessWebWindow ---

HeadlessWebWindow::HeadlessWebWindow(WebWindowSpec spec, WebWindowDelegate& delegate)
    : spec_(std::move(spec)), delegate_(&delegate) {}

void HeadlessWebWindow::load(const LoadRequest& request) {
  {
    // The inner scope releases the lock before navigate(), which may lock it again and calls the
    // delegate. The request is recorded first, so loads() also holds those the policy refuses.
    std::lock_guard lock(mutex_);
    loads_.push_back(request);
  }
  // A load the application starts has no asking document.
  navigate({request.url, true, ""});
}

void HeadlessWebWindow::reload() {
  std::lock_guard lock(mutex_);
  // Only counts: the policy is not asked and the current address stays as it was.
  ++reloads_;
}

std::string HeadlessWebWindow::current_url() const {
  std::lock_guard lock(mutex_);
  return current_url_;
}

void HeadlessWebWindow::present() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  ++presents_;
}

void HeadlessWebWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
}

bool HeadlessWebWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

// The callback writes to a local variable, so the delegate has to decide before decide_policy()
// returns. No lock is held during the call, which leaves the delegate free to query this window.
std::optional<NavigationDecision> HeadlessWebWindow::navigate(const NavigationAction& action) {
  std::optional<NavigationDecision> decision;
  delegate_->decide_policy(action, [&decision](NavigationDecision d) {
    // The first decision stands; later calls of the handler are ignored.
    if (!decision) decision = d;
  });
  // An empty optional compares unequal to allow, so an undecided navigation leaves the address
  // unchanged, just like a cancelled one.
  if (decision == NavigationDecision::allow && action.main_frame) {
    std::lock_guard lock(mutex_);
    current_url_ = action.url;
  }
  return decision;
}

std::optional<NavigationDecision> HeadlessWebWindow::navigate_from_page(const std::string& url) {
  // The source is the last allowed main-frame address, or an empty string when there has been
  // none.
  return navigate({url, true, current_url()});
}

void HeadlessWebWindow::user_close() {
  // A refusal ends here, with the window still visible and no closing notice sent. On acceptance
  // the delegate is told before the flags change, so during window_will_close() closed() does not
  // yet reflect this close.
  if (!delegate_->window_should_close()) return;
  delegate_->window_will_close();
  std::lock_guard lock(mutex_);
  visible_ = false;
  closed_ = true;
}

std::vector<LoadRequest> HeadlessWebWindow::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

int HeadlessWebWindow::reload_count() const {
  std::lock_guard lock(mutex_);
  return reloads_;
}

int HeadlessWebWindow::present_count() const {
  std::lock_guard lock(mutex_);
  return presents_;
}

bool HeadlessWebWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// --- HeadlessProgressWindow ---

HeadlessProgressWindow::HeadlessProgressWindow(ProgressWindowSpec spec, std::function<void()> on_cancel)
    : spec_(std::move(spec)), on_cancel_(std::move(on_cancel)) {}

void HeadlessProgressWindow::set_title_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  title_ = text;
}

void HeadlessProgressWindow::set_detail_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Earlier texts are kept for detail_history(), while detail_text() reports just the newest.
  details_.push_back(text);
}

void HeadlessProgressWindow::set_progress(double fraction) {
  std::lock_guard lock(mutex_);
  progress_ = fraction;
}

void HeadlessProgressWindow::set_indeterminate(bool animating) {
  std::lock_guard lock(mutex_);
  indeterminate_ = animating;
}

void HeadlessProgressWindow::present() {
  std::lock_guard lock(mutex_);
  presented_ = true;
}

void HeadlessProgressWindow::close() {
  std::lock_guard lock(mutex_);
  // The presented flag is left set, so a test can tell a window that was shown and closed from one
  // that never appeared.
  closed_ = true;
}

void HeadlessProgressWindow::press_cancel() {
  // Needs no lock, because the callback is set only in the constructor; holding one would deadlock
  // a callback that updates or closes this window. Pressing Cancel does not itself close the
  // window.
  if (on_cancel_) on_cancel_();
}

std::string HeadlessProgressWindow::title_text() const {
  std::lock_guard lock(mutex_);
  return title_;
}

std::string HeadlessProgressWindow::detail_text() const {
  std::lock_guard lock(mutex_);
  // Calling back() on an empty vector is undefined, hence the check before any text was set.
  return details_.empty() ? std::string() : details_.back();
}

std::vector<std::string> HeadlessProgressWindow::detail_history() const {
  std::lock_guard lock(mutex_);
  return details_;
}

double HeadlessProgressWindow::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

bool HeadlessProgressWindow::indeterminate() const {
  std::lock_guard lock(mutex_);
  return indeterminate_;
}

bool HeadlessProgressWindow::presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

bool HeadlessProgressWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

} // namespace orvane_ui
