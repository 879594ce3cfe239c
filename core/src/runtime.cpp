#include "runtime.hpp"

namespace orvane_core {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(worker_threads ? worker_threads : std::max(1u, std::thread::hardware_concurrency()))),
      worker_count_(worker_threads ? worker_threads
                                   : std::max(1u, std::thread::hardware_concurrency())),
      blocking_count_(blocking_threads ? blocking_threads : std::max<std::size_t>(4, worker_count_)) {}

Runtime::~Runtime() { stop(); }

asio::thread_pool& Runtime::blocking_pool() {
  if (!blocking_) blocking_ = std::make_unique<asio::thread_pool>(blocking_count_);
  return *blocking_;
}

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
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
    blocking_.reset();
  }
}

} // namespace orvane_core
