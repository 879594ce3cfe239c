/*
 * Runs three endless coroutines that purge sessions, evict failure records and trim the heap. Each
 * sleeps first, does one round of work and repeats until its timer wait reports an error. They are
 * detached, so each owns its pool or shared pointer through its by-value parameter. The SQLite
 * purge and the heap trim go through run_blocking, and TrimSchedule decides which ticks trim.
 */
#include "standalone/src/tasks.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"

namespace orvane_standalone::tasks {

namespace asio = boost::asio;
namespace log = orvane_core::log;

// Comparing text would misorder offsets: 10:00+02:00 is earlier than 09:00Z but sorts after it. A
// value julianday cannot read gives NULL, and that row stays.
sqlite::DbResult<std::int64_t> purge_expired_sessions(const sqlite::Pool& pool) {
  return pool.run([](sqlite::Connection& conn) {
    // Compared as instants: expires_at is RFC 3339 text written at sign-in.
    return conn.execute(
        "DELETE FROM console_sessions WHERE julianday(expires_at) <= julianday('now')");
  });
}

namespace {

asio::awaitable<bool> sleep_for(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  // as_tuple delivers the error code as a value, so a cancelled wait returns false instead of
  // throwing.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> session_purge(sqlite::Pool pool) {
  // (co_await kept out of loop conditions: g++ 12 miscompiles that form.)
  for (;;) {
    const bool slept = co_await sleep_for(std::chrono::hours(1));
    if (!slept) co_return;
    // Capturing pool by reference works because this frame, which owns it, stays suspended until
    // the call is done.
    auto r = co_await orvane_core::run_blocking([&pool] { return purge_expired_sessions(pool); });
    if (!r) {
      log::warn("orvane_standalone", "session purge failed", {log::field("error", r.error().display())});
    } else if (*r > 0) {
      log::info("orvane_standalone", "expired console sessions purged", {log::field("purged", *r)});
    }
  }
}

asio::awaitable<void> evictor(std::shared_ptr<orvane_core::auth::IpFailureCounter> counter) {
  for (;;) {
    const bool slept = co_await sleep_for(std::chrono::seconds(60));
    if (!slept) co_return;
    counter->evict_expired();
  }
}

asio::awaitable<void> memory_trim(std::shared_ptr<const http::ConnectionCounts> counts) {
  TrimSchedule schedule(TrimSchedule::Clock::now());
  for (;;) {
    const bool slept = co_await sleep_for(kMemoryTrimTick);
    if (!slept) co_return;
    // Relaxed loads are enough: the numbers only steer a heuristic, and no other data is read on
    // the strength of them.
    const bool due = schedule.due(counts->accepted.load(std::memory_order_relaxed),
                                  counts->open.load(std::memory_order_relaxed), TrimSchedule::Clock::now());
    if (!due) continue;
    co_await orvane_core::run_blocking([] { return malloc_trim(0); });
  }
}

} // namespace

bool TrimSchedule::due(std::uint64_t accepted, std::size_t open, Clock::time_point now) {
  // The unsigned difference relies on accepted never going down.
  const std::uint64_t fresh = accepted - seen_;
  seen_ = accepted;
  since_trim_ += fresh;
  // With 300 new connections the tick that brings them does not count as the end. A later quiet
  // tick with 80 open still waits, since 300 / 4 is 75; one with 75 open trims.
  const bool burst_ended = fresh == 0 && since_trim_ >= kTrimBurstConnections && open <= since_trim_ / 4;
  if (!burst_ended && now - last_trim_ < kMemoryTrimSecs) return false;
  since_trim_ = 0;
  last_trim_ = now;
  return true;
}

void spawn_memory_trim(asio::any_io_executor ex, std::shared_ptr<const http::ConnectionCounts> counts) {
  asio::co_spawn(ex, memory_trim(std::move(counts)), asio::detached);
}

void spawn_session_purge(asio::any_io_executor ex, sqlite::Pool pool) {
  asio::co_spawn(ex, session_purge(std::move(pool)), asio::detached);
}

void spawn_ip_failure_evictor(asio::any_io_executor ex,
                              std::shared_ptr<orvane_core::auth::IpFailureCounter> counter) {
  asio::co_spawn(ex, evictor(std::move(counter)), asio::detached);
}

} // namespace orvane_standalone::tasks
