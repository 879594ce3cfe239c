#pragma once
// The gateway's asynchronous runtime: one io_context per worker thread (one
// per core). Each context is run by exactly one thread, so the work on it
// is serialised without strands and never contends for a shared scheduler;
// network connections are spread over the contexts, and the first one also
// carries the background tasks. Tests build the same type (with fewer
// workers) to serve the way production does.
// Blocking work goes to the pool of blocking.hpp.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace orvane_core {

namespace asio = boost::asio;

// The CPUs this process may run on (a CPU set from taskset or a container
// limits them), else every CPU of the machine. One worker thread each.
std::size_t usable_cpus();

class Runtime {
 public:
  // The workers start with start(), so a caller can finish single-threaded
  // set-up (such as writing the environment) before any thread exists.
  // Without a count, one worker per CPU the process may run on.
  explicit Runtime(std::size_t worker_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The main context: background tasks and the listening socket.
  asio::io_context& io() { return *contexts_.front(); }
  asio::any_io_executor executor() { return io().get_executor(); }

  // Every context, the main one first.
  std::vector<asio::io_context*> contexts() const;

  void start();
  // Stops every io_context and joins every thread; idempotent.
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> workers_;
};

} // namespace orvane_core
