/*
 * Exercises the platform layer against the real system: threads, signals, child shells and
 * loopback sockets, with temporary folders for files. Work that ends on another thread is handed
 * back through promises or a mutex with a condition variable, and the checks wait on these with a
 * time limit, so a missing result fails instead of hanging. Several tests change state of the
 * whole process, such as environment variables and signal masks, and the termination handler, once
 * installed, stays for whatever runs later in the same process.
 */
#include "companion/platform/src/executors.hpp"
#include "companion/platform/src/folders.hpp"
#include "companion/platform/src/http_client.hpp"
#include "companion/platform/src/processes.hpp"
#include "companion/platform/src/signals.hpp"
#include "companion/platform/src/system_facts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane_platform {
namespace {

using namespace std::chrono_literals;
using orvane_test::TempDir;

// A file that cannot be opened reads as an empty string, so callers may poll a file before it is
// filled.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Executors, SerialQueueRunsInOrderAndDelayedTasksCanBeCancelled) {
  SerialQueue queue("test");
  std::mutex mutex;
  std::vector<int> seen;
  std::promise<void> done;
  auto record = [&](int n) {
    std::lock_guard lock(mutex);
    seen.push_back(n);
  };
  // Due at 50 ms, before the task that records 3 at 100 ms: if the cancel failed, 99 would already
  // be in the list when done is set.
  const auto cancelled = queue.post_after(50ms, [&] { record(99); });
  queue.post_after(100ms, [&] { record(3); done.set_value(); });
  // Posted after the two delayed tasks but due at once, so 0, 1 and 2 must come before 3.
  for (int i = 0; i < 3; ++i) queue.post([&, i] { record(i); });
  cancelled.cancel();
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Executors, MainLoopKnowsItsThreadAndRepeats) {
  ThreadMainLoop loop;
  std::atomic<int> ticks{0};
  std::atomic<bool> inside{false};
  EXPECT_FALSE(loop.is_current());
  loop.post([&] { inside = loop.is_current(); });
  TaskHandle repeating;
  // The third tick quits the loop from inside its own task; a count of exactly 3 after run()
  // returns shows that no further tick ran.
  repeating = loop.repeat(10ms, [&] {
    if (++ticks == 3) loop.quit();
  });
  loop.run();
  EXPECT_TRUE(inside);
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_FALSE(loop.is_current());
}

TEST(Executors, BackgroundPoolGrowsSoOneBlockingTaskHoldsNothingUp) {
  BackgroundPool pool(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Occupies one worker until release is set. The task holds its own copy of the shared future, so
  // it does not depend on the local one.
  pool.post([released] { released.wait(); });
  std::promise<void> second;
  pool.post([&] { second.set_value(); });
  // Must become ready while the first task is still blocked; release is set only afterwards, so
  // that the first task can end.
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(Executors, AQueueMayBeDroppedByItsOwnTask) {
  auto queue = std::make_shared<SerialQueue>("short-lived");
  std::promise<void> done;
  queue->post([&] {
    // Drops the test's only handle from within the task, so the destructor may run on the queue's
    // own thread, where joining that thread could never finish. The captured locals stay valid
    // because the test is still waiting for done.
    queue.reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Signals, TerminationSignalsArePostedToTheMainLoopFromAnyThread) {
  // Blocked before any thread starts, as main does.
  signals::block_termination_signals();
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, bool>> signals;  // number, ran on the loop
  };
  // Shared with the handler, which the detached watcher thread keeps after this test returns.
  auto seen = std::make_shared<Seen>();
  auto loop = std::make_shared<ThreadMainLoop>();
  std::thread loop_thread([loop] { loop->run(); });
  // The handler stays installed for the life of the process: it holds
  // nothing of this test's frame.
  ASSERT_TRUE(signals::install_termination_handler(loop, [seen, weak = std::weak_ptr<ThreadMainLoop>(loop)](int sig) {
    const auto l = weak.lock();
    std::lock_guard lock(seen->mutex);
    // Records whether the handler ran on the loop's thread, not on the watcher's or in signal
    // context.
    seen->signals.emplace_back(sig, l && l->is_current());
    seen->changed.notify_all();
  }));
  // Only the first installation counts; this empty handler is dropped, and the signals below still
  // reach the first one.
  EXPECT_FALSE(signals::install_termination_handler(loop, [](int) {}));
  // Waits for a total, not for the next signal, so one that arrived before the call is not missed.
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(seen->mutex);
    return seen->changed.wait_for(lock, 10s, [&] { return seen->signals.size() >= count; });
  };

  // To the process: the watcher takes it.
  ::kill(::getpid(), SIGHUP);
  // Waiting here before sending SIGTERM fixes the order of the two entries compared at the end.
  ASSERT_TRUE(wait_for(1));

  // To a thread that blocks nothing, as WebKit's JavaScript threads run: the
  // signal is caught there and the process lives on.
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread open_thread([&] {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The id is published only after the mask is cleared, so the signal cannot reach the thread
    // while it still blocks SIGTERM.
    tid.set_value(::gettid());
    done.get_future().wait();
  });
  const pid_t open_tid = tid.get_future().get();
  // Unlike kill, tgkill aims at this one thread, so the kernel cannot pick the watcher instead.
  ASSERT_EQ(::tgkill(::getpid(), open_tid, SIGTERM), 0);
  ASSERT_TRUE(wait_for(2));
  done.set_value();
  open_thread.join();
  loop->quit();
  loop_thread.join();

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->signals, (std::vector<std::pair<int, bool>>{{SIGHUP, true}, {SIGTERM, true}}));
}

TEST(Signals, WillTerminateHooksRunInOrderUntilRemoved) {
  std::vector<int> ran;
  const auto first = signals::add_will_terminate_hook([&] { ran.push_back(1); });
  const auto second = signals::add_will_terminate_hook([&] { ran.push_back(2); });
  signals::notify_will_terminate();
  signals::remove_will_terminate_hook(first);
  signals::notify_will_terminate();
  signals::remove_will_terminate_hook(second);
  signals::notify_will_terminate();
  // The first call adds 1 and 2, the second only 2 because the first hook is gone, and the third
  // nothing. Both hooks are removed before ran goes out of scope, since they hold a reference to
  // it.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 2}));
}

TEST(Folders, ComeFromHomeAndTheExecutable) {
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(folders::data_root(), "/home/someone/.local/share/orvane");
  EXPECT_EQ(folders::log_dir(), "/home/someone/.local/state/orvane/log");
  // The data root follows XDG_DATA_HOME when it is an absolute path.
  for (const auto& [value, root] : std::vector<std::pair<std::string, std::string>>{
           {"/data/xdg", "/data/xdg/orvane"},
           {"", "/home/someone/.local/share/orvane"},
           {"relative/ignored", "/home/someone/.local/share/orvane"}}) {
    ::setenv("XDG_DATA_HOME", value.c_str(), 1);
    EXPECT_EQ(folders::data_root(), root) << value;
    // The log folder stays under HOME whatever XDG_DATA_HOME says.
    EXPECT_EQ(folders::log_dir(), "/home/someone/.local/state/orvane/log");
  }
  ::unsetenv("XDG_DATA_HOME");
  // This link names the running test binary, so the expected folders follow wherever the build put
  // it.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(folders::executable_dir(), exe.parent_path().string());
  EXPECT_EQ(folders::resources_dir(), exe.parent_path().string() + "/resources");
}

// Receives an exit from the reaper thread and lets the test wait for it. The callback holds a
// plain pointer to this object, so the object must outlive the child's exit report.
struct Exit {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ExitStatus> status;
  ExitCallback callback() {
    return [this](const std::shared_ptr<ChildProcess>&, ExitStatus s) {
      std::lock_guard lock(mutex);
      status = s;
      changed.notify_all();
    };
  }
  std::optional<ExitStatus> wait() {
    std::unique_lock lock(mutex);
    // The result is ignored on purpose: after a timeout status is still empty, and the caller's
    // comparison fails.
    changed.wait_for(lock, 10s, [&] { return status.has_value(); });
    return status;
  }
};

TEST(Processes, ExitStatusAndSignalsAreReported) {
  // The last shell kills itself, and the expected status is signaled with code 9, not the 137 a
  // shell would report for it.
  const std::vector<std::pair<std::vector<std::string>, ExitStatus>> cases = {
      {{"-c", "exit 0"}, {false, 0}},
      {{"-c", "exit 3"}, {false, 3}},
      {{"-c", "kill -9 $$"}, {true, 9}},
  };
  for (const auto& [args, expected] : cases) {
    Exit exit;
    auto child = spawn_process({"/bin/sh", args, false, -1}, exit.callback());
    ASSERT_TRUE(child);
    EXPECT_EQ(exit.wait(), expected) << args[1];
    // Checked straight after the callback, so the child must already be marked as gone when the
    // callback runs.
    EXPECT_FALSE((*child)->is_running());
    EXPECT_FALSE((*child)->send_signal(SIGTERM));
  }
}

TEST(Processes, StdinPipeOutputAppendedAndSignalsThroughThePidfd) {
  TempDir dir;
  const auto log = dir / "out.log";
  std::ofstream(log) << "before\n";
  // Append mode keeps the line already in the file, and lets both output streams share it without
  // overwriting each other.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  Exit exit;
  // Reads its line, echoes it to both streams, then waits for a signal.
  auto child = spawn_process({"/bin/sh", {"-c", "read line; echo \"out $line\"; echo \"err $line\" >&2; exec sleep 60"},
                              true, fd},
                             exit.callback());
  ::close(fd);
  ASSERT_TRUE(child);
  // The test owns this descriptor now and closes it itself after writing.
  const int input = (*child)->take_stdin();
  ASSERT_GE(input, 0);
  ASSERT_EQ(::write(input, "hello\n", 6), 6);
  ::close(input);
  // The size goes from 7 bytes to 17 and then 27 as each echo adds its 10-byte line, so the loop
  // ends once both are there.
  for (int i = 0; i < 6000 && slurp(log).size() < 26; ++i) std::this_thread::sleep_for(10ms);  // 60 s at most
  EXPECT_EQ(slurp(log), "before\nout hello\nerr hello\n");
  EXPECT_TRUE((*child)->is_running());
  // exec keeps the process id, so the signal ends the child itself whether it is still the shell
  // or already sleep.
  EXPECT_TRUE((*child)->send_signal(SIGTERM));
  EXPECT_EQ(exit.wait(), (ExitStatus{true, SIGTERM}));
  // The status stays available after the callback has reported it, so a late wait gets the same
  // answer.
  EXPECT_EQ((*child)->wait_for_exit(1s), (ExitStatus{true, SIGTERM}));
}

TEST(Processes, ChildrenStartWithDefaultSignalsAndWithoutTheSecrets) {
  TempDir dir;
  // The companion blocks and ignores signals; its children must not inherit that.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const auto old_usr1 = ::signal(SIGUSR1, SIG_IGN);
  ::setenv("ORVANE_MASTER_KEY", "k", 1);
  ::setenv("ORVANE_CONSOLE_TOKEN", "t", 1);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "p", 1);
  ::setenv("ORVANE_DB_PATH", "/x.db", 1);
  const auto out = dir / "status";
  // grep reads its own status file, which shows the mask and the ignored signals it inherited from
  // the shell, and so what the shell was started with.
  const auto result = run_to_completion(
      "/bin/sh", {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status > " + out + "; env | grep ^ORVANE_ >> " + out});
  ASSERT_TRUE(result);
  // The last command's grep succeeds only if it finds a variable, so status 0 already needs
  // ORVANE_DB_PATH to have been passed on.
  EXPECT_EQ(*result, (ExitStatus{false, 0}));
  const auto text = slurp(out);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // No standard signal ignored (glibc keeps its two internal real-time
  // signals, 32 and 33, to itself).
  const auto ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << text;
  // Skips the 8 characters of the label and reads 16 hex digits, where signal n is bit n - 1. The
  // mask keeps signals 1 to 31: an inherited ignore of SIGUSR1 (10) would show as 0x200, of
  // SIGPIPE (13) as 0x1000.
  EXPECT_EQ(std::stoull(text.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << text;
  EXPECT_EQ(text.find("ORVANE_MASTER_KEY"), std::string::npos);
  EXPECT_EQ(text.find("ORVANE_CONSOLE_TOKEN"), std::string::npos);
  EXPECT_EQ(text.find("ORVANE_VAULT_DEV_PASSWORD"), std::string::npos);
  EXPECT_NE(text.find("ORVANE_DB_PATH=/x.db"), std::string::npos);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::signal(SIGUSR1, old_usr1);

  // A program that cannot be started gives an error, not an exit status.
  EXPECT_FALSE(run_to_completion(dir / "missing", {}));
}

TEST(Processes, ChildrenSeeOnlyTheirOwnDescriptors) {
  TempDir dir;
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  // Above the standard three, so finding this number in the child could only mean an extra
  // descriptor.
  ASSERT_GE(leaked, 3);
  const auto out = dir / "fds";
  // $$ is the shell's own process id, so this lists the descriptors of the child that was spawned.
  ASSERT_TRUE(run_to_completion("/bin/sh", {"-c", "ls /proc/$$/fd > " + out}));
  std::istringstream listed(slurp(out));
  std::vector<int> fds;
  for (int fd; listed >> fd;) fds.push_back(fd);
  ::close(leaked);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaked), 0);
  // Standard input must be listed, which proves that the listing worked and that the zero count
  // above is not due to an empty file.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), 0), 1);
}

// Accepts one connection and answers 200 with `body`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string body) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 4);
    // Started last, when the socket already listens and every member is constructed, including the
    // mutex declared after the thread.
    thread_ = std::thread([this, body] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has come.
      if (client < 0) return;
      char buffer[8192];
      std::string request;
      // Stops at the blank line that ends the headers, so the stored text may lack part or all of
      // the body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // The request is stored before the reply is sent, so a client that has its response can rely
      // on request() being filled.
      std::lock_guard lock(mutex_);
      request_ = request;
      const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  // The shutdown wakes an accept that is still waiting; without it the join would hang for a
  // server nobody called, as the proxy below.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

TEST(HttpClient, LoopbackCallsIgnoreProxySettings) {
  OneShotServer target("{\"id\":\"x\"}");
  // A client that followed the proxy variables would get this body, and the request would be
  // recorded here.
  OneShotServer proxy("from the proxy");
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(target.port()) + "/api/backends";
  request.headers = {{"Authorization", "Bearer token"}, {"Content-Type", "application/json"}};
  request.body = "{}";
  // The variables are set only around this call and cleared before the first check that can leave
  // the test.
  const auto response = loopback_http_client()->send(request);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"id\":\"x\"}");
  EXPECT_TRUE(target.request().starts_with("POST /api/backends HTTP/1.1\r\n"));
  EXPECT_NE(target.request().find("Authorization: Bearer token\r\n"), std::string::npos);
  // Empty because no connection ever reached the proxy.
  EXPECT_EQ(proxy.request(), "");
}

TEST(HttpClient, FailuresAndOtherSchemes) {
  HttpRequest request;
  // Nothing should be listening on this port, so the connection fails and the call must return an
  // error.
  request.url = "http://127.0.0.1:" + std::to_string(orvane_test::free_port()) + "/health";
  request.timeout = 1s;
  EXPECT_FALSE(loopback_http_client()->send(request));
  // The file normally exists and is readable, so a client that accepted the scheme would succeed
  // here.
  request.url = "file:///etc/passwd";
  EXPECT_FALSE(loopback_http_client()->send(request));
}

TEST(SystemFacts, ReadUnderTheirRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir / "proc");
  std::ofstream(dir / "proc/meminfo") << "MemTotal: 1 kB\n";
  // The machine is given, so the answer must be this value and not that of the computer running
  // the test.
  const auto facts = system_facts(dir.path(), "riscv64");
  EXPECT_EQ(facts->machine(), "riscv64");
  EXPECT_EQ(facts->read_text("/proc/meminfo"), "MemTotal: 1 kB\n");
  // A running Linux system has this file but the fixture does not, so finding it would mean the
  // root was ignored.
  EXPECT_FALSE(facts->read_text("/proc/cpuinfo"));
  EXPECT_EQ(facts->list_dir("/proc"), std::vector<std::string>{"meminfo"});
  EXPECT_TRUE(facts->free_disk_bytes("/proc"));
  EXPECT_FALSE(system_facts()->machine().empty());
}

} // namespace
} // namespace orvane_platform
