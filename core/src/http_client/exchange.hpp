#pragma once
// What one transfer shares between its engine, which produces the
// head, the body bytes and the end, and the coroutine that awaits them on its
// own executor.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/src/http_client/client.hpp"

namespace orvane_core::http_client::detail {

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // Guards every field below and the waiter.
  std::mutex mu;

  // Written by the engine.
  bool head_ready = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;         // body bytes the reader has not taken yet
  bool paused = false;      // the write callback refused bytes; unpause once drained
  bool finished = false;    // the body ended normally
  std::optional<TransportError> error;

  // Set when the awaiting operation is cancelled through its Asio
  // cancellation slot (e.g. the losing side of `||`).
  bool cancelled = false;

  // Changes state under the lock, then wakes the awaiting coroutine, if any.
  template <typename F>
  void publish(F&& change) {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mu);
      change();
      take_waiter(w);
    }
    if (w) complete(std::move(*w));
  }
  void wake() {
    publish([] {});
  }

  // Suspends until the next publish (wake-ups may be spurious: re-check the
  // state). Call without holding `mu`.
  boost::asio::awaitable<void> wait();

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor work;  // keeps the caller's context running while we wait
    boost::asio::cancellation_slot slot;
  };

  void take_waiter(std::optional<Waiter>& out);  // with `mu` held
  void on_cancel();
  static void complete(Waiter w);

  std::optional<Waiter> waiter_;
  bool signalled_ = false;  // published while nobody waited
};

} // namespace orvane_core::http_client::detail
