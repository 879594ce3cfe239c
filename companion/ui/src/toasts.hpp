#pragma once

#include <string>

namespace orvane_ui {

// The accent of a toast: indigo, green or red.
enum class NotificationStyle { info, success, error };

// Short banners at the top right of the screen that fade after 3.2 s; several
// may be visible at once.
class Toasts {
 public:
  virtual ~Toasts() = default;
  // Callable from any thread: the banner is scheduled on the main loop and
  // the call returns at once. Never reports a failure.
  virtual void present(const std::string& title, const std::string& message, NotificationStyle style) = 0;
};

} // namespace orvane_ui
