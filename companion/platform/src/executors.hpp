#pragma once
// Where the companion's work runs: the main loop (the thread that owns the
// user interface and receives every delegate call), serial queues that keep
// one component's state on one thread, and a pool for background work that
// may block. All of them take plain tasks, now or after a delay; a delayed
// task can be cancelled until it starts. Components receive these as
// interfaces so tests can run them on virtual time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvane_platform {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// A scheduled task's cancel switch. Cancelling a task that already started
// has no effect on it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }
  explicit operator bool() const { return cancelled_ != nullptr; }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return cancelled_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Task task) = 0;
  virtual TaskHandle post_after(Duration delay, Task task) = 0;
};

// The application's main loop.
class MainLoop : public Executor {
 public:
  // True on the thread that runs the loop.
  virtual bool is_current() const = 0;
  // Runs `task` every `interval` until the handle is cancelled.
  virtual TaskHandle repeat(Duration interval, std::function<void()> task) = 0;
};

// Monotonic time and sleeping, injectable so schedules can be checked on
// virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleep_for(Duration duration) const = 0;
};

// The steady clock and a real sleep.
std::shared_ptr<Clock> steady_clock();

struct QueueCore;

// A main loop run by the thread that calls run(), until quit().
class ThreadMainLoop final : public MainLoop {
 public:
  ThreadMainLoop();
  ~ThreadMainLoop() override;
  ThreadMainLoop(const ThreadMainLoop&) = delete;
  ThreadMainLoop& operator=(const ThreadMainLoop&) = delete;

  void post(Task task) override;
  TaskHandle post_after(Duration delay, Task task) override;
  TaskHandle repeat(Duration interval, std::function<void()> task) override;
  bool is_current() const override;

  // Runs tasks on the calling thread until quit() is called (from any thread
  // or from a task). Tasks still queued then are dropped.
  void run();
  void quit();

 private:
  std::shared_ptr<QueueCore> core_;
};

// One thread that runs tasks in order.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;  // drops what is queued, waits for the running task
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task) override;
  TaskHandle post_after(Duration delay, Task task) override;
  bool is_current() const;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::shared_ptr<QueueCore> core_;
};

// Background work that may block: a new thread is added whenever every
// thread is busy (up to a bound), so one blocking task never holds up another.
class BackgroundPool final : public Executor {
 public:
  explicit BackgroundPool(std::size_t max_threads = 64);
  ~BackgroundPool() override;
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  void post(Task task) override;
  TaskHandle post_after(Duration delay, Task task) override;

 private:
  std::shared_ptr<QueueCore> core_;
};

// The process-wide background pool.
std::shared_ptr<Executor> background_pool();

} // namespace orvane_platform
