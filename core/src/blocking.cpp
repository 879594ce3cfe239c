#include "core/src/blocking.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane_core {
namespace {
std::mutex pool_mutex;
std::unique_ptr<boost::asio::thread_pool> pool;
} // namespace

boost::asio::thread_pool& blocking_pool() {
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    // Up to the database pool's eight connections plus room for file work.
    const std::size_t n = std::max<std::size_t>(8, std::thread::hardware_concurrency());
    pool = std::make_unique<boost::asio::thread_pool>(n);
    // Join the threads before libraries' own exit handlers run (OpenSSL frees
    // its per-thread state at exit; threads outliving that look like leaks).
    static const bool registered = [] { return std::atexit([] { stop_blocking_pool(); }) == 0; }();
    (void)registered;
  }
  return *pool;
}

BlockingThread::BlockingThread(const char* name)
    : guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
  thread_ = std::thread([this, name] {
    // Named for top and perf (at most 15 characters).
    if (name) pthread_setname_np(pthread_self(), name);
    detail::may_block_here() = true;
    io_.run();
  });
}

BlockingThread::~BlockingThread() { stop(); }

void BlockingThread::stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void stop_blocking_pool() {
  std::unique_ptr<boost::asio::thread_pool> p;
  {
    std::lock_guard lock(pool_mutex);
    p = std::move(pool);
  }
  if (p) {
    p->stop();
    p->join();
  }
}

} // namespace orvane_core
