#pragma once
// Runs a program as a child process for black-box tests: arguments, a
// controlled environment, optional standard input, captured output.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_test {

struct ProcessResult {
  int exit_code = -1;     // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;                  // without the program
  std::map<std::string, std::string> env;         // set on top of the base environment
  std::vector<std::string> unset;                 // removed from the base environment
  bool inherit_env = false;                       // base: this process's environment, else PATH only
  std::optional<std::string> stdin_data;          // none: stdin is /dev/null
  bool close_stdin_after_write = true;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::string cwd;
};

ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// A long-running child (a server): output is collected in the background.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const ProcessOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text`; false when the child ended
  // or the time ran out first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Waits for the child to end (SIGKILL after the timeout).
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct State;
  int pid_ = -1;
  std::shared_ptr<State> state_;
  bool reaped_ = false;
  ProcessResult result_;
};

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

} // namespace orvane_test
