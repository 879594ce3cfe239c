#pragma once
// The gateway's database: opening, the connection pool and the embedded
// schema migrations. The audit operations of the store live beside it.
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/audit/audit.hpp"
#include "core/src/embedded.hpp"
#include "core/src/error.hpp"
#include "standalone/src/sqlite/migrate.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::sqlite::store {

// The embedded schema migrations, in version order.
const Migrator& MIGRATOR();

// The migrations of a set of files named "NNNN_what.sql": the number is the
// version (1, 2, … without gaps, in name order), the words of the name, with
// underscores as spaces, the description. Other names, gaps and repeats are
// an error naming the file.
std::expected<std::vector<Migration>, std::string> migrations_from_files(
    std::span<const orvane_core::EmbeddedFile> files);

// SHA-384 of the migration 1 text that a pre-release build shipped; a
// database created by that build records it, and the repair turns it into
// the digest of the current text.
inline constexpr std::string_view kPrereleaseInitChecksumHex =
    "4F1C9E0D7A8B2C3D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F7A8B9C0D1E2F"
    "3A4B5C6D7E8F90A1B2C3D4E5F6A7B8C9";

// SHA-384 of the current migration 1 text (0001_init.sql), upper-case hex.
extern const std::string_view kCurrentInitChecksumHex;

std::expected<void, Error> repair_prerelease_init_checksum(const Pool& pool);

// Audit times: RFC 3339 UTC with 3, 6 or 9 fraction digits (none for a whole
// second) and the offset written "+00:00".
std::string format_audit_ts(orvane_core::audit::Timestamp ts);
// The hour of a rollup: "%Y-%m-%dT%H:00:00Z".
std::string bucket_hour(orvane_core::audit::Timestamp ts);

class SqliteAuditStore : public orvane_core::audit::AuditStore {
 public:
  // Opens or creates the database at `path`, builds the pool, repairs the
  // pre-release checksum and runs the migrations.
  static std::expected<SqliteAuditStore, Error> open(std::string_view path);

  explicit SqliteAuditStore(Pool pool) : pool_(std::move(pool)), writer_(std::make_shared<Writer>(pool_)) {}
  const Pool& pool() const { return pool_; }

  boost::asio::awaitable<orvane_core::audit::InsertOutcome> insert(
      const orvane_core::audit::AuditEvent& event) override;
  // Deletes rollups older than 30 days, then checkpoints and truncates the
  // write-ahead log. Stops at the first failing step.
  boost::asio::awaitable<std::expected<void, Error>> maintain() override;
  std::expected<void, Error> maintain_blocking() const;

  // Stores a batch in one transaction; if that fails, stores its events one
  // per transaction, so only an event that fails on its own is lost.
  boost::asio::awaitable<std::vector<orvane_core::audit::InsertOutcome>> insert_batch(
      std::span<const orvane_core::audit::AuditEvent> events) override;
  std::vector<orvane_core::audit::InsertOutcome> store_batch(
      std::span<const orvane_core::audit::AuditEvent> events) const;

  // Stores events in one transaction, in order, each with its own rotating
  // slot, frozen price and hourly rollup contributions; rollup rows are
  // written once per distinct row. All or nothing. Blocking.
  std::expected<void, Error> insert_batch_txn(std::span<const orvane_core::audit::AuditEvent> events) const;
  // The same for one event.
  std::expected<void, Error> insert_txn(const orvane_core::audit::AuditEvent& event) const;

 private:
  // The connection batches are stored on: one of its own, opened when first
  // needed, without foreign-key enforcement (the batch checks each event's
  // key itself). Shared by copies of the store; it holds the pool so the
  // pool's checkpointer outlives it.
  struct Writer {
    explicit Writer(Pool p) : pool(std::move(p)) {}
    Pool pool;
    std::mutex mutex;
    std::unique_ptr<Connection> connection;
  };

  Pool pool_;
  std::shared_ptr<Writer> writer_;
};

} // namespace orvane_standalone::sqlite::store
