/*
 * Makes windows that exist only in memory. The factory keeps a shared record of each one and gives
 * the owner a forwarding object, so the counters stay readable after the owner drops its window.
 */
#include "companion/desktop/testing/headless_form.hpp"

#include <utility>

namespace orvane_desktop {

namespace {

// Hands the shared record to the owner as its own window.
class HeadlessForward final : public FormWindow {
 public:
  explicit HeadlessForward(std::shared_ptr<HeadlessFormWindow> w) : w_(std::move(w)) {}
  // Dropping the owner's window hides the record, so a destroyed window no longer counts as
  // visible.
  ~HeadlessForward() override { w_->hide(); }
  void refresh() override { w_->refresh(); }
  void present() override { w_->present(); }
  void hide() override { w_->hide(); }
  bool is_visible() const override { return w_->is_visible(); }
  void run_modal() override { w_->run_modal(); }
  void stop_modal() override { w_->stop_modal(); }

 private:
  std::shared_ptr<HeadlessFormWindow> w_;
};

} // namespace

std::unique_ptr<FormWindow> HeadlessFormWindows::make(FormController& controller) {
  auto w = std::make_shared<HeadlessFormWindow>(controller);
  made_.push_back(w);
  return std::make_unique<HeadlessForward>(std::move(w));
}

} // namespace orvane_desktop
