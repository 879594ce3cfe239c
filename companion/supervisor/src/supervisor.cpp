/*
 * Runs one child process from spawn to exit report. start() and the delayed restart both enter
 * spawnLocked(), which opens the log, spawns, writes the secrets and queues a health loop; the
 * exit callback enters handleChildExit(), which picks the reason, may queue a restart and posts
 * the report to the main loop. Stops and the health deadline mark stopping_ under state_ and send
 * a signal; the exit handler later reads those marks to tell a wanted end from a crash. Callbacks
 * hold the supervisor weakly, so they do nothing once it is released.
 */
#include "companion/supervisor/src/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace orvane_supervisor {

using orvane_platform::ChildProcess;
using orvane_platform::Duration;
using orvane_platform::ExitStatus;
using orvane_platform::TaskHandle;
using orvane_platform::TimePoint;

namespace {

// Takes fractions, which the whole-tick Duration is cast from: 0.25 becomes 250 ms. Anything finer
// than one tick is cut off.
Duration seconds(double value) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

// Shared by the queued escalation after stop() and the blocking wait in terminateSynchronously(),
// so both give a child the same grace.
constexpr auto kill_escalation_delay = std::chrono::seconds(3);
// Bounds a single request, so a server that accepts but does not answer cannot hold the health
// loop past its deadline for long.
constexpr auto probe_timeout = std::chrono::seconds(1);

// Every live supervisor, for the process-wide termination.
std::mutex instancesLock;
// The caller must hold instancesLock. The map is allocated once and not freed, so a supervisor
// destroyed during static destruction can still erase its entry.
std::map<VuzuvaDavevozoro*, std::weak_ptr<VuzuvaDavevozoro>>& instances() {
  static auto* all = new std::map<VuzuvaDavevozoro*, std::weak_ptr<VuzuvaDavevozoro>>();
  return *all;
}

// True for a folder as well, and false for any stat failure, not just a missing path.
bool file_exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

} // namespace

// The pool serves both background and probes; as they are separate fields, a caller can replace
// one and leave the other in real time.
SupervisorRuntime SupervisorRuntime::with_main(std::shared_ptr<orvane_platform::Executor> main) {
  SupervisorRuntime runtime;
  runtime.main = std::move(main);
  runtime.background = orvane_platform::background_pool();
  runtime.probes = orvane_platform::background_pool();
  runtime.clock = orvane_platform::steady_clock();
  runtime.http = orvane_platform::loopback_http_client();
  return runtime;
}

// "bind" is assigned after the loop, so a secret of that name is overwritten by the real address.
// The sorted order comes from the JSON object's default map, not from the input.
std::string secrets_line(const std::map<std::string, std::string>& secrets, const std::string& bind) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : secrets) object[key] = value;
  object["bind"] = bind;
  try {
    return object.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    // The library's text names the byte and its index, never the value.
    throw VuzuvaDavevozoroError::secretsSerializationFailed(e.what());
  }
}

// The constructor is private and weak_from_this() works only once a shared_ptr owns the object, so
// registration and hooks happen here rather than in the constructor. No child is started yet.
std::shared_ptr<VuzuvaDavevozoro> VuzuvaDavevozoro::create(SupervisorConfig config, SupervisorRuntime runtime) {
  std::shared_ptr<VuzuvaDavevozoro> supervisor(new VuzuvaDavevozoro(std::move(config), std::move(runtime)));
  {
    std::lock_guard lock(instancesLock);
    instances()[supervisor.get()] = supervisor;
  }
  supervisor->installAppQuitHooks();
  if (supervisor->runtime_.install_signal_handlers) installSignalHandlersIfNeeded(supervisor->runtime_);
  return supervisor;
}

VuzuvaDavevozoro::VuzuvaDavevozoro(SupervisorConfig config, SupervisorRuntime runtime)
    : config_(std::move(config)), runtime_(std::move(runtime)) {}

// The hook and the registry entry go first, so quit paths stop finding this object. instancesLock
// is released before state_ is taken, so the two are not held together here. The child's later
// exit finds an expired weak pointer and is not reported.
VuzuvaDavevozoro::~VuzuvaDavevozoro() {
  orvane_platform::signals::remove_will_terminate_hook(willTerminateObserver_);
  {
    std::lock_guard lock(instancesLock);
    instances().erase(this);
  }
  std::lock_guard lock(state_);
  healthWorkItem_.cancel();
  pendingRestart_.cancel();
  if (child_ && child_->is_running()) child_->send_signal(SIGTERM);
  if (logHandle_ >= 0) ::close(logHandle_);
}

void VuzuvaDavevozoro::setDelegate(std::weak_ptr<VuzuvaDavevozoroDelegate> delegate) {
  std::lock_guard lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

// Returns null once the delegate is gone. The strong pointer keeps it alive for the length of the
// call made through it.
std::shared_ptr<VuzuvaDavevozoroDelegate> VuzuvaDavevozoro::delegate() const {
  std::lock_guard lock(delegate_mutex_);
  return delegate_.lock();
}

// Tests child_ rather than is_running(): a child that has ended but whose exit is not yet handled
// still counts, as its log handle is still open. The crash count is kept, so after six crashes in
// a row one more gives up at once.
void VuzuvaDavevozoro::start() {
  std::lock_guard lock(state_);
  if (child_) throw VuzuvaDavevozoroError::alreadyRunning();
  stopping_ = false;
  spawnLocked();
}

// The caller holds state_. That also makes an early exit callback wait in handleChildExit() until
// child_ is set; otherwise it would not match and the exit would be lost. Failures up to the spawn
// leave no child behind, while a failed secrets write leaves child_ set for the exit handler to
// clear.
void VuzuvaDavevozoro::spawnLocked() {
  if (!file_exists(config_.binary)) {
    throw VuzuvaDavevozoroError::spawnFailed("binary not found at " + config_.binary);
  }
  std::vector<std::string> args;
  if (config_.secretsFlag) args.push_back(*config_.secretsFlag);
  args.insert(args.end(), config_.arguments.begin(), config_.arguments.end());

  // Built before the log is opened or a process exists, so an encoding error has nothing to undo.
  const std::string line = secrets_line(config_.secrets, config_.bind);

  if (!file_exists(config_.logPath)) {
    std::error_code ignored;
    // An error here is ignored because the open below fails too and reports the cause through
    // errno.
    std::filesystem::create_directories(std::filesystem::path(config_.logPath).parent_path(), ignored);
    // The gateway's output names keys and paths: for this user's eyes only.
    const int created = ::open(config_.logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
  }
  // Appended to only: across restarts and across runs of the companion.
  const int log = ::open(config_.logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0) throw VuzuvaDavevozoroError::logFileOpenFailed(config_.logPath, std::strerror(errno));

  // A strong pointer in the exit callback would keep the supervisor alive as long as its child,
  // and the destructor's SIGTERM would not be sent on release.
  std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
  orvane_platform::SpawnOptions options{config_.binary, args, true, log};
  auto spawned = orvane_platform::spawn_process(
      options, [weak](const std::shared_ptr<ChildProcess>& process, ExitStatus status) {
        if (auto self = weak.lock()) self->handleChildExit(process, status);
      });
  if (!spawned) {
    ::close(log);
    throw VuzuvaDavevozoroError::spawnFailed(std::strerror(spawned.error()));
  }
  // From here the exit handler owns the cleanup: it closes logHandle_ and resets child_.
  child_ = *spawned;
  logHandle_ = log;
  if (config_.onSpawn) config_.onSpawn(child_->pid());

  const int input = child_->take_stdin();
  std::size_t written = 0;
  int write_error = 0;
  // A pipe may accept only part of a long line, so the loop resumes at the first unwritten byte;
  // an interrupted write is simply repeated.
  while (written < line.size()) {
    const ssize_t n = ::write(input, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error = errno;  // EPIPE when the child is already gone (SIGPIPE is ignored)
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing gives the child end of input, so it can read to the end. A close error is kept only if
  // no write error came first.
  if (::close(input) != 0 && write_error == 0) write_error = errno;
  // A child without its full secrets must not go on. stopping_ is still false, so besides this
  // exception its SIGKILL is later reported as a crash and may lead to a restart.
  if (write_error != 0) {
    child_->send_signal(SIGKILL);
    throw VuzuvaDavevozoroError::spawnFailed(std::strerror(write_error));
  }

  if (config_.healthProbeEnabled) scheduleHealthProbeLocked();
}

// Clears the child's state, classifies the exit and queues any restart under one lock. The restart
// is queued before the report is posted, so a delegate hearing of a crash can already cancel it
// through stop().
void VuzuvaDavevozoro::handleChildExit(const std::shared_ptr<ChildProcess>& process, ExitStatus status) {
  std::optional<SupervisorExitReason> report;
  {
    std::lock_guard lock(state_);
    if (child_ != process) return;  // a child this supervisor no longer owns
    if (logHandle_ >= 0) ::close(logHandle_);
    logHandle_ = -1;
    child_.reset();
    healthWorkItem_.cancel();
    healthWorkItem_ = {};

    // Must come before the stopping_ test: healthDeadline() sets both flags, and the other order
    // would report a timeout as stopped or killed.
    if (healthTimeoutLatched_) {
      healthTimeoutLatched_ = false;
      stopping_ = false;
      report = SupervisorExitReason::healthTimeout();
    } else if (stopping_) {
      // Any end after a stop request is a wanted one, even with a nonzero status. SIGKILL alone is
      // told apart, as killed.
      stopping_ = false;
      report = (status.signaled && status.code == SIGKILL) ? SupervisorExitReason::killed()
                                                           : SupervisorExitReason::stopped();
    } else if (status.signaled || status.code != 0) {
      // For a signal, status.code is the signal number and fills both values: SIGKILL gives
      // crashed(9, 9).
      const auto reason = status.signaled ? SupervisorExitReason::crashed(status.code, status.code)
                                          : SupervisorExitReason::crashed(status.code, std::nullopt);
      ++consecutiveCrashes_;
      if (consecutiveCrashes_ <= maxConsecutiveCrashes) {
        // The count is already raised, so the first crash reads index 0 (1 s) and the fifth index
        // 4 (16 s). A sixth fails the test above, which keeps the index inside the array.
        const Duration delay = seconds(backoffSchedule[static_cast<std::size_t>(consecutiveCrashes_ - 1)]);
        std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
        pendingRestart_ = runtime_.background->post_after(delay, [weak] {
          auto self = weak.lock();
          if (!self) return;
          std::optional<std::string> failure;
          {
            std::lock_guard lock(self->state_);
            // Checked again under the lock, since a stop or a manual start may have come in after
            // this task was queued.
            if (self->stopping_ || self->child_) return;
            try {
              self->spawnLocked();
            } catch (const std::exception& e) {
              failure = e.what();
            }
          }
          // A spawn that failed before child_ was set has no exit event, so without this report
          // the delegate would not learn that restarting ended.
          if (failure) self->deliverExit(SupervisorExitReason::spawnFailed(*failure));
        });
        report = reason;
      } else {
        report = SupervisorExitReason::restartLimitExceeded();
      }
    } else {
      stopping_ = false;
      report = SupervisorExitReason::stopped();
    }
  }
  deliverExit(*report);
}

// The deadline is fixed here, so time spent waiting for a pool thread counts against
// healthTimeout. The handle is kept in healthWorkItem_ and copied into the loop; both share one
// flag, which is how a later cancel reaches it.
void VuzuvaDavevozoro::scheduleHealthProbeLocked() {
  const TimePoint deadline = runtime_.clock->now() + seconds(config_.healthTimeout);
  const std::string url = "http://" + config_.bind + config_.healthPath;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const TaskHandle handle(flag);
  healthWorkItem_ = handle;
  std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
  runtime_.probes->post([weak, url, deadline, handle, runtime = runtime_, interval = config_.healthInterval] {
    if (!handle.cancelled()) probeUntilHealthy(weak, runtime, url, deadline, seconds(interval), handle);
  });
}

// Holds the supervisor only for each short step, so a released supervisor
// ends its loop (and hears nothing more) at the next step.
void VuzuvaDavevozoro::probeUntilHealthy(const std::weak_ptr<VuzuvaDavevozoro>& weak, const SupervisorRuntime& runtime,
                                         const std::string& url, TimePoint deadline, Duration interval,
                                         const TaskHandle& loop) {
  const auto& clock = *runtime.clock;
  auto deadline_passed = [&] {
    if (clock.now() < deadline) return false;
    if (auto self = weak.lock()) self->healthDeadline(loop);
    return true;
  };
  for (;;) {
    if (deadline_passed()) return;
    {
      // self is declared before the lock and so released after it. If it is the last owner, the
      // destructor needs state_ itself and would otherwise block on it.
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->state_);
      // A loop whose child ended (or that a newer spawn replaced) stops here.
      if (self->stopping_ || !self->child_ || loop.cancelled()) return;
    }
    if (probeOnce(*runtime.http, url)) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->state_);
        // One healthy answer ends the run of crashes, so the next crash waits 1 s again.
        self->consecutiveCrashes_ = 0;
      }
      self->deliverHealthy(url);
      return;
    }
    clock.sleep_for(interval);
  }
}

bool VuzuvaDavevozoro::probeOnce(orvane_platform::HttpClient& http, const std::string& url) {
  orvane_platform::HttpRequest request;
  request.url = url;
  request.timeout = probe_timeout;
  const auto response = http.send(request);
  return response && response->status == 200;
}

// Both flags are set under the lock before the signal goes out, so the exit handler cannot see the
// child end without them.
void VuzuvaDavevozoro::healthDeadline(const TaskHandle& self_handle) {
  std::shared_ptr<ChildProcess> target;
  {
    std::lock_guard lock(state_);
    // A cancelled loop (stop, kill, exit) no longer speaks for the child.
    if (self_handle.cancelled() || !child_ || !child_->is_running()) return;
    healthTimeoutLatched_ = true;
    stopping_ = true;
    target = child_;
  }
  target->send_signal(SIGTERM);
  scheduleKillEscalation(target);
}

// Comparing child_ with the remembered object, not a process id, keeps the signal from a later
// child even if the system reuses the id.
void VuzuvaDavevozoro::scheduleKillEscalation(const std::shared_ptr<ChildProcess>& process) {
  std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
  std::weak_ptr<ChildProcess> weak_child = process;
  runtime_.background->post_after(kill_escalation_delay, [weak, weak_child] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->state_);
    // Only the child that was asked to stop: never one started since.
    auto target = weak_child.lock();
    if (target && self->child_ == target && target->is_running()) target->send_signal(SIGKILL);
  });
}

// stopping_ stays set even when this throws, and the next start() clears it. Until then it also
// holds back a restart task that was already past its cancellation.
void VuzuvaDavevozoro::stop() {
  std::shared_ptr<ChildProcess> target;
  {
    std::lock_guard lock(state_);
    stopping_ = true;
    pendingRestart_.cancel();
    pendingRestart_ = {};
    healthWorkItem_.cancel();
    healthWorkItem_ = {};
    if (!child_ || !child_->is_running()) throw VuzuvaDavevozoroError::notRunning();
    target = child_;
  }
  target->send_signal(SIGTERM);
  scheduleKillEscalation(target);
}

void VuzuvaDavevozoro::forceKill() {
  std::shared_ptr<ChildProcess> target;
  {
    std::lock_guard lock(state_);
    if (!child_ || !child_->is_running()) return;
    stopping_ = true;
    pendingRestart_.cancel();
    pendingRestart_ = {};
    healthWorkItem_.cancel();
    healthWorkItem_ = {};
    target = child_;
    target->send_signal(SIGKILL);
  }
  // Waits without state_, because the exit handler needs that lock. The killed report still
  // arrives separately on the main loop.
  while (!target->wait_for_exit(std::chrono::seconds(60))) {
  }
}

bool VuzuvaDavevozoro::isRunning() const {
  std::lock_guard lock(state_);
  return child_ && child_->is_running();
}

std::optional<std::int32_t> VuzuvaDavevozoro::processIdentifier() const {
  std::lock_guard lock(state_);
  if (child_ && child_->is_running()) return child_->pid();
  return std::nullopt;
}

// Blocks the calling thread and does not wait again after SIGKILL. Setting stopping_ keeps the
// exit from being restarted and ends a running health loop at its next check.
void VuzuvaDavevozoro::terminateSynchronously() {
  std::shared_ptr<ChildProcess> target;
  {
    std::lock_guard lock(state_);
    if (!child_ || !child_->is_running()) return;
    stopping_ = true;
    target = child_;
  }
  target->send_signal(SIGTERM);
  // The reaper's exit event, rather than a second wait racing it.
  if (!target->wait_for_exit(kill_escalation_delay)) target->send_signal(SIGKILL);
}

// Strong pointers are collected under the lock and used after it is released. The destructor takes
// instancesLock too, so dropping the last owner while holding it would deadlock.
void VuzuvaDavevozoro::terminateAllInstances() {
  std::vector<std::shared_ptr<VuzuvaDavevozoro>> all;
  {
    std::lock_guard lock(instancesLock);
    for (const auto& [key, weak] : instances()) {
      if (auto supervisor = weak.lock()) all.push_back(std::move(supervisor));
    }
  }
  for (const auto& supervisor : all) supervisor->terminateSynchronously();
}

void VuzuvaDavevozoro::installAppQuitHooks() {
  std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
  willTerminateObserver_ = orvane_platform::signals::add_will_terminate_hook([weak] {
    if (auto self = weak.lock()) self->terminateSynchronously();
  });
}

void VuzuvaDavevozoro::installSignalHandlersIfNeeded(const SupervisorRuntime& runtime) {
  // The children go first, as raising the signal with its default action ends this process.
  orvane_platform::signals::install_termination_handler(runtime.main, [](int signal) {
    terminateAllInstances();
    orvane_platform::signals::raise_with_default_action(signal);
  });
}

// Both the supervisor and its delegate are looked up when the task runs, not when it is posted, so
// a report is dropped if either is gone by then.
void VuzuvaDavevozoro::deliverExit(const SupervisorExitReason& reason) {
  std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
  runtime_.main->post([weak, reason] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) delegate->supervisorDidExitWith(*self, reason);
  });
}

void VuzuvaDavevozoro::deliverHealthy(const std::string& url) {
  std::weak_ptr<VuzuvaDavevozoro> weak = weak_from_this();
  runtime_.main->post([weak, url] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate()) delegate->supervisorDidBecomeHealthyOn(*self, url);
  });
}

} // namespace orvane_supervisor
