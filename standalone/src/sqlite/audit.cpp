// The audit operations of the SQLite store.
#include "blocking.hpp"
#include "log.hpp"
#include "sqlite/store.hpp"

namespace orvane_standalone::sqlite::store {

using orvane_core::audit::AuditEvent;
using orvane_core::audit::InsertOutcome;

boost::asio::awaitable<InsertOutcome> SqliteAuditStore::insert(const AuditEvent&) {
  // Rows, pricing and rollups are written by the audit log's own storage
  // step, which this build does not have yet.
  orvane_core::log::error("orvane_standalone::sqlite::store", "sqlite insert failed; audit event lost",
                          {orvane_core::log::field("error", "audit storage not available in this build")});
  co_return InsertOutcome::Lost;
}

std::expected<void, Error> SqliteAuditStore::maintain_blocking() const {
  for (const char* table : {"rollup_hourly_overall", "rollup_hourly_by_server", "rollup_hourly_model",
                            "rollup_hourly_key"}) {
    auto r = pool_.with([&](Connection& conn) {
      return conn.execute(std::string("DELETE FROM ") + table +
                          " WHERE datetime(bucket_hour) < datetime('now', '-30 days')");
    });
    if (!r) return std::unexpected(r.error());
  }
  auto r = pool_.with([](Connection& conn) { return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); });
  if (!r) return std::unexpected(r.error());
  return {};
}

boost::asio::awaitable<std::expected<void, Error>> SqliteAuditStore::maintain() {
  co_return co_await orvane_core::run_blocking([this] { return maintain_blocking(); });
}

} // namespace orvane_standalone::sqlite::store
