#pragma once
// Wakes the clients' engines and pools when a kept connection may have
// outlived its idle time, or an exchange its time limit, when no traffic
// would make them look. One thread for the whole process: a timer on the
// client's own context would keep that context's run() from returning while
// connections sit idle.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane_core::http_client::detail {

// What the reaper wakes: idle_due() is called on the reaper's thread and
// must hand the work to the object's own context.
class Reapable {
 public:
  virtual ~Reapable() = default;
  virtual void idle_due() = 0;
};

class IdleReaper {
 public:
  using Clock = std::chrono::steady_clock;

  static IdleReaper& instance();

  // Calls target->idle_due() once `due` has passed, unless the target is
  // gone by then. Thread-safe.
  void schedule(std::weak_ptr<Reapable> target, Clock::time_point due);

 private:
  IdleReaper() = default;
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Reapable>> due_;
  bool started_ = false;
};

} // namespace orvane_core::http_client::detail
