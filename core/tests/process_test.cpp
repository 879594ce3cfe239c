// The child-process module: argument vectors, captured output, the explicit
// environment without secrets, no inherited descriptors, the signal state a
// child starts with, time limits and reaping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <thread>

#include "core/src/process.hpp"
#include "tests/support/process.hpp"

namespace process = orvane_core::process;
using namespace std::chrono_literals;

namespace {

// The environment holds PATH alone, so a script finds its tools but sees nothing else of the
// test's own variables.
process::Command sh(std::string script) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

// Signal 0 is not delivered; the call just reports whether the pid exists. A zombie still counts
// as existing, so false means that the process has been reaped as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace

TEST(ChildProcess, ArgumentsAreAVectorNotAShellLine) {
  process::Command c;
  c.program = "/usr/bin/printf";
  // printf repeats its format for each argument, so every argument shows up in brackets on a line
  // of its own. The substitution and the semicolon come back as plain text because no shell reads
  // them, and the empty argument survives as an empty pair.
  c.args = {"[%s]\\n", "a b", "$(echo x)", "; rm -rf /", ""};
  auto r = process::run(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "[a b]\n[$(echo x)]\n[; rm -rf /]\n[]\n");
}

TEST(ChildProcess, CapturesBothStreamsAndTheStatus) {
  auto r = process::run(sh("echo out; echo err >&2; exit 7"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_FALSE(r->success());

  // The shell kills itself here. A death by signal leaves exit_code empty and fills signal
  // instead, so callers must not read exit_code without checking it.
  auto killed = process::run(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);

  // Discard leaves both strings empty, yet the child's writes still succeed, as its status shows.
  auto discarded = sh("echo out; echo err >&2");
  discarded.out = process::Output::Discard;
  discarded.err = process::Output::Discard;
  auto d = process::run(discarded);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->out, "");
  EXPECT_EQ(d->err, "");
  EXPECT_TRUE(d->success());
}

TEST(ChildProcess, LargeOutputIsReadAndCappedWithoutBlockingTheChild) {
  // Three million bytes are far more than a pipe holds. After the first 1000 have been kept, the
  // rest must still be read and dropped, or head would block and the word done would never be
  // written.
  auto c = sh("head -c 3000000 /dev/zero; echo done >&2");
  c.capture_limit = 1000;
  auto r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_TRUE(r->success());
}

TEST(ChildProcess, StandardInputIsDevNull) {
  // cat ends at once because /dev/null gives end of file immediately; with an inherited terminal
  // it would wait for input.
  auto r = process::run(sh("cat; readlink /proc/self/fd/0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/dev/null\n");
}

TEST(ChildProcess, SecretsNeverReachTheChild) {
  ::setenv("ORVANE_MASTER_KEY", std::string(64, 'a').c_str(), 1);
  ::setenv("ORVANE_CONSOLE_TOKEN", std::string(64, 'b').c_str(), 1);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "pw", 1);
  ::setenv("ORVANE_TEST_VISIBLE", "yes", 1);
  auto env = process::inherited_environment();
  EXPECT_FALSE(env.contains("ORVANE_MASTER_KEY"));
  EXPECT_FALSE(env.contains("ORVANE_CONSOLE_TOKEN"));
  EXPECT_FALSE(env.contains("ORVANE_VAULT_DEV_PASSWORD"));
  // The visible variable is the control: it proves that the secrets were taken out of a real
  // environment, not that the map is simply empty.
  EXPECT_EQ(env["ORVANE_TEST_VISIBLE"], "yes");

  // Also when a caller puts them in explicitly.
  auto c = sh("env");
  // The secrets are put back into the map after inherited_environment has removed them, so this
  // part passes only if run filters what it is given too.
  c.env = env;
  c.env["ORVANE_MASTER_KEY"] = "leak";
  c.env["ORVANE_CONSOLE_TOKEN"] = "leak";
  c.env["ORVANE_VAULT_DEV_PASSWORD"] = "leak";
  auto r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find("ORVANE_MASTER_KEY"), std::string::npos);
  EXPECT_EQ(r->out.find("ORVANE_CONSOLE_TOKEN"), std::string::npos);
  EXPECT_EQ(r->out.find("ORVANE_VAULT_DEV_PASSWORD"), std::string::npos);
  EXPECT_NE(r->out.find("ORVANE_TEST_VISIBLE=yes\n"), std::string::npos);
  ::unsetenv("ORVANE_MASTER_KEY");
  ::unsetenv("ORVANE_CONSOLE_TOKEN");
  ::unsetenv("ORVANE_VAULT_DEV_PASSWORD");
}

TEST(ChildProcess, OnlyTheStandardDescriptorsAreInherited) {
  // A listening socket and a file opened without close-on-exec, as a
  // library might leave them.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one and parallel test runs do not
  // collide.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  orvane_test::TempDir dir;
  const int file = ::open((dir / "data.db").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);

  auto r = process::run(sh("ls /proc/self/fd"));
  ASSERT_TRUE(r);
  // 0-2 and the descriptor ls opens to list the folder.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");

  process::Command c = sh("sleep 30");
  auto child = process::Child::spawn(c);
  ASSERT_TRUE(child) << child.error();
  // While the child's loader maps its libraries it briefly holds one more
  // descriptor of its own; an inherited one would stay for good.
  const std::vector<std::string> standard{"0", "1", "2"};
  std::vector<std::string> fds;
  for (int i = 0; i < 3000 && fds != standard; ++i) {  // 60 s: only bounds a hang
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fds.clear();
    std::error_code ec;
    // The overload with an error code is used because entries below /proc can vanish during the
    // walk; a failed pass just leads to another try.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd", ec)) {
      fds.push_back(e.path().filename());
    }
    std::sort(fds.begin(), fds.end());
  }
  EXPECT_EQ(fds, standard);
  for (const char* fd : {"0", "1", "2"}) {
    // The command did not ask for Discard, yet a spawned child has all three standard streams on
    // /dev/null.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/" + fd), "/dev/null");
  }
  child->kill();
  child->wait();
  ::close(sock);
  ::close(file);
}

TEST(ChildProcess, StartsWithDefaultSignalsInASessionOfItsOwn) {
  // The gateway blocks its shutdown signals on every thread and may ignore
  // others; a child must not inherit either.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigset_t old;
  // A blocked mask and an ignored signal both survive exec, so without a reset in the child they
  // would show up in its status below.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_handler = std::signal(SIGHUP, SIG_IGN);

  // grep reads its own status, which it got from the shell. ps prints the session of the shell,
  // and the last echo prints the shell's pid to compare with it.
  auto r = process::run(sh("grep -E '^(SigBlk|SigIgn):' /proc/self/status; ps -o sid= -p $$; echo $$"));
  // Mask and handler are put back before the first assertion that can end the test, so a failure
  // does not leave later tests with blocked signals.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGHUP, old_handler);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r->out;
  // No standard signal ignored (glibc keeps its two internal real-time
  // signals, 32 and 33, to itself).
  const auto ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label and its tab are 8 characters, and the mask after them is 16 hex digits. Signal n is
  // bit n - 1, so 0x7fffffff covers signals 1 to 31, and SIGHUP, ignored above, would show as bit
  // 0.
  EXPECT_EQ(std::stoull(r->out.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << r->out;
  // Session id equals the shell's own pid.
  std::istringstream lines(r->out.substr(r->out.find('\n', r->out.find("SigIgn")) + 1));
  std::string sid, pid;
  lines >> sid >> pid;
  EXPECT_EQ(sid, pid);
}

TEST(ChildProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  orvane_test::TempDir dir;
  // The pid of the background sleep goes to a file so that the test can look for it afterwards.
  // The final wait keeps the shell running until the time limit strikes.
  auto c = sh("sleep 30 & echo $! > " + (dir / "bg") + "; echo started; wait");
  c.time_limit = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = process::run(c);
  // Running out of time is not an error of run: the result is there, with timed_out set and the
  // output written before the kill.
  ASSERT_TRUE(r);
  // The bound lies below the 30 seconds of the sleep, so a run that waited for it to finish would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "started\n");
  std::ifstream f(dir / "bg");
  pid_t bg = 0;
  f >> bg;
  ASSERT_GT(bg, 0);
  // The background sleep was in the same session and went with it.
  for (int i = 0; i < 3000 && alive(bg); ++i) std::this_thread::sleep_for(20ms);  // 60 s at most
  std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the closing bracket in the stat line. Z marks a process that is dead but not
  // yet reaped by whoever adopted it; alive still says true for it, so it has to be accepted
  // separately.
  EXPECT_TRUE(!alive(bg) || line.find(") Z ") != std::string::npos) << line;
}

TEST(ChildProcess, AChildThatLeavesSomethingBehindHoldingItsOutputStillReturns) {
  // The sleep outlives the shell and keeps the write end of the output pipe open, so end of file
  // would come only after 30 seconds. run has to finish on the child's exit instead. The 10 second
  // bound lies below both the sleep and the time limit, so neither can be what ended it.
  auto c = sh("(sleep 30 &) ; echo quick");
  c.time_limit = 20s;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "quick\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ChildProcess, StartFailuresAreErrors) {
  process::Command missing;
  missing.program = "/nonexistent/program";
  // A program that cannot be started is reported as an error of run itself, not as a result with
  // some exit code.
  auto r = process::run(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();

  process::Command bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/folder";
  EXPECT_FALSE(process::run(bad_cwd));
  EXPECT_FALSE(process::Child::spawn(bad_cwd));

  // The length of 8 takes in the NUL and the b after it. A C argument string would end at the NUL
  // and run a shorter script than the one given, so the command is refused.
  process::Command nul = sh(std::string("echo a\0b", 8));
  EXPECT_FALSE(process::run(nul));

  process::Command by_name;
  by_name.program = "true";
  by_name.search_path = true;
  auto found = process::run(by_name);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->success());
}

TEST(ChildProcess, WorkingFolderAndEnvironmentAreTheGivenOnes) {
  orvane_test::TempDir dir;
  // The count that wc prints is left out of the comparison, because the shell adds variables of
  // its own.
  auto c = sh("pwd; echo \"$ONLY\"; env | wc -l");
  c.cwd = dir.path();
  c.env = {{"ONLY", "this"}};
  auto r = process::run(c);
  ASSERT_TRUE(r);
  // sh adds PWD (and may add SHLVL and _) of its own.
  EXPECT_TRUE(r->out.starts_with(std::filesystem::canonical(dir.path()).string() + "\nthis\n")) << r->out;
}

TEST(ChildProcess, ALongRunningChildIsKilledReapedAndNeverSignalledAfterwards) {
  auto child = process::Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  EXPECT_TRUE(alive(pid));
  // This call does not wait: it returns false while the child runs and true once the child has
  // been collected, also when wait did that earlier.
  EXPECT_FALSE(child->reap_if_exited());
  child->kill();
  child->wait();
  EXPECT_TRUE(child->reap_if_exited());
  EXPECT_FALSE(alive(pid));  // reaped: no zombie left
  // Once a child is reaped the kernel may give its pid to another process, so a later kill must
  // send nothing.
  child->kill();             // a no-op now

  auto quick = process::Child::spawn(sh("exit 0"));
  ASSERT_TRUE(quick);
  bool reaped = false;
  for (int i = 0; i < 3000 && !reaped; ++i) {  // 60 s at most
    reaped = quick->reap_if_exited();
    if (!reaped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped);

  // Dropping a running child kills and reaps it.
  pid_t dropped = 0;
  {
    auto c = process::Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(c);
    // The pid is copied out because the child object ends with this block. Its destructor must
    // both kill and wait, as a zombie would still count as alive below.
    dropped = c->pid();
  }
  EXPECT_FALSE(alive(dropped));
}

TEST(ChildProcess, StartHandsTheGivenDescriptorsToTheChildAndMayKeepOurSession) {
  // The companion's way: its own descriptors as the standard streams, and
  // the child in the companion's session.
  int in[2];
  int out[2];
  // With close-on-exec the child keeps only the ends placed on its standard streams. A stray copy
  // of the write end of its own input would stop it from ever seeing end of file there.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  process::Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "read line; echo \"out $line\"; echo \"err $line\" >&2; ps -o sid= -p $$"};
  launch.env = {{"PATH", "/usr/bin:/bin"}, {"ORVANE_MASTER_KEY", "leak"}};
  launch.new_session = false;
  launch.stdin_fd = in[0];
  launch.stdout_fd = out[1];
  // Both streams share one pipe, so the lines arrive in the order in which the script writes them.
  launch.stderr_fd = out[1];
  auto pid = process::start(launch);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copy of the output's write end has to be closed by now, since the read loop below
  // ends only when no writer is left.
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_EQ(::write(in[1], "hi\n", 3), 3);
  ::close(in[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // start hands back a bare pid and no owning object, so the caller has to reap the child itself.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(text);
  std::string first, second, sid;
  std::getline(lines, first);
  std::getline(lines, second);
  lines >> sid;
  EXPECT_EQ(first, "out hi");
  EXPECT_EQ(second, "err hi");
  // getsid(0) is the test's own session; with new_session off the child must report the same one.
  EXPECT_EQ(sid, std::to_string(::getsid(0)));

  // A refused start carries the errno value for callers that want it.
  process::Launch missing;
  missing.program = "/nonexistent/program";
  auto failed = process::start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  EXPECT_EQ(failed.error().text, "No such file or directory (os error 2)");
  process::Launch nul;
  // The argument carries the NUL here while the program path is well formed, so the refusal is
  // down to the argument alone. It is reported as EINVAL, in the same error form as a failed exec.
  nul.program = "/bin/true";
  nul.args = {std::string("a\0b", 3)};
  auto refused = process::start(nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  EXPECT_EQ(refused.error().text, "an argument holds a NUL byte");
}
