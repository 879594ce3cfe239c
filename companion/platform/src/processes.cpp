/*
 * Starts child processes and reports how they end. spawn_process() starts a child, opens a pidfd
 * for it, wraps both in a ChildProcess and hands that to the Reaper. The reaper's single thread
 * sleeps in epoll, collects an exited child with waitid(), stores the status in the child's shared
 * State, wakes the waiters and then runs the exit callback. run_to_completion() goes round the
 * reaper and waits on the calling thread.
 */
#include "companion/platform/src/processes.hpp"

#include "companion/platform/src/system_log.hpp"

#include "core/src/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace orvane_platform {

namespace {

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage
// for C++ callers.
int pidfd_open(pid_t pid, unsigned int flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

int pidfd_send_signal(int pidfd, int signal, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, info, flags));
}

} // namespace

struct ChildProcess::State {
  mutable std::mutex mutex;
  mutable std::condition_variable exited;
  std::optional<ExitStatus> status;
};

ChildProcess::ChildProcess(pid_t pid, int pidfd, int stdin_fd)
    : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd), state_(std::make_shared<State>()) {}

// The reaper holds a reference until it has collected the child, so a watched pidfd is not closed,
// nor its number reused, before that.
ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ChildProcess::is_running() const {
  std::lock_guard lock(state_->mutex);
  return !state_->status.has_value();
}

// The child may exit after the check, but the pidfd still names that process, so the signal cannot
// reach another one that got the same pid.
bool ChildProcess::send_signal(int signal) const {
  if (!is_running()) return false;
  return pidfd_send_signal(pidfd_, signal, nullptr, 0) == 0;
}

// An empty result means the timeout passed. The status is set before the exit callback runs, so
// this may return before the callback has finished.
std::optional<ExitStatus> ChildProcess::wait_for_exit(Duration timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->exited.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
  return state_->status;
}

// Hands the descriptor to the caller, who must close it; a second call returns -1.
int ChildProcess::take_stdin() {
  const int fd = stdin_fd_;
  stdin_fd_ = -1;
  return fd;
}

namespace {

// An exit with code 3 gives {false, 3}; death by SIGKILL gives {true, 9}.
ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{false, info.si_status};
  return ExitStatus{true, info.si_status};
}

} // namespace

// One thread that waits on the pidfds of all children and reaps each one.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // lives as long as the process
    return *reaper;
  }

  bool watch(const std::shared_ptr<ChildProcess>& child, ExitCallback on_exit) {
    // Held until the entry is in watched_: a child that has already exited wakes the reaper at
    // once, and reap() could otherwise collect its status and find no entry to report it to.
    std::lock_guard lock(mutex_);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = child->pidfd_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, child->pidfd_, &event) != 0) return false;
    watched_[child->pidfd_] = Watched{child, std::move(on_exit)};
    return true;
  }

 private:
  struct Watched {
    std::shared_ptr<ChildProcess> child;
    ExitCallback on_exit;
  };

  Reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        system_log().write(SystemLogLevel::fault, std::string("child reaper stopped: ") + std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) reap(events[i].data.fd);
    }
  }

  void reap(int pidfd) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
      if (errno != ECHILD) return;  // try again on the next wake
      info.si_code = CLD_KILLED;    // reaped elsewhere: report it as gone
      info.si_status = SIGKILL;
    } else if (info.si_pid == 0) {
      return;  // not exited yet
    }
    Watched watched;
    {
      std::lock_guard lock(mutex_);
      auto it = watched_.find(pidfd);
      if (it == watched_.end()) return;
      watched = std::move(it->second);
      watched_.erase(it);
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
    }
    const ExitStatus status = status_of(info);
    {
      std::lock_guard lock(watched.child->state_->mutex);
      watched.child->state_->status = status;
    }
    watched.child->state_->exited.notify_all();
    if (watched.on_exit) {
      try {
        // Runs on the reaper thread without mutex_, so it may start another child, but while it
        // blocks no other watched child's exit is noticed.
        watched.on_exit(watched.child, status);
      } catch (...) {
        system_log().write(SystemLogLevel::error, "child exit handler failed");
      }
    }
  }

  int epoll_;
  std::mutex mutex_;
  std::map<int, Watched> watched_;
};

namespace {

// The one start every child goes through (environment without the secrets,
// default signals, no stray descriptors); ours stay in the companion's
// session so a terminal's signals reach them as before.
std::expected<pid_t, int> spawn_raw(const SpawnOptions& options, int stdin_read) {
  orvane_core::process::Launch launch;
  launch.program = options.program;
  launch.args = options.args;
  launch.env = orvane_core::process::inherited_environment();
  launch.new_session = false;
  launch.stdin_fd = stdin_read;
  launch.stdout_fd = options.output_fd;
  launch.stderr_fd = options.output_fd;
  auto pid = orvane_core::process::start(launch);
  if (!pid) return std::unexpected(pid.error().code);
  return *pid;
}

} // namespace

// on_exit can run before this returns, as the child may exit as soon as it is watched.
std::expected<std::shared_ptr<ChildProcess>, int> spawn_process(const SpawnOptions& options, ExitCallback on_exit) {
  // A write to the pipe of a child that has already gone must fail with
  // EPIPE, not end the companion.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps the write end out of the child, which would otherwise hold its own stdin open
  // and never see end of file.
  if (options.stdin_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  const auto spawned = spawn_raw(options, pipe_fds[0]);
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (!spawned) {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return std::unexpected(spawned.error());
  }
  const pid_t pid = *spawned;
  // Nobody else reaps our children, so the id cannot be reused before the
  // pidfd is open.
  const int pidfd = pidfd_open(pid, 0);
  // Without a pidfd the reaper could not collect this child later, so it is killed and waited for
  // here.
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return std::unexpected(err);
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // Owns both descriptors from here, so the error path below closes neither.
  auto child = std::make_shared<ChildProcess>(pid, pidfd, pipe_fds[1]);
  if (!Reaper::instance().watch(child, std::move(on_exit))) {
    const int err = errno;
    pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    return std::unexpected(err);
  }
  return child;
}

// Blocks without a time limit and collects the child itself; the reaper waits only on pidfds given
// to watch(), so the two do not compete. A non-zero exit code is a result, not an error.
std::expected<ExitStatus, int> run_to_completion(const std::string& program, const std::vector<std::string>& args) {
  const auto pid = spawn_raw(SpawnOptions{program, args, false, -1}, -1);
  if (!pid) return std::unexpected(pid.error());
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status_of(info);
}

} // namespace orvane_platform
