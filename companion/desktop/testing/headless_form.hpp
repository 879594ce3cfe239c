#pragma once
// For tests and the headless companion the launch tests run.
#include <memory>
#include <vector>

#include "companion/desktop/src/form.hpp"

namespace orvane_desktop {

// Windows that exist only as records: a test plays the user on the form.
class HeadlessFormWindow : public FormWindow {
 public:
  explicit HeadlessFormWindow(FormController& controller) : controller_(&controller) {}
  void refresh() override { ++refreshes_; }
  void present() override { visible_ = true; ++presents_; }
  void hide() override { visible_ = false; }
  bool is_visible() const override { return visible_; }
  // Records the loop; a test drives the form before or after it.
  void run_modal() override { ++modal_runs_; in_modal_ = true; }
  void stop_modal() override { in_modal_ = false; ++modal_stops_; }

  FormController& controller() { return *controller_; }
  int presents() const { return presents_; }
  int modal_runs() const { return modal_runs_; }
  int modal_stops() const { return modal_stops_; }
  bool in_modal() const { return in_modal_; }

 private:
  FormController* controller_;
  bool visible_ = false;
  bool in_modal_ = false;
  int presents_ = 0;
  int refreshes_ = 0;
  int modal_runs_ = 0;
  int modal_stops_ = 0;
};

class HeadlessFormWindows : public FormWindows {
 public:
  std::unique_ptr<FormWindow> make(FormController& controller) override;
  // Every window made, in order (kept after their owners drop them).
  const std::vector<std::shared_ptr<HeadlessFormWindow>>& made() const { return made_; }
  std::shared_ptr<HeadlessFormWindow> last() const { return made_.empty() ? nullptr : made_.back(); }

 private:
  std::vector<std::shared_ptr<HeadlessFormWindow>> made_;
};

} // namespace orvane_desktop
