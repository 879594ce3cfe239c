#include "core/src/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>


extern char** environ;

namespace orvane_core::process {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec descriptor numbered 3 or higher: should the gateway run with
// one of 0-2 closed, a pipe end could otherwise take that number and the
// child's dup2 onto it would keep it close-on-exec.
std::expected<Fd, std::string> above_standard(int fd) {
  if (fd >= 3) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected("pipe: " + os_error(err));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + os_error(errno));
  auto r = above_standard(fds[0]);
  auto w = above_standard(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  ::fcntl(r->get(), F_SETFL, ::fcntl(r->get(), F_GETFL) | O_NONBLOCK);
  return Pipe{std::move(*r), std::move(*w)};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::unexpected<StartError> start_error(int code, std::string text) {
  return std::unexpected(StartError{code, std::move(text)});
}

std::expected<pid_t, StartError> start_child(const Launch& c) {
  if (c.program.empty()) return start_error(EINVAL, "no program given");
  if (has_nul(c.program) || has_nul(c.cwd)) return start_error(EINVAL, "a path holds a NUL byte");
  for (const auto& a : c.args) {
    if (has_nul(a)) return start_error(EINVAL, "an argument holds a NUL byte");
  }

  std::vector<std::string> env_text;
  for (const auto& [name, value] : c.env) {
    if (is_secret_variable(name)) continue;
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return start_error(EINVAL, "an environment variable name or value is malformed");
    }
    env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text;
  arg_text.push_back(c.program);
  arg_text.insert(arg_text.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return start_error(rc, os_error(rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return start_error(rc, os_error(rc));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // Each standard stream is the caller's descriptor or /dev/null.
  auto stream = [&](int given, int target, int flags) {
    return given >= 0 ? posix_spawn_file_actions_adddup2(&actions, given, target)
                      : posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  int rc = 0;
  if (!c.cwd.empty()) rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&actions, c.cwd.c_str());
  rc = rc ? rc : stream(c.stdin_fd, 0, O_RDONLY);
  rc = rc ? rc : stream(c.stdout_fd, 1, O_WRONLY);
  rc = rc ? rc : stream(c.stderr_fd, 2, O_WRONLY);
  // Whatever else is open here (sockets, database files, pipes of other
  // children, descriptors a library opened without close-on-exec) stays
  // behind.
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.new_session) flags |= POSIX_SPAWN_SETSID;
  rc = rc ? rc : posix_spawnattr_setsigmask(&attr, &none);
  rc = rc ? rc : posix_spawnattr_setsigdefault(&attr, &all);
  rc = rc ? rc : posix_spawnattr_setflags(&attr, flags);
  if (rc != 0) return start_error(rc, os_error(rc));

  pid_t pid = -1;
  rc = c.search_path ? posix_spawnp(&pid, c.program.c_str(), &actions, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, c.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return start_error(rc, os_error(rc));
  return pid;
}

struct Started {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

std::expected<Started, std::string> start(const Command& c, bool capture_out, bool capture_err, bool new_session) {
  Pipe out, err;
  if (capture_out) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }
  if (capture_err) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }
  Launch launch;
  launch.program = c.program;
  launch.args = c.args;
  launch.env = c.env;
  launch.cwd = c.cwd;
  launch.search_path = c.search_path;
  launch.new_session = new_session;
  launch.stdout_fd = capture_out ? out.write.get() : -1;
  launch.stderr_fd = capture_err ? err.write.get() : -1;
  auto pid = start_child(launch);
  if (!pid) return std::unexpected(std::move(pid.error().text));
  // Our copies of the write ends go, so end of output is seen when the
  // child (and whatever it started) closes its own.
  return Started{*pid, std::move(out.read), std::move(err.read)};
}

// One read from a capture pipe; false once it is closed or failed.
bool read_some(Fd& fd, std::string& into, std::size_t limit) {
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buf.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// What is already in the pipe, without waiting (bounded, in case something
// left behind keeps writing).
void drain(Fd& fd, std::string& into, std::size_t limit) {
  for (int i = 0; i < 64 && fd.open(); ++i) {
    struct pollfd p {fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    if (!read_some(fd, into, limit)) return;
  }
}

void fill_status(Finished& f, int status) {
  if (WIFEXITED(status)) {
    f.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    f.signal = WTERMSIG(status);
  }
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

} // namespace

bool is_secret_variable(std::string_view name) {
  return name == "ORVANE_MASTER_KEY" || name == "ORVANE_CONSOLE_TOKEN" || name == "ORVANE_VAULT_DEV_PASSWORD";
}

std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (is_secret_variable(name)) continue;
    env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::expected<pid_t, StartError> start(const Launch& launch) { return start_child(launch); }

std::expected<Finished, std::string> run(const Command& command) {
  const bool capture_out = command.out == Output::Capture;
  const bool capture_err = command.err == Output::Capture;
  auto started = start(command, capture_out, capture_err, command.new_session);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  Fd out = std::move(started->out);
  Fd err = std::move(started->err);
  // A descriptor that becomes readable when the child ends; without one
  // (an old kernel) the loop checks with waitpid every few milliseconds.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Finished finished;
  std::optional<int> status;
  const auto deadline =
      command.time_limit ? std::optional<Clock::time_point>(Clock::now() + *command.time_limit) : std::nullopt;
  const std::size_t limit = command.capture_limit;

  while (true) {
    std::array<struct pollfd, 3> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out.open()) fds[out_i = static_cast<int>(n++)] = {out.get(), POLLIN, 0};
    if (err.open()) fds[err_i = static_cast<int>(n++)] = {err.get(), POLLIN, 0};
    if (pidfd.open()) fds[pid_i = static_cast<int>(n++)] = {pidfd.get(), POLLIN, 0};

    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
    }
    if (!pidfd.open()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    const int ready = ::poll(fds.data(), n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (out_i >= 0 && fds[out_i].revents) read_some(out, finished.out, limit);
      if (err_i >= 0 && fds[err_i].revents) read_some(err, finished.err, limit);
    }

    bool exited = false;
    if (pid_i >= 0) {
      exited = ready > 0 && fds[pid_i].revents != 0;
    } else {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = st;
        exited = true;
      } else if (r < 0 && errno != EINTR) {
        exited = true;  // not ours to wait for any more
        status = 0;
      }
    }
    if (exited) {
      // What it wrote before it ended is in the pipes already; whatever it
      // left running in the background may keep them open, so do not wait
      // for their end.
      drain(out, finished.out, limit);
      drain(err, finished.err, limit);
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      // The whole session: a shell's own children go too. A child in our
      // own process group goes alone.
      if (!command.new_session || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      finished.timed_out = true;
      break;
    }
  }
  if (!status) status = wait_blocking(pid);
  fill_status(finished, *status);
  return finished;
}

std::expected<Child, std::string> Child::spawn(const Command& command) {
  // Always a session of its own: kill() ends the child's process group.
  auto started = start(command, false, false, true);
  if (!started) return std::unexpected(started.error());
  Child child(started->pid);
  child.reaped_ = false;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (!reaped_) {
      kill();
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  if (!reaped_) {
    kill();
    wait();
  }
}

bool Child::reap_if_exited() {
  if (reaped_) return true;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void Child::kill() {
  // Once reaped, the number may belong to another process: never signal it.
  if (reaped_ || pid_ <= 0) return;
  // The child leads its own session and process group; what it started
  // itself goes with it.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void Child::wait() {
  if (reaped_ || pid_ <= 0) return;
  wait_blocking(pid_);
  reaped_ = true;
}

} // namespace orvane_core::process
