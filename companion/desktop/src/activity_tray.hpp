#pragma once
// The activity tray: the background tasks of the activity centre as rows
// with a coloured dot, the title, a bar while running and the detail line,
// plus "Clear completed" once something finished. An indicator has no
// popover, so the front end shows it in a small undecorated window.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companion/desktop/src/form.hpp"

namespace orvane_desktop {

enum class TrayTaskStatus { queued, running, done, cancelled, failed };

struct TrayTask {
  std::string title;
  TrayTaskStatus status = TrayTaskStatus::queued;
  std::optional<double> progress;
  std::optional<std::string> detail;
};

// The dot's colour: queued grey, running blue, done green, cancelled
// orange, failed red.
Colour tray_dot_colour(TrayTaskStatus status);
// min(max((n + 1) * 42 + 24, 80), 480) for n tasks; 80 with none.
int tray_height(std::size_t task_count);
inline constexpr int tray_width = 360;

class ActivityTray final : public FormController {
 public:
  // `clear_finished` is the activity centre's clear of finished tasks.
  explicit ActivityTray(std::function<void()> clear_finished);

  // Redraws every row from a snapshot already in display order.
  void rebuild(const std::vector<TrayTask>& tasks);
  void clearCompleted();

  const WindowLook& look() const override { return look_; }
  Form& form() override { return form_; }
  void clicked(const std::string& id) override;

  static constexpr const char* clearButton = "clearCompleted";
  static constexpr const char* emptyLabel = "emptyLabel";

 private:
  std::function<void()> clear_finished_;
  WindowLook look_;
  Form form_;
};

} // namespace orvane_desktop
