/*
 * One mutex guards the queued answers and both records; an answer must be scripted before the
 * alert it serves, since run_modal does not wait for one.
 */
#include "orvane/ui/headless.hpp"

namespace orvane_ui {

AlertAnswer HeadlessUi::run_modal(const AlertSpec& spec) {
  std::lock_guard lock(mutex_);
  alerts_.push_back(spec);
  if (answers_.empty()) return {};
  AlertAnswer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

void HeadlessUi::post(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notices_.push_back({title, body});
}

void HeadlessUi::script_answer(AlertAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<AlertSpec> HeadlessUi::alerts() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it unlocked while other threads keep appending.
  return alerts_;
}

std::vector<HeadlessUi::Notice> HeadlessUi::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

} // namespace orvane_ui
