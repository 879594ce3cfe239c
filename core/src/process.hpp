#pragma once
// Every child process of the gateway and the companion starts here, so each
// one gets the same treatment:
//
// - an argument vector, never a shell string;
// - standard input from /dev/null (or a pipe the caller gives); output
//   captured, discarded or sent to a descriptor the caller gives;
// - an explicit environment from which the secrets our programs hold
//   (ORVANE_MASTER_KEY, ORVANE_CONSOLE_TOKEN, ORVANE_VAULT_DEV_PASSWORD) are
//   always removed, whatever the caller put in;
// - no descriptor besides the three standard ones, so listening sockets and
//   database files stay with us and a child that outlives us holds no port;
// - default signal handling and an empty signal mask (both programs block
//   their shutdown signals and ignore SIGPIPE);
// - by default a session of its own (no controlling terminal, so an
//   interactive login shell cannot stop on terminal access);
// - an optional time limit after which the child and its process group are
//   killed; every child is reaped.
//
// The functions here block; request handlers call them through
// orvane_core::run_blocking.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_core::process {

// The names no child ever receives.
bool is_secret_variable(std::string_view name);

// This process's environment without the secret variables.
std::map<std::string, std::string> inherited_environment();

// What start() needs: the program, its arguments and environment, and the
// descriptors that become its standard streams.
struct Launch {
  // A path; with `search_path` a bare name is looked up in our PATH.
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::map<std::string, std::string> env;  // the secret variables are dropped
  std::string cwd;                // empty: ours
  bool search_path = false;
  bool new_session = true;
  int stdin_fd = -1;   // dup'ed to 0; -1: /dev/null
  int stdout_fd = -1;  // dup'ed to 1; -1: /dev/null
  int stderr_fd = -1;  // dup'ed to 2; -1: /dev/null
};

struct StartError {
  int code = 0;      // the errno value (EINVAL for a malformed launch)
  std::string text;  // one line, e.g. "No such file or directory (os error 2)"
};

// Starts the program and returns at once; the caller reaps the child.
std::expected<pid_t, StartError> start(const Launch& launch);

enum class Output { Discard, Capture };

struct Command {
  // A path; with `search_path` a bare name is looked up in the gateway's PATH.
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::map<std::string, std::string> env;
  std::string cwd;                // empty: the gateway's own
  bool search_path = false;
  Output out = Output::Capture;
  Output err = Output::Capture;
  std::optional<std::chrono::milliseconds> time_limit;
  // Captured bytes kept per stream; the rest is read and dropped so the
  // child never blocks on a full pipe.
  std::size_t capture_limit = 1024 * 1024;
  // Off: the child stays in our session and process group, and the time
  // limit ends the child alone.
  bool new_session = true;
};

struct Finished {
  std::optional<int> exit_code;  // none when a signal ended it
  int signal = 0;
  bool timed_out = false;        // killed at the time limit
  std::string out;
  std::string err;

  bool success() const { return !timed_out && exit_code == 0; }
};

// Starts the command and waits for it (and its output) to end. The error is
// the reason it could not be started.
std::expected<Finished, std::string> run(const Command& command);

// A child that keeps running (a server). Its output is discarded. The owner
// ends it with kill() and wait(); a Child dropped while its process may still
// run kills and reaps it. Always in a session of its own.
class Child {
 public:
  // `command.out`, `command.err`, `time_limit` and `new_session` are
  // ignored.
  static std::expected<Child, std::string> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Reaps the child if it has ended, without waiting; true when it has.
  bool reap_if_exited();
  // SIGKILL to the child's process group; nothing once it is reaped.
  void kill();
  // Blocks until the child has ended and is reaped.
  void wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = true;
};

} // namespace orvane_core::process
