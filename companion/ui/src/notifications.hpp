#pragma once

#include <string>

namespace orvane_ui {

// Desktop notifications, delivered at once. Posting never fails from the
// caller's side: a desktop that shows none simply drops them.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual void post(const std::string& title, const std::string& body) = 0;
};

} // namespace orvane_ui
