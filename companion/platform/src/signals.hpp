#pragma once
// The companion's own termination signals and its quit hooks.
//
// SIGHUP, SIGTERM and SIGINT are caught in every thread: their handler only
// writes the signal's number to a pipe, and one watcher thread reads it and
// posts the handler to the main loop, where it may block and use locks
// freely. Threads that libraries start with an empty mask (WebKit's
// JavaScript threads) may take the signal too; it never ends the process
// there. The companion's own threads keep the three blocked (main blocks them
// before any thread starts and threads inherit the mask), so their system
// calls are not interrupted; the watcher accepts them. SIGPIPE is ignored in
// the whole process: a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the companion.
#include "companion/platform/src/executors.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace orvane_platform::signals {

// Call first in main, before any thread starts. Also installs the catching
// handlers; until the watcher runs, a caught signal ends the process the
// way it would without them.
void block_termination_signals();

// Starts, once per process, the thread that takes SIGHUP, SIGTERM and SIGINT
// from the catching handlers and posts `handler(signal)` to `main`. Later
// calls do nothing and answer false.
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
