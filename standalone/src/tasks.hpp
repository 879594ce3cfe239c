#pragma once
// Small background tasks of the serving gateway.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/src/auth/auth.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::tasks {

// Every hour (first one hour after start) deletes expired console sessions.
void spawn_session_purge(boost::asio::any_io_executor ex, sqlite::Pool pool);
// One purge pass; returns the number of sessions deleted.
sqlite::DbResult<std::int64_t> purge_expired_sessions(const sqlite::Pool& pool);

// Every minute drops expired per-address failure records.
void spawn_ip_failure_evictor(boost::asio::any_io_executor ex,
                              std::shared_ptr<orvane_core::auth::IpFailureCounter> counter);

// Hands memory freed since back to the system (after a burst, the
// allocator's arenas would otherwise keep it): when a burst of connections
// has ended, and every kMemoryTrimSecs in any case. A burst is at least
// kTrimBurstConnections new connections since the last trim; it has ended on
// a tick that brings no new connection and finds at most a quarter of that
// number still open (a keep-alive load in progress has not ended).
inline constexpr std::chrono::seconds kMemoryTrimTick{2};
inline constexpr std::chrono::seconds kMemoryTrimSecs{30};
inline constexpr std::uint64_t kTrimBurstConnections = 256;

class TrimSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TrimSchedule(Clock::time_point start) : last_trim_(start) {}
  // One tick: `accepted` is the number of connections accepted so far,
  // `open` the number open now. True when a trim is due now; it is then
  // counted as done.
  bool due(std::uint64_t accepted, std::size_t open, Clock::time_point now);

 private:
  std::uint64_t seen_ = 0;
  std::uint64_t since_trim_ = 0;
  Clock::time_point last_trim_;
};

// Runs the trims of a TrimSchedule fed by the server's connection counts.
void spawn_memory_trim(boost::asio::any_io_executor ex,
                       std::shared_ptr<const http::ConnectionCounts> counts);

} // namespace orvane_standalone::tasks
