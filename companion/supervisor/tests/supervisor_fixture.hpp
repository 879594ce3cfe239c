#pragma once
// Shared pieces of the supervisor tests: a main loop on its own thread, a
// background executor on virtual time that the test steps by hand, and a
// delegate that records what it hears.
#include "companion/platform/src/executors.hpp"
#include "companion/supervisor/src/supervisor.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane_supervisor::testing {

using namespace std::chrono_literals;

// Keeps delayed tasks until the test runs them; running one moves virtual
// time to its due time.
class ManualExecutor final : public orvane_platform::Executor {
 public:
  void post(orvane_platform::Task task) override { post_after(orvane_platform::Duration::zero(), std::move(task)); }
  orvane_platform::TaskHandle post_after(orvane_platform::Duration delay, orvane_platform::Task task) override {
    std::lock_guard lock(mutex_);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.emplace(std::make_pair(now_ + delay, seq_++), Entry{std::move(task), flag});
    return orvane_platform::TaskHandle(flag);
  }
  // Runs the earliest task (cancelled ones are skipped, but still advance
  // time); false when none is queued.
  bool run_next() {
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return false;
      auto first = tasks_.begin();
      now_ = first->first.first;
      entry = std::move(first->second);
      tasks_.erase(first);
      if (!entry.cancelled->load()) ran_at_.push_back(now_);
    }
    if (!entry.cancelled->load()) entry.task();
    return true;
  }
  // Delays of the queued tasks that are not cancelled, from now.
  std::vector<orvane_platform::Duration> pending() const {
    std::lock_guard lock(mutex_);
    std::vector<orvane_platform::Duration> out;
    for (const auto& [key, entry] : tasks_) {
      if (!entry.cancelled->load()) out.push_back(key.first - now_);
    }
    return out;
  }
  std::vector<orvane_platform::Duration> ran_at() const {
    std::lock_guard lock(mutex_);
    return ran_at_;
  }

 private:
  struct Entry {
    orvane_platform::Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  mutable std::mutex mutex_;
  orvane_platform::Duration now_{};
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<orvane_platform::Duration, std::uint64_t>, Entry> tasks_;
  std::vector<orvane_platform::Duration> ran_at_;
};

class RunningMainLoop {
 public:
  RunningMainLoop() : loop_(std::make_shared<orvane_platform::ThreadMainLoop>()), thread_([this] { loop_->run(); }) {}
  ~RunningMainLoop() {
    loop_->quit();
    thread_.join();
  }
  std::shared_ptr<orvane_platform::ThreadMainLoop> loop() const { return loop_; }

 private:
  std::shared_ptr<orvane_platform::ThreadMainLoop> loop_;
  std::thread thread_;
};

class RecordingDelegate final : public VuzuvaDavevozoroDelegate {
 public:
  void supervisorDidBecomeHealthyOn(VuzuvaDavevozoro&, const std::string& url) override {
    std::lock_guard lock(mutex_);
    events_.push_back("healthy " + url);
    changed_.notify_all();
  }
  void supervisorDidExitWith(VuzuvaDavevozoro&, const SupervisorExitReason& reason) override {
    std::lock_guard lock(mutex_);
    events_.push_back(reason.text());
    changed_.notify_all();
  }
  // Waits until `count` events have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

} // namespace orvane_supervisor::testing
