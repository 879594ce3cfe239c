#pragma once
// Wakes engines whose cached connections may have outlived their idle time,
// when no traffic would make libcurl look at them. One thread for the whole
// process: a timer on an engine's own context would keep that context's
// run() from returning while connections sit in the cache.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane_core::http_client::detail {

class Engine;

class IdleReaper {
 public:
  using Clock = std::chrono::steady_clock;

  static IdleReaper& instance();

  // Calls engine->idle_due() once `due` has passed, unless the engine is
  // gone by then. Thread-safe.
  void schedule(std::weak_ptr<Engine> engine, Clock::time_point due);

 private:
  IdleReaper() = default;
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Engine>> due_;
  bool started_ = false;
};

} // namespace orvane_core::http_client::detail
