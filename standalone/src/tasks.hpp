#pragma once
// Small background tasks of the serving gateway.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "orvane/core/auth/auth.hpp"
#include "orvane/standalone/sqlite/pool.hpp"

namespace orvane_standalone::tasks {

// Every hour (first one hour after start) deletes expired console sessions.
void spawn_session_purge(boost::asio::any_io_executor ex, sqlite::Pool pool);
// One purge pass; returns the number of sessions deleted.
sqlite::DbResult<std::int64_t> purge_expired_sessions(const sqlite::Pool& pool);

// Every minute drops expired per-address failure records.
void spawn_ip_failure_evictor(boost::asio::any_io_executor ex,
                              std::shared_ptr<orvane_core::auth::IpFailureCounter> counter);

// Every kMemoryTrimSecs hands memory freed since back to the system (after
// a burst, the allocator's arenas would otherwise keep it).
inline constexpr std::chrono::seconds kMemoryTrimSecs{30};
void spawn_memory_trim(boost::asio::any_io_executor ex);

} // namespace orvane_standalone::tasks
