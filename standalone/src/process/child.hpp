#pragma once
// Every child process the gateway starts goes through here, so each one gets
// the same treatment:
//
// - an argument vector, never a shell string;
// - standard input from /dev/null; output captured or discarded;
// - an explicit environment from which the secrets the gateway holds
//   (ORVANE_MASTER_KEY, ORVANE_CONSOLE_TOKEN, ORVANE_VAULT_DEV_PASSWORD) are
//   always removed, whatever the caller put in;
// - no descriptor besides the three standard ones, so the listening socket
//   and the database files stay in the gateway and a child that outlives it
//   holds no port;
// - a session of its own (no controlling terminal, so an interactive login
//   shell cannot stop on terminal access) with default signal handling and an
//   empty signal mask (the gateway blocks its shutdown signals);
// - an optional time limit after which the child and its process group are
//   killed; every child is reaped.
//
// The functions here block; request handlers call them through
// orvane_core::run_blocking (see run_async).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvane_standalone::process {

// The names no child ever receives.
bool is_secret_variable(std::string_view name);

// This process's environment without the secret variables.
std::map<std::string, std::string> inherited_environment();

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

// The same on the blocking pool. Await the returned operation as a named
// local.
boost::asio::awaitable<std::expected<Finished, std::string>> run_async(Command command);

// A child that keeps running (a server). Its output is discarded. The owner
// ends it with kill() and wait(); a Child dropped while its process may still
// run kills and reaps it.
class Child {
 public:
  // `command.out`, `command.err` and `time_limit` are ignored.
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

} // namespace orvane_standalone::process
