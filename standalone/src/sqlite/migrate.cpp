/*
 * Brings a database up to the embedded list of migrations over one pooled connection. It creates
 * the history table if needed, refuses a history with failed or unknown versions, then walks the
 * list in its given order, skipping recorded migrations whose checksum matches and executing the
 * rest. Each new migration commits together with its history row, so a failed run can be repeated
 * and resumes at the first unrecorded one.
 */
#include "standalone/src/sqlite/migrate.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace orvane_standalone::sqlite {

Migration Migration::make(std::int64_t version, std::string_view description,
                          std::string_view sql) {
  // The description is copied but sql stays a view, so the text must outlive the Migration. The
  // checksum covers its exact bytes: even a changed space or line ending counts as a modification.
  return Migration{version, std::string(description), sql, orvane_core::crypto::sha384(sql)};
}

namespace {

// Carries a failed result over to the Error type; r must hold an error.
template <typename T>
std::unexpected<Error> db_fail(const DbResult<T>& r) {
  return std::unexpected(r.error().to_error());
}

} // namespace

std::expected<void, Error> Migrator::run(const Pool& pool) const {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  Connection& conn = **lease;
  const auto table = kMigrationHistoryTable;

  if (auto r = conn.execute_batch(fmt::format(
          "CREATE TABLE IF NOT EXISTS {} (\n"
          "    version BIGINT PRIMARY KEY,\n"
          "    description TEXT NOT NULL,\n"
          "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
          "    success BOOLEAN NOT NULL,\n"
          "    checksum BLOB NOT NULL,\n"
          "    execution_time BIGINT NOT NULL\n"
          ");",
          table));
      !r) {
    return db_fail(r);
  }

  {
    // This runner itself records only success = TRUE, so a false row was put there by something
    // else. The block releases the statement, and with it the open read, before any migration
    // starts.
    auto q = conn.query(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", table));
    if (!q) return db_fail(q);
    auto row = q->step();
    if (!row) return db_fail(row);
    if (*row) {
      return std::unexpected(Error(fmt::format(
          "migration {} is partially applied; fix and remove row from `{}` table",
          q->column_int64(0), table)));
    }
  }

  struct Applied {
    std::int64_t version;
    std::vector<std::uint8_t> checksum;
  };
  std::vector<Applied> applied;
  {
    auto q = conn.query(fmt::format("SELECT version, checksum FROM {} ORDER BY version", table));
    if (!q) return db_fail(q);
    for (;;) {
      auto row = q->step();
      if (!row) return db_fail(row);
      if (!*row) break;
      applied.push_back({q->column_int64(0), q->column_blob(1)});
    }
  }
  // Looks from the history towards the list: with versions 1 to 5 recorded and only 1 to 4
  // embedded, the run stops here before executing any migration.
  for (const auto& a : applied) {
    const bool known = std::any_of(migrations.begin(), migrations.end(),
                                   [&](const Migration& m) { return m.version == a.version; });
    if (!known) {
      return std::unexpected(Error(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          a.version)));
    }
  }

  for (const auto& m : migrations) {
    auto recorded = std::find_if(applied.begin(), applied.end(),
                                 [&](const Applied& a) { return a.version == m.version; });
    if (recorded != applied.end()) {
      // Both ranges are passed in full, so a stored checksum of another length is also a mismatch.
      if (!std::equal(recorded->checksum.begin(), recorded->checksum.end(), m.checksum.begin(),
                      m.checksum.end())) {
        return std::unexpected(Error(fmt::format(
            "migration {} was previously applied but has been modified", m.version)));
      }
      continue;
    }

    const auto started = std::chrono::steady_clock::now();
    auto fail = [&](const DbError& e) {
      return std::unexpected(Error(fmt::format("while executing migration {}: {}", m.version,
                                               e.display())));
    };
    // Every failing return below destroys tx, which rolls back the schema changes and the history
    // row together. Because a transaction is already open, the migration text must not contain a
    // BEGIN of its own.
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto r = conn.execute_batch(std::string(m.sql)); !r) return fail(r.error());
    // The time is stored as -1 for now, since the measured span includes the commit that is still
    // to come.
    if (auto r = conn.execute(
            fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                        "VALUES (?1, ?2, TRUE, ?3, -1)",
                        table),
            m.version, m.description, Blob(m.checksum));
        !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    // Runs outside the transaction, in nanoseconds: 2 ms is stored as 2000000. If this update
    // fails, run() returns an error although the migration is committed; the next run skips it and
    // the -1 remains.
    if (auto r = conn.execute(
            fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", table),
            static_cast<std::int64_t>(elapsed), m.version);
        !r) {
      return db_fail(r);
    }
  }
  return {};
}

} // namespace orvane_standalone::sqlite
