#include "runtime.hpp"

#include "blocking.hpp"

namespace orvane_core {

Runtime::Runtime(std::size_t worker_threads)
    : io_(static_cast<int>(worker_threads ? worker_threads : std::max(1u, std::thread::hardware_concurrency()))),
      worker_count_(worker_threads ? worker_threads : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  if (!workers_.empty()) return;
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // Blocking work hands its results back to this io_context: finish it while
  // the context still exists.
  stop_blocking_pool();
}

} // namespace orvane_core
