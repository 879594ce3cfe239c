/*
 * Starts child processes with posix_spawn, connects their standard streams to pipes and collects
 * what they print. One path is synchronous: it polls both output pipes until they close, then
 * reaps the child. The other keeps a long-running child whose output a reader thread gathers into
 * state shared under a mutex, so callers can wait for a text while the child runs. Both build the
 * environment and arguments the same way. Temporary folders for tests are made and removed here
 * too.
 */
#include "tests/support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane_test {

namespace {

// The environment and argument vectors of a child, kept alive together.
struct SpawnArgs {
  // envp and argv point into these strings, so each string vector is filled completely before
  // addresses are taken; growing it afterwards could move the strings.
  std::vector<std::string> env_strings, arg_strings;
  std::vector<char*> envp, argv;

  // Layers the environment: the base first, then removals, then additions. A name in both `unset`
  // and `env` therefore ends up set, and the map leaves one entry per name.
  SpawnArgs(const std::string& program, const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    if (options.inherit_env) {
      for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    } else if (const char* path = std::getenv("PATH")) {
      env["PATH"] = path;
    }
    for (const auto& name : options.unset) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    for (auto& e : env_strings) envp.push_back(e.data());
    // Both vectors must end in a null pointer, which is how posix_spawn finds their length.
    envp.push_back(nullptr);
    arg_strings.push_back(program);
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

} // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  SpawnArgs spawn_args(program, options);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the child only the copies made by dup2 on 0, 1 and 2. If it inherited the
  // write end of its own stdin, it would never see end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The directory changes before the program is executed, so a relative program path is resolved
  // against `cwd`.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, spawn_args.argv.data(),
                             spawn_args.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end itself, the output pipes
  // would never report end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));

  if (options.stdin_data) {
    // A child that exits without reading its input now makes write fail instead of killing the
    // test process. The setting is process-wide and stays in place.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string& data = *options.stdin_data;
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = write(in_pipe[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  if (!options.stdin_data || options.close_stdin_after_write) close(in_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Runs until both pipes reach end of file, not until the child exits, so output still buffered
  // in a pipe is not lost.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed once, and the loop goes on to drain what it had
    // written.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Waits for at most a second at a time: with 250 ms left it waits 250, with 60 s left 1000.
    if (poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is handled by reading too, since data may remain before the 0 that marks the
      // end. A closed slot holds -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      auto n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (options.stdin_data && !options.close_stdin_after_write) close(in_pipe[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    // After a death by signal, exit_code keeps its -1 and only `signal` is set.
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Shared by the object and its reader thread. The mutex guards both texts and `open`, which stays
// at 2 until the reader finishes and sets it to 0.
struct ChildProcess::State {
  std::mutex m;
  std::condition_variable cv;
  std::string out, err;
  int open = 2;
  std::thread reader;
};

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options)
    : state_(std::make_shared<State>()) {
  SpawnArgs spawn_args(program, options);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, spawn_args.argv.data(),
                             spawn_args.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  if (options.stdin_data) {
    std::signal(SIGPIPE, SIG_IGN);
    auto n = write(in_pipe[1], options.stdin_data->data(), options.stdin_data->size());
    (void)n;
  }
  // Closed whether or not input was given, so the child meets end of file on stdin.
  close(in_pipe[1]);

  // Captures the shared state and the descriptors by value, not `this`; the thread closes each
  // descriptor at its end of file.
  state_->reader = std::thread([s = state_, o = out_pipe[0], e = err_pipe[0]] {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, 1000) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        auto n = read(fds[i].fd, buf, sizeof buf);
        // Locked only after read returns, so a quiet child never blocks callers of out() or err().
        std::lock_guard lock(s->m);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? s->out : s->err).append(buf, static_cast<std::size_t>(n));
        }
        s->cv.notify_all();
      }
    }
    std::lock_guard lock(s->m);
    // Wakes waiters whose text can no longer arrive.
    s->open = 0;
    s->cv.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  // With a zero timeout, a child that has already ended is reaped normally; one still running gets
  // SIGKILL.
  if (!reaped_) wait(std::chrono::milliseconds(0));
  if (state_->reader.joinable()) state_->reader.join();
}

std::string ChildProcess::out() const {
  std::lock_guard lock(state_->m);
  return state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(state_->m);
  return state_->err;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->m);
  // The wait also ends when the reader finishes, so the text is searched for once more, under the
  // same lock, to tell success from an ended child.
  return state_->cv.wait_for(lock, timeout, [&] {
    return state_->out.find(text) != std::string::npos || state_->open == 0;
  }) && state_->out.find(text) != std::string::npos;
}

void ChildProcess::signal(int sig) {
  // Once the child is reaped, the system may give its pid to another process, so nothing is sent.
  if (!reaped_) kill(pid_, sig);
}

// Polls every 10 ms, because waitpid has no timeout of its own. The result is kept, so later calls
// return it at once, whatever their timeout.
ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return result_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  // The reader ends only at end of file on both pipes, so joining it before copying the texts
  // below makes them complete.
  if (state_->reader.joinable()) state_->reader.join();
  if (WIFEXITED(status)) {
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  result_.out = out();
  result_.err = err();
  return result_;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `templ` holds the real name only after this call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports file system errors there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace orvane_test
