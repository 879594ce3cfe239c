#pragma once
// Child processes of the companion.
//
// Children are started through orvane_core::process::start from an argument
// list (no shell). Every child inherits the companion's environment except
// the secrets that belong to the companion alone (ORVANE_VAULT_DEV_PASSWORD,
// ORVANE_MASTER_KEY, ORVANE_CONSOLE_TOKEN: the gateway receives its secrets on
// standard input), starts with an empty signal mask and default signal
// dispositions, and sees only the descriptors it is given.
//
// Each child is held through a pidfd: signals go through it, so a signal can
// never reach a process that later took over a reused process id, and one
// reaper thread waits on all pidfds and reports each exit once.
#include "companion/platform/src/executors.hpp"

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_platform {

struct ExitStatus {
  bool signaled = false;  // ended by an uncaught signal
  int code = 0;           // the exit status, or the signal number when signaled
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Not yet reaped.
  bool is_running() const;
  // Sends `signal` through the pidfd; false once the child is gone.
  bool send_signal(int signal) const;
  // Waits until the reaper has seen the exit, at most `timeout`.
  std::optional<ExitStatus> wait_for_exit(Duration timeout) const;
  // The write end of the child's standard input pipe (-1 without one); the
  // caller owns it from here on.
  int take_stdin();

  struct State;
  explicit ChildProcess(pid_t pid, int pidfd, int stdin_fd);

 private:
  friend class Reaper;
  pid_t pid_;
  int pidfd_;
  int stdin_fd_;
  std::shared_ptr<State> state_;
};

using ExitCallback = std::function<void(const std::shared_ptr<ChildProcess>&, ExitStatus)>;

struct SpawnOptions {
  std::string program;              // a path; no PATH search
  std::vector<std::string> args;    // after argv[0], which is `program`
  bool stdin_pipe = false;          // else /dev/null
  int output_fd = -1;               // standard output and error; -1: /dev/null
};

// Starts the child and registers it with the reaper, which calls `on_exit`
// on its own thread once the child has ended. The error is an errno value.
std::expected<std::shared_ptr<ChildProcess>, int> spawn_process(const SpawnOptions& options, ExitCallback on_exit);

// Runs a short program to its end, output on /dev/null.
std::expected<ExitStatus, int> run_to_completion(const std::string& program, const std::vector<std::string>& args);

} // namespace orvane_platform
