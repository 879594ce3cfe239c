/*
 * Turns a toast style into its lowercase word.
 */
#include "companion/ui/src/toasts.hpp"

namespace orvane_ui {

const char* notification_style_text(NotificationStyle style) {
  switch (style) {
    case NotificationStyle::info: return "info";
    case NotificationStyle::success: return "success";
    case NotificationStyle::error: return "error";
  }
  // Only a value outside the enumerators, such as a cast 3, gets here.
  return "info";
}

} // namespace orvane_ui
