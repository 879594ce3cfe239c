#include "core/src/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "core/src/blocking.hpp"

namespace orvane_core {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t worker_threads) {
  const std::size_t count = worker_threads ? worker_threads : usable_cpus();
  contexts_.reserve(count);
  // A concurrency hint of 1: each context is run by one thread only.
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
}

Runtime::~Runtime() {
  stop();
  // Work left on the other contexts may still hold objects of the main one
  // (channels, timers of the background tasks): the main context goes last.
  while (!contexts_.empty()) contexts_.pop_back();
}

std::vector<asio::io_context*> Runtime::contexts() const {
  std::vector<asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.push_back(c.get());
  return out;
}

void Runtime::start() {
  if (!workers_.empty()) return;
  guards_.clear();
  workers_.reserve(contexts_.size());
  for (auto& c : contexts_) {
    guards_.emplace_back(c->get_executor());
    workers_.emplace_back([io = c.get()] {
      pthread_setname_np(pthread_self(), "orvane-worker");
      io->run();
    });
  }
}

void Runtime::stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // Blocking work hands its results back to these io_contexts: finish it while
  // they still exist.
  stop_blocking_pool();
}

} // namespace orvane_core
