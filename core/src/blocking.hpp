#pragma once
// Blocking work (SQLite, files, hashing, child processes) runs on its own
// thread pool, never on the threads that serve the network.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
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

// Runs fn() on the blocking pool and resumes the caller on its own executor.
// An exception from fn is rethrown in the caller.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn>;
  // Hop to the pool, run, hop back. Every object in the co_await expressions
  // is a named local: g++ 12 can destroy temporaries of a co_await
  // full-expression twice.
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
