/*
 * Runs tasks from a queue ordered by due time, on threads the queue starts itself or on the thread
 * that calls run(). The executors are thin wrappers round a QueueCore, whose push() adds an entry
 * and whose consume() takes the earliest one once it is due and runs it with the mutex released.
 * They differ in max_threads: 0 for the main loop, 1 for a serial queue, a chosen bound for the
 * pool. The mutex guards the entries and the thread lists, and once stopping is set no further
 * entry is accepted or taken.
 */
#include "companion/platform/src/executors.hpp"

#include "companion/platform/src/system_log.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvane_platform {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration duration) const override { std::this_thread::sleep_for(duration); }
};

// An exception that left a queue's thread would end the process through std::terminate, so it is
// logged here and the thread goes on.
void run_guarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    system_log().write(SystemLogLevel::error, std::string("task failed: ") + e.what());
  } catch (...) {
    system_log().write(SystemLogLevel::error, "task failed");
  }
}

} // namespace

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// A timed task queue consumed by one or more threads: the threads it owns
// (serial queue, pool) or the thread that runs a main loop.
struct QueueCore : std::enable_shared_from_this<QueueCore> {
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  std::mutex mutex;
  std::condition_variable wake;
  // Keyed by due time, then by sequence number, so tasks due at the same instant are taken in the
  // order they were posted: (100, 4) comes before (100, 5).
  std::multimap<std::pair<TimePoint, std::uint64_t>, Entry> entries;
  std::uint64_t next_seq = 0;
  bool stopping = false;
  std::size_t idle = 0;
  std::size_t max_threads = 0;  // 0: the queue owns no threads
  std::vector<std::thread> threads;
  std::vector<std::thread::id> thread_ids;

  ~QueueCore() { stop(); }

  TaskHandle push(Duration delay, Task task) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex);
      if (stopping) return TaskHandle(flag);
      const auto due = std::chrono::steady_clock::now() + (delay.count() > 0 ? delay : Duration::zero());
      entries.emplace(std::make_pair(due, next_seq++), Entry{std::move(task), flag});
      // Threads start on demand: with max_threads 2, the first push starts one, and a push while
      // that one is busy starts the second.
      if (idle == 0 && threads.size() < max_threads) {
        // The thread keeps the queue alive, so a task may drop the last
        // outside reference to its own queue.
        threads.emplace_back([core = shared_from_this()] { core->consume(); });
        thread_ids.push_back(threads.back().get_id());
      }
    }
    wake.notify_one();
    return TaskHandle(flag);
  }

  // Runs tasks until stop().
  void consume() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (entries.empty()) {
        ++idle;
        wake.wait(lock);
        --idle;
        continue;
      }
      auto first = entries.begin();
      // A copy, because the wait below releases the mutex and another thread may erase this entry
      // meanwhile.
      const auto due = first->first.first;
      if (due > std::chrono::steady_clock::now()) {
        ++idle;
        wake.wait_until(lock, due);
        --idle;
        continue;
      }
      Entry entry = std::move(first->second);
      entries.erase(first);
      // Another thread may be needed for the next due task while this one runs.
      if (!entries.empty()) wake.notify_one();
      lock.unlock();
      // Checked after the wait, so cancel() works until this point; a cancelled entry stays
      // queued, with its captures, until it is due.
      if (!entry.cancelled->load()) run_guarded(entry.task);
      // Destroys the task's captures while the mutex is free; a destructor that posts to this
      // queue would deadlock under it.
      entry = {};
      lock.lock();
    }
  }

  void stop() {
    std::vector<std::thread> owned;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      owned.swap(threads);
    }
    wake.notify_all();
    for (auto& thread : owned) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a task of this queue ends it; the thread ends after the task
      } else {
        thread.join();
      }
    }
    // Declared outside the lock's scope so the captures are destroyed after the mutex is released,
    // for the same reason as in consume().
    std::multimap<std::pair<TimePoint, std::uint64_t>, Entry> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(entries);
    }
  }

  bool on_own_thread() {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex);
    for (const auto& id : thread_ids) {
      if (id == self) return true;
    }
    return false;
  }
};

namespace {

// The handle returned has its own flag, apart from those of the single posts. The next run is
// posted after the task returns, so a 10 s interval and a 3 s task give starts about 13 s apart.
// The executor is held by reference and must outlive its queued ticks.
TaskHandle repeat_on(Executor& executor, Duration interval, std::function<void()> task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto shared_task = std::make_shared<std::function<void()>>(std::move(task));
  // Each run schedules the next one; the chain ends once the flag is set.
  auto tick = std::make_shared<std::function<void()>>();
  // A strong pointer in the function would make it own itself and never be freed; the queued task
  // holds the strong one.
  std::weak_ptr<std::function<void()>> weak_tick = tick;
  *tick = [&executor, interval, flag, shared_task, weak_tick] {
    if (flag->load()) return;
    (*shared_task)();
    if (flag->load()) return;
    if (auto next = weak_tick.lock()) executor.post_after(interval, [next] { (*next)(); });
  };
  executor.post_after(interval, [tick] { (*tick)(); });
  return TaskHandle(flag);
}

} // namespace

ThreadMainLoop::ThreadMainLoop() : core_(std::make_shared<QueueCore>()) {}

ThreadMainLoop::~ThreadMainLoop() { quit(); }

void ThreadMainLoop::post(Task task) { core_->push(Duration::zero(), std::move(task)); }

TaskHandle ThreadMainLoop::post_after(Duration delay, Task task) { return core_->push(delay, std::move(task)); }

TaskHandle ThreadMainLoop::repeat(Duration interval, std::function<void()> task) {
  return repeat_on(*this, interval, std::move(task));
}

bool ThreadMainLoop::is_current() const { return core_->on_own_thread(); }

// The loop object must outlive this call, which uses core_ again after consume(). stopping is
// never reset, so run() returns at once if quit() came first.
void ThreadMainLoop::run() {
  {
    std::lock_guard lock(core_->mutex);
    core_->thread_ids = {std::this_thread::get_id()};
  }
  core_->consume();
  std::lock_guard lock(core_->mutex);
  core_->thread_ids.clear();
}

void ThreadMainLoop::quit() {
  {
    // Set under the mutex so that a consumer between its check and its wait cannot miss the wake.
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), core_(std::make_shared<QueueCore>()) {
  core_->max_threads = 1;
}

SerialQueue::~SerialQueue() { core_->stop(); }

void SerialQueue::post(Task task) { core_->push(Duration::zero(), std::move(task)); }

TaskHandle SerialQueue::post_after(Duration delay, Task task) { return core_->push(delay, std::move(task)); }

bool SerialQueue::is_current() const { return core_->on_own_thread(); }

BackgroundPool::BackgroundPool(std::size_t max_threads) : core_(std::make_shared<QueueCore>()) {
  // 0 would mean a queue that owns no threads, where the pool's tasks would never run.
  core_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BackgroundPool::~BackgroundPool() { core_->stop(); }

void BackgroundPool::post(Task task) { core_->push(Duration::zero(), std::move(task)); }

TaskHandle BackgroundPool::post_after(Duration delay, Task task) { return core_->push(delay, std::move(task)); }

std::shared_ptr<Executor> background_pool() {
  // Never destroyed: tasks may still be running while the process exits.
  static auto* pool = new std::shared_ptr<Executor>(std::make_shared<BackgroundPool>());
  return *pool;
}

} // namespace orvane_platform
