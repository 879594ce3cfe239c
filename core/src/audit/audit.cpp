/*
 * Carries audit events from request handlers to a store without making the senders wait. Senders
 * push into a bounded queue that refuses events when full or closed, and a writer task takes them
 * out in batches, inserts them and counts those that were buffered or lost. A second task runs the
 * store's maintenance at intervals. The queue is shared by both ends: when the senders are gone
 * the writer drains what is left and stops, and when the receiver is gone further events are
 * refused.
 */
#include "core/src/audit/audit.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/log.hpp"

namespace orvane_core::audit {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "orvane_core::audit";

// Turns the stored request body into text and then frees it. A second call does nothing, and text
// that is already present is kept.
void AuditEvent::materialize() {
  if (prompt_raw || !request_body) return;
  prompt_raw = json::dump(*request_body);
  request_body.reset();
}

// Thins out repeated log lines: the first is an error, then powers of two and multiples of 1000
// are warnings. For 8, 8 & 7 is 0, so it warns; for 6, 6 & 5 is 4, so it stays quiet.
Repetition repetition(std::uint64_t n) {
  if (n == 1) return Repetition::Error;
  if (n >= 2 && ((n & (n - 1)) == 0 || n % 1000 == 0)) return Repetition::Warn;
  return Repetition::Quiet;
}

// ---- the queue ----------------------------------------------------------------

class Queue {
 public:
  // One slot in the wake channel is enough, because a woken receiver looks at the queue itself and
  // does not count signals.
  Queue(std::size_t capacity, asio::any_io_executor ex) : capacity_(capacity), wake_(ex, 1) {}

  // The event is moved only once it is accepted, so after Full or Closed the caller still has it
  // intact.
  std::expected<void, AuditSender::SendError> push(AuditEvent&& e) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || senders_gone_) return std::unexpected(AuditSender::SendError::Closed);
      if (events_.size() >= capacity_) return std::unexpected(AuditSender::SendError::Full);
      events_.push_back(std::move(e));
    }
    wake();
    return {};
  }

  // Events already queued stay there for the receiver. The wake-up is needed so that a receiver
  // waiting on an empty queue notices the end.
  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    wake();
  }

  // Nobody can read the queue any more, so the waiting events are dropped and later pushes get
  // Closed.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    events_.clear();
  }

  void take(std::vector<AuditEvent>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    take_locked(out, max);
  }

  // Returns true with at least one event, provided max is above zero, or false at the end. The
  // caller must keep out alive until the coroutine finishes, since it is held by reference.
  asio::awaitable<bool> receive_batch(std::vector<AuditEvent>& out, std::size_t max) {
    for (;;) {
      {
        // The lock lives in its own block so that it is released before the coroutine suspends.
        std::lock_guard lock(mutex_);
        if (take_locked(out, max) > 0) co_return true;
        // Tested after the take, so events queued before the senders left are delivered before the
        // end is reported.
        if (senders_gone_) co_return false;
      }
      // A wake-up sent before we got here stays buffered in the channel, so
      // none is lost between the check above and this wait.
      auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::size_t take_locked(std::vector<AuditEvent>& out, std::size_t max) {
    const std::size_t n = std::min(max, events_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    return n;
  }
  // The send fails when a signal is already buffered. That result can be ignored, because the
  // pending signal will make the receiver check the queue anyway.
  void wake() { wake_.try_send(boost::system::error_code{}); }

  mutable std::mutex mutex_;
  std::deque<AuditEvent> events_;
  std::size_t capacity_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// Senders share one token, and its destructor closes the sending side when the last of them goes.
// It cannot be copied, since each copy would close the queue on its own.
struct AuditSender::Token {
  explicit Token(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { queue->close_senders(); }
  std::shared_ptr<Queue> queue;
};

std::expected<void, AuditSender::SendError> AuditSender::try_send(AuditEvent&& event) const {
  // A sender that was never connected or has been moved from holds no token and reports Closed.
  if (!token_) return std::unexpected(SendError::Closed);
  return token_->queue->push(std::move(event));
}

const char* AuditSender::describe(SendError e) {
  return e == SendError::Full ? "no available capacity" : "channel closed";
}

AuditReceiver::~AuditReceiver() {
  // A receiver that has been moved from has no queue, so only the final owner closes it.
  if (queue_) queue_->close_receiver();
}

asio::awaitable<std::optional<AuditEvent>> AuditReceiver::receive() {
  std::vector<AuditEvent> one;
  if (!co_await queue_->receive_batch(one, 1)) co_return std::nullopt;
  co_return std::move(one.front());
}

asio::awaitable<bool> AuditReceiver::receive_batch(std::vector<AuditEvent>& out, std::size_t max) {
  return queue_->receive_batch(out, max);
}

void AuditReceiver::take_ready(std::vector<AuditEvent>& out, std::size_t max) { queue_->take(out, max); }

// Inserts one event after another and returns the outcomes in the same order. A store that can
// write many at once can override this.
asio::awaitable<std::vector<InsertOutcome>> AuditStore::insert_batch(std::span<const AuditEvent> events) {
  std::vector<InsertOutcome> outcomes;
  outcomes.reserve(events.size());
  for (const auto& e : events) outcomes.push_back(co_await insert(e));
  co_return outcomes;
}

std::size_t AuditReceiver::queued() const { return queue_->size(); }

std::pair<AuditSender, AuditReceiver> channel(std::size_t capacity, asio::any_io_executor executor) {
  auto q = std::make_shared<Queue>(capacity, executor);
  AuditSender s;
  s.token_ = std::make_shared<AuditSender::Token>(q);
  return {std::move(s), AuditReceiver(q)};
}

// ---- the tasks ---------------------------------------------------------------

namespace {

// fetch_add returns the old value, hence the added one. Buffered events are logged at the thinned
// rate, lost ones every time, and other outcomes leave both counters alone.
void count_outcome(InsertOutcome outcome, const AuditWriterCounters& counters) {
  if (outcome == InsertOutcome::Buffered) {
    const auto n = counters.buffered->fetch_add(1, std::memory_order_relaxed) + 1;
    switch (repetition(n)) {
      case Repetition::Error:
        log::error(kTarget, "audit primary store unreachable; events deferring to fallback buffer",
                   {log::field("audit_buffered_total", n)});
        break;
      case Repetition::Warn:
        log::warn(kTarget, "audit fallback buffer still receiving events; primary still down",
                  {log::field("audit_buffered_total", n)});
        break;
      case Repetition::Quiet:
        break;
    }
  } else if (outcome == InsertOutcome::Lost) {
    const auto n = counters.lost->fetch_add(1, std::memory_order_relaxed) + 1;
    log::error(kTarget, "audit event lost (primary AND fallback rejected) — investigate",
               {log::field("audit_lost_total", n)});
  }
}

asio::awaitable<void> writer(std::shared_ptr<AuditStore> store, AuditReceiver receiver,
                             AuditWriterCounters counters) {
  std::vector<AuditEvent> batch;
  batch.reserve(kMaxBatch);
  asio::steady_timer linger(co_await asio::this_coro::executor);
  for (;;) {
    batch.clear();
    // False means that the senders are gone and the queue is empty, which ends the task.
    if (!co_await receiver.receive_batch(batch, kMaxBatch)) break;
    // A partial batch waits once for more events and then goes out with whatever has arrived. A
    // full batch goes straight to the store.
    if (batch.size() < kMaxBatch) {
      linger.expires_after(kBatchLinger);
      auto [ec] = co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      receiver.take_ready(batch, kMaxBatch - batch.size());
    }
    // Turning bodies into JSON text is done here, so the request path does not pay for it.
    for (auto& e : batch) e.materialize();
    // Declared outside the try block so that it is still empty after a throw. The resize then
    // marks the whole batch as lost; with three outcomes for five events it would mark the last
    // two.
    std::vector<InsertOutcome> outcomes;
    const std::span<const AuditEvent> events(batch);
    try {
      outcomes = co_await store->insert_batch(events);
    } catch (const std::exception& e) {
      // A store must report failures as outcomes; a throw still counts as lost.
      log::error(kTarget, "audit store insert threw", {log::field("error", e.what())});
    }
    // A store that answers for fewer events than it was given lost the rest.
    outcomes.resize(batch.size(), InsertOutcome::Lost);
    for (const auto outcome : outcomes) count_outcome(outcome, counters);
  }
}

asio::awaitable<void> maintenance(std::shared_ptr<AuditStore> store, std::uint64_t interval_secs) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // The wait comes first, so maintenance first runs one full interval after the start. Each new
    // interval begins when the previous run has ended.
    timer.expires_after(std::chrono::seconds(interval_secs));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::expected<void, Error> r;
    // A throw is turned into an ordinary error, so one failed run is logged and the loop goes on.
    try {
      r = co_await store->maintain();
    } catch (const std::exception& e) {
      r = std::unexpected(Error(e.what()));
    }
    if (!r) log::warn(kTarget, "audit store maintenance error", {log::field("error", r.error().message)});
  }
}

} // namespace

void spawn_writer(asio::any_io_executor executor, std::shared_ptr<AuditStore> store,
                  AuditReceiver receiver, std::uint64_t flush_interval_secs,
                  AuditWriterCounters counters) {
  // The store is copied here and moved only in the next line, since both tasks need it. The tasks
  // are independent: maintenance keeps running after the writer has finished, until its timer wait
  // fails.
  asio::co_spawn(executor, writer(store, std::move(receiver), std::move(counters)), asio::detached);
  asio::co_spawn(executor, maintenance(std::move(store), flush_interval_secs), asio::detached);
}

} // namespace orvane_core::audit
