#pragma once
// The companion's list of long-running operations (model installs and
// imports) and the fan-out of each change to the views that show them.
// Main loop only; no lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane_actions {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct BackgroundTaskStatus {
  enum class Kind { failed, queued, running, done, cancelled };
  Kind kind = Kind::queued;
  std::string message;  // failed

  static BackgroundTaskStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static BackgroundTaskStatus queued() { return {Kind::queued, {}}; }
  static BackgroundTaskStatus running() { return {Kind::running, {}}; }
  static BackgroundTaskStatus done() { return {Kind::done, {}}; }
  static BackgroundTaskStatus cancelled() { return {Kind::cancelled, {}}; }

  bool is_active() const { return kind == Kind::queued || kind == Kind::running; }
  bool operator==(const BackgroundTaskStatus& other) const {
    return kind == other.kind && (kind != Kind::failed || message == other.message);
  }
};

struct BackgroundTask {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  BackgroundTaskStatus status;
  std::optional<double> progress;
  std::chrono::system_clock::time_point startedAt;
  std::chrono::system_clock::time_point updatedAt;
  std::optional<std::chrono::system_clock::time_point> endedAt;

  // Reads the clock once for both times.
  BackgroundTask(std::string id, std::string title, std::optional<std::string> detail, BackgroundTaskStatus status,
                 std::optional<double> progress = std::nullopt, const WallClock& clock = {});

  bool isActive() const { return status.is_active(); }
  bool operator==(const BackgroundTask&) const = default;
};

class ActivityCenter {
 public:
  using Observer = std::function<void(const std::vector<BackgroundTask>&)>;
  using Token = std::string;  // a random UUID

  explicit ActivityCenter(WallClock clock = {});
  static ActivityCenter& shared();

  // Registers the observer and calls it at once with the snapshot.
  Token observe(Observer observer);
  void unobserve(const Token& token);

  // Active tasks (latest update first), then finished ones (latest end
  // first); both orders stable.
  std::vector<BackgroundTask> snapshot() const;
  void push(BackgroundTask task);
  void setStatus(const std::string& id, BackgroundTaskStatus status, std::optional<std::string> detail = std::nullopt);
  void setProgress(const std::string& id, double fraction, std::optional<std::string> detail = std::nullopt);
  void clearFinished();
  std::size_t activeCount() const;

  const std::vector<BackgroundTask>& tasks() const { return tasks_; }
  std::size_t finishedRetention = 5;

 private:
  std::chrono::system_clock::time_point now() const;
  void prune();
  void notify();

  WallClock clock_;
  std::vector<BackgroundTask> tasks_;
  std::map<Token, Observer> observers_;
};

} // namespace orvane_actions
