/*
 * Keeps a list of background tasks and hands observers a fresh sorted copy after each change.
 * Changes find their task by id, update its times, and those that can finish a task also trim the
 * finished ones before the observers are called. Tasks stay in insertion order in the list itself;
 * sorting happens only on copies. All times come from one replaceable clock.
 */
#include "companion/actions/src/activity_center.hpp"

#include "core/src/uuid.hpp"

#include <algorithm>
#include <set>

namespace orvane_actions {

namespace {

std::chrono::system_clock::time_point read(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Falls back to the last update for a finished task that has no end time.
std::chrono::system_clock::time_point finish_time(const BackgroundTask& t) { return t.endedAt.value_or(t.updatedAt); }

// Finished tasks, latest end first, stable.
std::vector<BackgroundTask> finished_in_order(const std::vector<BackgroundTask>& tasks) {
  std::vector<BackgroundTask> finished;
  for (const auto& t : tasks)
    if (!t.isActive()) finished.push_back(t);
  // Tasks with the same end time keep the order in which they were added.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const BackgroundTask& a, const BackgroundTask& b) { return finish_time(a) > finish_time(b); });
  return finished;
}

} // namespace

// updatedAt can copy startedAt only because the header declares startedAt first: members are
// initialised in declaration order, not in the order written here.
BackgroundTask::BackgroundTask(std::string id_, std::string title_, std::optional<std::string> detail_,
                               BackgroundTaskStatus status_, std::optional<double> progress_, const WallClock& clock)
    : id(std::move(id_)),
      title(std::move(title_)),
      detail(std::move(detail_)),
      status(std::move(status_)),
      progress(progress_),
      startedAt(read(clock)),
      updatedAt(startedAt) {}

ActivityCenter::ActivityCenter(WallClock clock) : clock_(std::move(clock)) {}

ActivityCenter& ActivityCenter::shared() {
  static ActivityCenter center;
  return center;
}

std::chrono::system_clock::time_point ActivityCenter::now() const { return read(clock_); }

ActivityCenter::Token ActivityCenter::observe(Observer observer) {
  Token token = orvane_core::uuid::new_v4();
  // Stored before the first call, so an observer that changes a task from inside that call is
  // already notified of it.
  observers_[token] = observer;
  observer(snapshot());
  return token;
}

void ActivityCenter::unobserve(const Token& token) { observers_.erase(token); }

std::vector<BackgroundTask> ActivityCenter::snapshot() const {
  std::vector<BackgroundTask> active;
  for (const auto& t : tasks_)
    if (t.isActive()) active.push_back(t);
  std::stable_sort(active.begin(), active.end(),
                   [](const BackgroundTask& a, const BackgroundTask& b) { return a.updatedAt > b.updatedAt; });
  std::vector<BackgroundTask> finished = finished_in_order(tasks_);
  active.insert(active.end(), finished.begin(), finished.end());
  return active;
}

// Adds a task or, when the id is known, updates the stored one. An update keeps the start time,
// and keeps the old detail if the new task has none, but progress is always replaced, also by
// nothing.
void ActivityCenter::push(BackgroundTask task) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const BackgroundTask& t) { return t.id == task.id; });
  if (it == tasks_.end()) {
    if (!task.isActive()) task.endedAt = now();
    tasks_.push_back(std::move(task));
  } else {
    it->title = std::move(task.title);
    if (task.detail) it->detail = std::move(task.detail);
    it->status = std::move(task.status);
    it->progress = task.progress;
    it->updatedAt = now();
    // The end time is set once. A further update to a finished task does not move it up among the
    // finished ones.
    if (!it->isActive() && !it->endedAt) it->endedAt = it->updatedAt;
  }
  // Trimming comes before the call to observers, so they do not see more finished tasks than are
  // kept. It may erase elements, so the iterator must not be used after it.
  prune();
  notify();
}

void ActivityCenter::setStatus(const std::string& id, BackgroundTaskStatus status, std::optional<std::string> detail) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const BackgroundTask& t) { return t.id == id; });
  // An unknown id, such as a task already trimmed or cleared, is ignored and nobody is notified.
  if (it == tasks_.end()) return;
  it->status = std::move(status);
  it->updatedAt = now();
  if (detail) it->detail = std::move(detail);
  if (!it->isActive() && !it->endedAt) it->endedAt = it->updatedAt;
  prune();
  notify();
}

void ActivityCenter::setProgress(const std::string& id, double fraction, std::optional<std::string> detail) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const BackgroundTask& t) { return t.id == id; });
  if (it == tasks_.end()) return;
  // Stored as given, with no clamping to a range. The status stays the same, so no task can finish
  // here and no trimming is needed.
  it->progress = fraction;
  it->updatedAt = now();
  if (detail) it->detail = std::move(detail);
  notify();
}

void ActivityCenter::clearFinished() {
  std::erase_if(tasks_, [](const BackgroundTask& t) { return !t.isActive(); });
  notify();
}

std::size_t ActivityCenter::activeCount() const {
  return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return t.isActive(); }));
}

void ActivityCenter::prune() {
  const std::vector<BackgroundTask> finished = finished_in_order(tasks_);
  if (finished.size() <= finishedRetention) return;
  std::set<std::string> forget;
  // With the default of 5 and seven finished tasks, entries 5 and 6, the two that ended first, are
  // dropped. Ids are collected because the sorted list holds copies; as push keeps ids unique, no
  // active task is caught.
  for (std::size_t i = finishedRetention; i < finished.size(); ++i) forget.insert(finished[i].id);
  std::erase_if(tasks_, [&](const BackgroundTask& t) { return forget.contains(t.id); });
}

void ActivityCenter::notify() {
  // One snapshot serves the whole round. Calls follow the order of the random tokens, not that of
  // registration.
  const std::vector<BackgroundTask> snap = snapshot();
  // Observers registered or removed during the calls do not change this round.
  const std::map<Token, Observer> current = observers_;
  for (const auto& [token, observer] : current) observer(snap);
}

} // namespace orvane_actions
