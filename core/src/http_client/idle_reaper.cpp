/*
 * Keeps weak references to targets ordered by due time and calls idle_due() on those still alive
 * from one detached thread, which the first schedule() starts. Callers and thread share the map
 * under mu_.
 */
#include "core/src/http_client/idle_reaper.hpp"

#include <utility>
#include <vector>

namespace orvane_core::http_client::detail {

IdleReaper& IdleReaper::instance() {
  // Never destroyed: its thread may still wait when the process exits.
  static IdleReaper* reaper = new IdleReaper;
  return *reaper;
}

void IdleReaper::schedule(std::weak_ptr<Reapable> target, Clock::time_point due) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // Compared before the insert, while the front is still the old earliest: with 10 s at the
    // front, 5 s wakes the thread and 15 s does not.
    wake = due_.empty() || due < due_.begin()->first;
    due_.emplace(due, std::move(target));
  }
  if (wake) cv_.notify_one();
}

void IdleReaper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      cv_.wait_until(lock, next);
      continue;
    }
    std::vector<std::weak_ptr<Reapable>> ready;
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      ready.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    // Released so that schedule() can be called while targets run; entries added meanwhile are
    // seen on the next pass.
    lock.unlock();
    for (auto& weak : ready) {
      if (auto target = weak.lock()) target->idle_due();
    }
    ready.clear();  // a target may be destroyed here, outside the lock
    lock.lock();
  }
}

} // namespace orvane_core::http_client::detail
