#include "orvane/platform/signals.hpp"

#include "orvane/platform/system_log.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane_platform::signals {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::mutex hooks_mutex;
std::map<HookToken, std::function<void()>> hooks;
HookToken next_token = 1;

} // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool install_termination_handler(std::shared_ptr<Executor> main, std::function<void(int)> handler) {
  static std::mutex install_mutex;
  static bool installed = false;
  std::lock_guard lock(install_mutex);
  if (installed) return false;
  installed = true;
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([main = std::move(main), handler = std::move(handler)] {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      siginfo_t info{};
      const int sig = ::sigwaitinfo(&set, &info);
      if (sig < 0) {
        if (errno == EINTR) continue;
        system_log().write(SystemLogLevel::fault, "signal watcher stopped");
        return;
      }
      main->post([handler, sig] { handler(sig); });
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
