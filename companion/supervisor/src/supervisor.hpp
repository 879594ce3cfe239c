#pragma once
// The process supervisor: one object owns one child process. It starts the
// program with an argument list, hands it one line of secrets on standard
// input and closes it, appends the child's output to a log file, probes an
// HTTP health route until the child answers, restarts a crashed child after
// 1, 2, 4, 8 and 16 s, gives up at the sixth crash in a row, and stops the
// child on request, on application quit and on the companion's own
// termination signals. Its delegate hears on the main loop when the child
// became healthy and whenever it ended.
#include "companion/platform/src/executors.hpp"
#include "companion/platform/src/http_client.hpp"
#include "companion/platform/src/processes.hpp"
#include "companion/platform/src/signals.hpp"
#include "companion/supervisor/src/exit_reason.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane_supervisor {

class VuzuvaDavevozoro;

// Held weakly; both calls arrive on the main loop.
class VuzuvaDavevozoroDelegate {
 public:
  virtual ~VuzuvaDavevozoroDelegate() = default;
  virtual void supervisorDidBecomeHealthyOn(VuzuvaDavevozoro& supervisor, const std::string& url) = 0;
  virtual void supervisorDidExitWith(VuzuvaDavevozoro& supervisor, const SupervisorExitReason& reason) = 0;
};

struct SupervisorConfig {
  std::string binary;
  std::map<std::string, std::string> secrets;
  std::string bind;  // "host:port"
  std::string logPath;
  std::vector<std::string> arguments;
  std::optional<std::string> secretsFlag;
  std::string healthPath = "/health";
  double healthTimeout = 15;   // seconds
  double healthInterval = 0.25;
  bool healthProbeEnabled = true;
  // Told the process id of every child it starts, restarts included, before
  // the secrets are written (under the state lock: it must not wait).
  std::function<void(std::int32_t pid)> onSpawn;
};

// Where the supervisor's work runs; tests substitute virtual time.
struct SupervisorRuntime {
  std::shared_ptr<orvane_platform::Executor> main;        // delegate calls, the signal handler
  std::shared_ptr<orvane_platform::Executor> background;  // restarts, SIGKILL escalation
  std::shared_ptr<orvane_platform::Executor> probes;      // health loops (they block)
  std::shared_ptr<orvane_platform::Clock> clock;
  std::shared_ptr<orvane_platform::HttpClient> http;
  bool install_signal_handlers = true;

  // The process-wide pool, the steady clock and the loopback client.
  static SupervisorRuntime with_main(std::shared_ptr<orvane_platform::Executor> main);
};

// The bytes a child receives on standard input: the secrets with "bind"
// added, compact JSON with sorted keys, and a line feed. Throws
// secretsSerializationFailed for text that is not UTF-8.
std::string secrets_line(const std::map<std::string, std::string>& secrets, const std::string& bind);

class VuzuvaDavevozoro : public std::enable_shared_from_this<VuzuvaDavevozoro> {
 public:
  static constexpr std::array<double, 5> backoffSchedule{1, 2, 4, 8, 16};
  static constexpr int maxConsecutiveCrashes = 5;

  static std::shared_ptr<VuzuvaDavevozoro> create(SupervisorConfig config, SupervisorRuntime runtime);
  // A released supervisor sends its running child SIGTERM (no escalation).
  ~VuzuvaDavevozoro();
  VuzuvaDavevozoro(const VuzuvaDavevozoro&) = delete;
  VuzuvaDavevozoro& operator=(const VuzuvaDavevozoro&) = delete;

  // Throws VuzuvaDavevozoroError.
  void start();
  // SIGTERM now, SIGKILL 3 s later; does not wait. Throws notRunning when no
  // child runs (after cancelling a pending restart all the same).
  void stop();
  // SIGKILL and wait for the exit.
  void forceKill();
  bool isRunning() const;
  std::optional<std::int32_t> processIdentifier() const;

  void setDelegate(std::weak_ptr<VuzuvaDavevozoroDelegate> delegate);
  std::shared_ptr<VuzuvaDavevozoroDelegate> delegate() const;
  const SupervisorConfig& config() const { return config_; }

  // SIGTERM, up to 3 s for the exit, then SIGKILL. Quit and signal paths.
  void terminateSynchronously();
  // The same for every live supervisor, one after another.
  static void terminateAllInstances();

 private:
  VuzuvaDavevozoro(SupervisorConfig config, SupervisorRuntime runtime);

  void spawnLocked();
  void handleChildExit(const std::shared_ptr<orvane_platform::ChildProcess>& process,
                       orvane_platform::ExitStatus status);
  void scheduleHealthProbeLocked();
  static void probeUntilHealthy(const std::weak_ptr<VuzuvaDavevozoro>& weak, const SupervisorRuntime& runtime,
                                const std::string& url, orvane_platform::TimePoint deadline,
                                orvane_platform::Duration interval, const orvane_platform::TaskHandle& loop);
  static bool probeOnce(orvane_platform::HttpClient& http, const std::string& url);
  void healthDeadline(const orvane_platform::TaskHandle& self_handle);
  void scheduleKillEscalation(const std::shared_ptr<orvane_platform::ChildProcess>& process);
  void deliverExit(const SupervisorExitReason& reason);
  void deliverHealthy(const std::string& url);
  void installAppQuitHooks();
  static void installSignalHandlersIfNeeded(const SupervisorRuntime& runtime);

  const SupervisorConfig config_;
  const SupervisorRuntime runtime_;

  // Stands for the state queue: every field below is touched only under it,
  // and nothing that waits for another thread runs while it is held.
  mutable std::mutex state_;
  std::shared_ptr<orvane_platform::ChildProcess> child_;
  int logHandle_ = -1;
  int consecutiveCrashes_ = 0;
  bool stopping_ = false;
  orvane_platform::TaskHandle healthWorkItem_;
  orvane_platform::TaskHandle pendingRestart_;
  bool healthTimeoutLatched_ = false;
  orvane_platform::signals::HookToken willTerminateObserver_ = 0;

  mutable std::mutex delegate_mutex_;
  std::weak_ptr<VuzuvaDavevozoroDelegate> delegate_;
};

} // namespace orvane_supervisor
