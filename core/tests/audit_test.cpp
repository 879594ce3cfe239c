/*
 * Tests the audit queue, the writer that empties it and the rule that thins out repeated log
 * lines. Events enter through a sender, the spawned writer takes them from the receiver and passes
 * them to a fake store, and the tests compare what the store recorded with the counters and the
 * captured log. The writer tests drop their senders and then poll the store up to a time limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <mutex>
#include <vector>

#include "core/src/audit/audit.hpp"
#include "core/src/log.hpp"
#include "tests/support/log_capture.hpp"

namespace audit = orvane_core::audit;
namespace asio = boost::asio;

namespace {

// Answers each insert with the next scripted outcome, and with Stored once the script is used up,
// so an empty script makes a store that accepts everything. Events are kept in arrival order,
// whatever the answer.
class ScriptedStore : public audit::AuditStore {
 public:
  explicit ScriptedStore(std::deque<audit::InsertOutcome> outcomes) : outcomes_(std::move(outcomes)) {}
  asio::awaitable<audit::InsertOutcome> insert(const audit::AuditEvent& e) override {
    seen.push_back(e);
    auto o = outcomes_.empty() ? audit::InsertOutcome::Stored : outcomes_.front();
    if (!outcomes_.empty()) outcomes_.pop_front();
    co_return o;
  }
  asio::awaitable<std::expected<void, orvane_core::Error>> maintain() override { co_return std::expected<void, orvane_core::Error>{}; }
  std::vector<audit::AuditEvent> seen;

 private:
  std::deque<audit::InsertOutcome> outcomes_;
};

bool ends_with(const std::string& s, const std::string& tail) { return s.ends_with(tail); }

} // namespace

TEST(AuditRepetition, LoggedValues) {
  std::vector<std::uint64_t> logged;
  for (std::uint64_t n = 1; n <= 5000; ++n) {
    if (audit::repetition(n) != audit::Repetition::Quiet) logged.push_back(n);
  }
  // Up to 5000 these are the powers of two and the multiples of 1000, so early repeats show
  // quickly and a long outage still shows at a steady pace.
  const std::vector<std::uint64_t> expected = {1,    2,    4,    8,    16,   32,   64,   128, 256,
                                               512,  1000, 1024, 2000, 2048, 3000, 4000, 4096, 5000};
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(audit::repetition(1), audit::Repetition::Error);
  EXPECT_EQ(audit::repetition(2), audit::Repetition::Warn);
}

TEST(AuditQueue, FullThenClosed) {
  asio::io_context io;
  auto [tx, rx] = audit::channel(3, io.get_executor());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.try_send(audit::AuditEvent{}));
  auto full = tx.try_send(audit::AuditEvent{});
  ASSERT_FALSE(full);
  EXPECT_STREQ(audit::AuditSender::describe(full.error()), "no available capacity");
  {
    // Moving the receiver into this scope destroys it at the brace. No event was ever taken out,
    // yet the next send must report the closed channel and not the full queue.
    auto gone = std::move(rx);
  }
  auto closed = tx.try_send(audit::AuditEvent{});
  ASSERT_FALSE(closed);
  EXPECT_STREQ(audit::AuditSender::describe(closed.error()), "channel closed");
}

TEST(AuditWriter, StoresInOrderCountsAndEndsWhenSendersAreGone) {
  orvane_test::LogCapture captured;
  asio::io_context io;
  auto [tx, rx] = audit::channel(10000, io.get_executor());
  using O = audit::InsertOutcome;
  // One outcome for each of the eight events: five Buffered, two Lost, one Stored. The counter and
  // log checks below follow from this order.
  auto store = std::make_shared<ScriptedStore>(std::deque<O>{O::Buffered, O::Buffered, O::Buffered,
                                                             O::Buffered, O::Buffered, O::Lost,
                                                             O::Lost, O::Stored});
  audit::AuditWriterCounters counters{audit::new_counter(), audit::new_counter()};
  for (int i = 0; i < 8; ++i) {
    audit::AuditEvent e;
    e.model_id = "m" + std::to_string(i);
    // Event 0 has only a parsed body, which the writer must turn into prompt_raw, with the keys
    // sorted. Event 1 has both, and its existing text must win over the body.
    if (i == 0) {
      e.request_body = std::make_shared<const orvane_core::json::Json>(
          orvane_core::json::parse(R"({"stream":true,"model":"x","messages":[]})").value());
    }
    if (i == 1) {
      e.prompt_raw = "kept";
      e.request_body = std::make_shared<const orvane_core::json::Json>(orvane_core::json::Json::object());
    }
    ASSERT_TRUE(tx.try_send(std::move(e)));
  }
  // Copies of a sender share the channel, so resetting `tx` alone would leave it open.
  auto copy = tx;
  tx.reset();
  copy.reset();  // the last sender: the writer drains the queue and ends
  audit::spawn_writer(io.get_executor(), store, std::move(rx), 300, counters);
  // The maintenance timer keeps the context busy: run until the writer is done.
  for (int i = 0; i < 500 && store->seen.size() < 8; ++i) io.run_for(std::chrono::milliseconds(10));
  // The store records an event before it returns the outcome, so the writer may still have the
  // last one to count and log.
  io.run_for(std::chrono::milliseconds(20));

  ASSERT_EQ(store->seen.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(store->seen[i].model_id, "m" + std::to_string(i));
  EXPECT_EQ(store->seen[0].prompt_raw, R"({"messages":[],"model":"x","stream":true})");
  // The writer lets go of the parsed body once its text is made.
  EXPECT_FALSE(store->seen[0].request_body);
  EXPECT_EQ(store->seen[1].prompt_raw, "kept");
  EXPECT_EQ(store->seen[2].ts.time_since_epoch().count(), 0);
  EXPECT_EQ(counters.buffered->load(), 5u);
  EXPECT_EQ(counters.lost->load(), 2u);

  std::vector<std::string> audit_lines;
  for (const auto& l : captured.lines()) {
    if (l.find("orvane_core::audit:") != std::string::npos) audit_lines.push_back(l);
  }
  // Buffered totals 1, 2 and 4 are logged while 3 and 5 stay quiet; lost totals 1 and 2 give the
  // other two lines. The two counts are thinned separately.
  ASSERT_EQ(audit_lines.size(), 5u);
  EXPECT_TRUE(ends_with(audit_lines[0], "ERROR orvane_core::audit: audit primary store unreachable; events deferring to fallback buffer audit_buffered_total=1"));
  EXPECT_TRUE(ends_with(audit_lines[1], " WARN orvane_core::audit: audit fallback buffer still receiving events; primary still down audit_buffered_total=2"));
  EXPECT_TRUE(ends_with(audit_lines[2], "audit_buffered_total=4"));
  EXPECT_TRUE(ends_with(audit_lines[3], "ERROR orvane_core::audit: audit event lost (primary AND fallback rejected) — investigate audit_lost_total=1"));
  EXPECT_TRUE(ends_with(audit_lines[4], "audit_lost_total=2"));
}

TEST(AuditWriter, WakesForEventsSentWhileItWaits) {
  asio::io_context io;
  auto [tx, rx] = audit::channel(10, io.get_executor());
  auto store = std::make_shared<ScriptedStore>(std::deque<audit::InsertOutcome>{});
  audit::spawn_writer(io.get_executor(), store, std::move(rx), 300,
                      {audit::new_counter(), audit::new_counter()});
  // The context runs on its own thread, and the pauses between sends give the writer time to empty
  // the queue and wait again. Each send then has to wake it.
  std::thread runner([&io] { io.run_for(std::chrono::seconds(60)); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.try_send(audit::AuditEvent{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tx.reset();
  // The maintenance timer keeps the context busy; stop once the writer is done.
  for (int i = 0; i < 6000 && store->seen.size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Cuts the 60 second run short, so the join returns soon after the events have arrived.
  io.stop();
  runner.join();
  EXPECT_EQ(store->seen.size(), 5u);
}

namespace {

// Records the batches it is given; answers Lost for events named "bad".
class BatchingStore : public audit::AuditStore {
 public:
  // Records nothing, so events passed one at a time would be missing from `names` and the test
  // would notice.
  asio::awaitable<audit::InsertOutcome> insert(const audit::AuditEvent&) override {
    co_return audit::InsertOutcome::Stored;
  }
  asio::awaitable<std::vector<audit::InsertOutcome>> insert_batch(
      std::span<const audit::AuditEvent> events) override {
    std::vector<audit::InsertOutcome> out;
    std::lock_guard lock(m);
    sizes.push_back(events.size());
    for (const auto& e : events) {
      names.push_back(e.model_id);
      // Outcomes go back one per event and in the same order, so a single bad event does not mark
      // its whole batch.
      out.push_back(e.model_id == "bad" ? audit::InsertOutcome::Lost : audit::InsertOutcome::Stored);
    }
    co_return out;
  }
  asio::awaitable<std::expected<void, orvane_core::Error>> maintain() override {
    co_return std::expected<void, orvane_core::Error>{};
  }
  std::size_t stored() {
    std::lock_guard lock(m);
    return names.size();
  }
  std::mutex m;
  std::vector<std::size_t> sizes;
  std::vector<std::string> names;
};

} // namespace

TEST(AuditWriter, TakesEveryReadyEventUpToTheBoundInQueueOrder) {
  asio::io_context io;
  auto [tx, rx] = audit::channel(10000, io.get_executor());
  auto store = std::make_shared<BatchingStore>();
  audit::AuditWriterCounters counters{audit::new_counter(), audit::new_counter()};
  for (int i = 0; i < 1200; ++i) {
    audit::AuditEvent e;
    // The expected sizes can only hold for a bound from 400 to 599, which puts event 700 in the
    // second batch, among events that are stored.
    e.model_id = i == 700 ? "bad" : std::to_string(i);
    ASSERT_TRUE(tx.try_send(std::move(e)));
  }
  // Everything is queued and the sender gone before the writer starts, which is what makes the
  // exact batch sizes below predictable.
  tx.reset();
  audit::spawn_writer(io.get_executor(), store, std::move(rx), 300, counters);
  for (int i = 0; i < 500 && store->stored() < 1200; ++i) io.run_for(std::chrono::milliseconds(10));

  // Two full batches and then the remainder: the writer does not wait for a batch to fill up.
  EXPECT_EQ(store->sizes, (std::vector<std::size_t>{audit::kMaxBatch, audit::kMaxBatch, 1200 - 2 * audit::kMaxBatch}));
  ASSERT_EQ(store->names.size(), 1200u);
  for (int i = 0; i < 1200; ++i) {
    if (i != 700) {
      EXPECT_EQ(store->names[i], std::to_string(i));
    }
  }
  EXPECT_EQ(counters.lost->load(), 1u);
  EXPECT_EQ(counters.buffered->load(), 0u);
}
