#include "companion/platform/src/signals.hpp"

#include "companion/platform/src/system_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane_platform::signals {

namespace {

constexpr int termination_signals[] = {SIGHUP, SIGTERM, SIGINT};

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : termination_signals) sigaddset(&set, sig);
  return set;
}

// The self-pipe: the handler writes the signal's number, the watcher reads it.
// Written once, before any handler can run.
std::atomic<int> pipe_read{-1};
std::atomic<int> pipe_write{-1};
// Until the watcher runs, nothing would act on a caught signal: it ends the
// process the default way, as it would have without a handler.
std::atomic<bool> watching{false};

extern "C" void on_termination_signal(int sig) {
  if (!watching.load(std::memory_order_relaxed)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe already holds more signals than the watcher
  // needs to end the companion.
  [[maybe_unused]] const ssize_t n = ::write(pipe_write.load(std::memory_order_relaxed), &number, 1);
  errno = saved;
}

// Catches the three signals in whichever thread the kernel picks: a thread
// that a library started with an empty mask (WebKit's JavaScript threads)
// must not end the whole process before its children are stopped.
void install_catching_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      system_log().write(SystemLogLevel::fault, "signal pipe could not be created");
      return;
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipe_read.store(fds[0]);
    pipe_write.store(fds[1]);
    struct sigaction action{};
    action.sa_handler = on_termination_signal;
    action.sa_mask = termination_set();
    action.sa_flags = SA_RESTART;
    for (const int sig : termination_signals) ::sigaction(sig, &action, nullptr);
  });
}

std::mutex hooks_mutex;
std::map<HookToken, std::function<void()>> hooks;
HookToken next_token = 1;

} // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  install_catching_handlers();
}

bool install_termination_handler(std::shared_ptr<Executor> main, std::function<void(int)> handler) {
  static std::mutex install_mutex;
  static bool installed = false;
  std::lock_guard lock(install_mutex);
  if (installed) return false;
  installed = true;
  ::signal(SIGPIPE, SIG_IGN);
  install_catching_handlers();
  std::thread([main = std::move(main), handler = std::move(handler)] {
    // This thread takes the signals that no other thread accepts (and any
    // that were pending since the start): its read restarts after the handler.
    const int fd = pipe_read.load();
    if (fd < 0) return;
    watching.store(true);
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char number = 0;
      const ssize_t n = ::read(fd, &number, 1);
      if (n == 1) {
        const int sig = number;
        main->post([handler, sig] { handler(sig); });
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      system_log().write(SystemLogLevel::fault, "signal watcher stopped");
      return;
    }
  }).detach();
  return true;
}

void raise_with_default_action(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
}

HookToken add_will_terminate_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex);
  const HookToken token = next_token++;
  hooks.emplace(token, std::move(hook));
  return token;
}

void remove_will_terminate_hook(HookToken token) {
  std::lock_guard lock(hooks_mutex);
  hooks.erase(token);
}

void notify_will_terminate() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(hooks_mutex);
    for (const auto& [token, hook] : hooks) copy.push_back(hook);
  }
  for (const auto& hook : copy) hook();
}

} // namespace orvane_platform::signals
