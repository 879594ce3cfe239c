#pragma once
// Blocking work (SQLite, files, hashing, child processes) runs on its own
// thread pool, never on the threads that serve the network.
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane_core {

// The process's pool for blocking work, created on first use.
boost::asio::thread_pool& blocking_pool();
// Joins the pool's threads (at process end).
void stop_blocking_pool();

namespace detail {
// True on a thread whose whole job is blocking work.
inline bool& may_block_here() {
  thread_local bool flag = false;
  return flag;
}

template <typename T>
struct BlockingResult {
  std::exception_ptr error;
  std::optional<T> value;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};
} // namespace detail

// A thread of its own that may block, with an io_context: for a task that
// does nothing but blocking work one step after another (the audit writer),
// so each step runs where the task is instead of hopping to the pool and
// back.
class BlockingThread {
 public:
  explicit BlockingThread(const char* name = nullptr);
  ~BlockingThread();
  BlockingThread(const BlockingThread&) = delete;
  BlockingThread& operator=(const BlockingThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the context (what is still queued is dropped) and joins; idempotent.
  void stop();

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// Runs fn() on the blocking pool and resumes the caller on its own executor.
// On a BlockingThread it runs fn() right there. An exception from fn is
// rethrown in the caller.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn>;
  if (detail::may_block_here()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  // Hop to the pool, run, hop back.
  auto caller = co_await asio::this_coro::executor;
  auto to_pool = asio::bind_executor(blocking_pool().get_executor(), asio::use_awaitable);
  co_await asio::post(to_pool);
  detail::BlockingResult<R> result;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
    } else {
      result.value.emplace(fn());
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  auto back = asio::bind_executor(caller, asio::use_awaitable);
  co_await asio::post(back);
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

} // namespace orvane_core
