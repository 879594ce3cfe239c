#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/ui/alerts.hpp"
#include "orvane/ui/notifications.hpp"

namespace orvane_ui {

// Records every alert and notification, and answers alerts from a script
// (the first button with an empty text when the script is empty). Safe to
// call from any thread.
class HeadlessUi : public Alerts, public Notifications {
 public:
  struct Notice {
    std::string title;
    std::string body;
  };

  AlertAnswer run_modal(const AlertSpec& spec) override;
  void post(const std::string& title, const std::string& body) override;

  void script_answer(AlertAnswer answer);
  std::vector<AlertSpec> alerts() const;
  std::vector<Notice> notices() const;

 private:
  mutable std::mutex mutex_;
  std::deque<AlertAnswer> answers_;
  std::vector<AlertSpec> alerts_;
  std::vector<Notice> notices_;
};

} // namespace orvane_ui
