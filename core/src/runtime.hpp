#pragma once
// The gateway's asynchronous runtime: one io_context run by one worker
// thread per core. Blocking work goes to the pool of blocking.hpp.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace orvane_core {

namespace asio = boost::asio;

class Runtime {
 public:
  // The workers start with start(), so a caller can finish single-threaded
  // set-up (such as writing the environment) before any thread exists.
  explicit Runtime(std::size_t worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  void start();
  // Stops the io_context and joins every thread; idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::size_t worker_count_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

} // namespace orvane_core
