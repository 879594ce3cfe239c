#pragma once
// The companion's own termination signals and its quit hooks.
//
// SIGHUP, SIGTERM and SIGINT are blocked in every thread from the start of
// main (threads inherit the mask), and one thread takes them with sigwaitinfo
// and posts the handler to the main loop, where it may block and use locks
// freely. SIGPIPE is ignored in the whole process: a write to a pipe whose
// reader has gone fails with EPIPE instead of ending the companion.
#include "orvane/platform/executors.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace orvane_platform::signals {

// Call first in main, before any thread starts.
void block_termination_signals();

// Starts, once per process, the thread that waits for SIGHUP, SIGTERM and
// SIGINT and posts `handler(signal)` to `main`. Later calls do nothing and
// answer false.
bool install_termination_handler(std::shared_ptr<Executor> main, std::function<void(int)> handler);

// Restores the default action of `signal` and raises it in the calling
// thread, so the process ends the way that signal ends a process.
void raise_with_default_action(int signal);

// Hooks that run when the application is about to quit (on the main loop).
using HookToken = std::uint64_t;
HookToken add_will_terminate_hook(std::function<void()> hook);
void remove_will_terminate_hook(HookToken token);
// Runs every hook registered at this moment, in registration order.
void notify_will_terminate();

} // namespace orvane_platform::signals
