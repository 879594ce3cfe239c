/*
 * Turns a snapshot of background tasks into the tray's form. rebuild replaces the whole widget
 * tree and recomputes the window's size, so no row carries state from one call to the next. A
 * click comes back through clicked by widget id and ends in the callback given to the constructor;
 * the tray itself drops no row until the next rebuild.
 */
#include "companion/desktop/src/activity_tray.hpp"

#include <algorithm>

namespace orvane_desktop {

Colour tray_dot_colour(TrayTaskStatus status) {
  switch (status) {
    case TrayTaskStatus::queued: return Colour::grey;
    case TrayTaskStatus::running: return Colour::blue;
    case TrayTaskStatus::done: return Colour::green;
    case TrayTaskStatus::cancelled: return Colour::orange;
    case TrayTaskStatus::failed: return Colour::red;
  }
  return Colour::grey;
}

int tray_height(std::size_t task_count) {
  if (task_count == 0) return 80;
  // The result is held between 80 and 480: one task gives 2 * 42 + 24 = 108, nine give 444, and
  // ten would give 486 and are cut to 480.
  const long h = (static_cast<long>(task_count) + 1) * 42 + 24;
  return static_cast<int>(std::min<long>(std::max<long>(h, 80), 480));
}

ActivityTray::ActivityTray(std::function<void()> clear_finished) : clear_finished_(std::move(clear_finished)) {
  look_.title = "Activity";
  look_.width = tray_width;
  look_.height = 80;
  look_.decorated = false;
  rebuild({});
}

void ActivityTray::rebuild(const std::vector<TrayTask>& tasks) {
  std::vector<Widget> rows;
  if (tasks.empty()) {
    rows.push_back(label("No background activity.", Font{12}, Colour::secondary, emptyLabel));
  }
  bool any_finished = false;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const TrayTask& task = tasks[i];
    // Ids carry the row's position, not the task's identity, so title0 names a different task once
    // the first one leaves the list.
    const std::string n = std::to_string(i);
    std::vector<Widget> parts;
    Widget dot = label("●", Font{8}, tray_dot_colour(task.status), "dot" + n);
    dot.width = 8;
    dot.height = 8;
    parts.push_back(row(6, {dot, label(task.title, Font{12, Weight::semibold}, Colour::normal, "title" + n)}));
    if (task.status == TrayTaskStatus::running) {
      Widget bar;
      bar.kind = WidgetKind::progress_bar;
      bar.id = "progress" + n;
      bar.small = true;
      bar.width = 320;
      bar.indeterminate = !task.progress.has_value();
      // Missing progress leaves the value at 0; indeterminate tells that case from a task that
      // really stands at 0.
      bar.value = task.progress.value_or(0);
      parts.push_back(bar);
    }
    if (task.detail) parts.push_back(label(*task.detail, Font{11}, Colour::secondary, "detail" + n));
    rows.push_back(column(2, std::move(parts)));
    any_finished = any_finished || task.status == TrayTaskStatus::done || task.status == TrayTaskStatus::cancelled ||
                   task.status == TrayTaskStatus::failed;
  }
  if (any_finished) {
    Widget clear = button(clearButton, "Clear completed");
    clear.small = true;
    clear.font = Font{11};
    rows.push_back(clear);
  }
  form_.set_root(column(8, std::move(rows), Insets{12, 12, 12, 12}));
  look_.width = tray_width;
  look_.height = tray_height(tasks.size());
}

void ActivityTray::clearCompleted() {
  if (clear_finished_) clear_finished_();
}

void ActivityTray::clicked(const std::string& id) {
  if (id == clearButton) clearCompleted();
}

} // namespace orvane_desktop
