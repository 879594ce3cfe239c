#include "core/src/http_client/exchange.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane_core::http_client::detail {

namespace asio = boost::asio;

void Exchange::take_waiter(std::optional<Waiter>& out) {
  if (waiter_) {
    out = std::move(waiter_);
    waiter_.reset();
  } else {
    signalled_ = true;
  }
}

void Exchange::complete(Waiter w) {
  // Resumed through the caller's executor, never inline in a libcurl callback.
  asio::post(w.work, [handler = std::move(w.handler), slot = w.slot]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)();
  });
}

void Exchange::on_cancel() {
  std::optional<Waiter> w;
  {
    std::lock_guard lock(mu);
    if (!waiter_) return;
    cancelled = true;
    w = std::move(waiter_);
    waiter_.reset();
  }
  complete(std::move(*w));
}

// Not a coroutine on purpose: g++ 12 destroys a closure made inside a
// co_await expression twice, and the initiation below is a closure holding a
// shared_ptr.
asio::awaitable<void> Exchange::wait() {
  auto initiation = [self = shared_from_this()](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    Waiter w{asio::any_completion_handler<void()>(std::move(handler)),
             asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked), slot};
    std::unique_lock lock(self->mu);
    if (self->signalled_ || self->cancelled) {
      self->signalled_ = false;
      lock.unlock();
      complete(std::move(w));
      return;
    }
    // Assigned under the lock so the engine cannot complete the wait
    // (and clear the slot) before the slot handler is in place.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Exchange>(self)](asio::cancellation_type) {
        if (auto s = weak.lock()) s->on_cancel();
      });
    }
    self->waiter_ = std::move(w);
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

} // namespace orvane_core::http_client::detail
