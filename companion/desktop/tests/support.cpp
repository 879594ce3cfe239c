/*
 * Keeps posted tasks in one list and runs them by due time as virtual time moves, so no test has
 * to wait. Each entry gets a rising sequence number, which puts tasks with the same due time in
 * posting order. Cancelled entries are dropped before the next one is picked.
 */
#include "support.hpp"

#include <algorithm>

namespace orvane_desktop::testing {

using orvane_platform::Duration;
using orvane_platform::TaskHandle;

void ManualLoop::post(orvane_platform::Task task) { post_after(Duration::zero(), std::move(task)); }

TaskHandle ManualLoop::post_after(Duration delay, orvane_platform::Task task) {
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  entries_.push_back(Entry{now_ + delay, Duration::zero(), std::move(task), handle, seq_++});
  return handle;
}

TaskHandle ManualLoop::repeat(Duration interval, std::function<void()> task) {
  TaskHandle handle(std::make_shared<std::atomic<bool>>(false));
  entries_.push_back(Entry{now_ + interval, interval, std::move(task), handle, seq_++});
  return handle;
}

std::size_t ManualLoop::timers() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
    return !e.handle.cancelled();
  }));
}

void ManualLoop::run_pending() { advance(Duration::zero()); }

void ManualLoop::advance(Duration by) {
  const auto until = now_ + by;
  for (;;) {
    std::erase_if(entries_, [](const Entry& e) { return e.handle.cancelled(); });
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (next == entries_.end() || next->due > until) break;
    // Copied because the task may post more work, which can move the vector's storage and leave
    // the iterator dangling.
    Entry entry = *next;
    if (entry.interval == Duration::zero()) {
      entries_.erase(next);
    } else {
      // Counted from the due time, so an interval of 10 gives 10, 20, 30 even within one large
      // step.
      next->due += entry.interval;
      next->seq = seq_++;
    }
    now_ = std::max(now_, entry.due);
    entry.task();
  }
  now_ = until;
}

} // namespace orvane_desktop::testing
