#pragma once

#include <memory>

#include "companion/ui/src/alerts.hpp"
#include "companion/ui/src/clipboard.hpp"
#include "companion/ui/src/notifications.hpp"
#include "companion/ui/src/panels.hpp"
#include "companion/ui/src/toasts.hpp"
#include "companion/ui/src/web_window.hpp"
#include "companion/ui/src/workspace.hpp"

namespace orvane_ui {

// Every user-interface service the companion's controllers use, handed to
// them as one value. One object may implement several of them.
struct Ui {
  std::shared_ptr<Alerts> alerts;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<Panels> panels;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Toasts> toasts;
  std::shared_ptr<WindowFactory> windows;

  // Every service from one object that implements them all.
  template <typename T>
  static Ui from(const std::shared_ptr<T>& all) {
    return Ui{all, all, all, all, all, all, all};
  }
};

} // namespace orvane_ui
