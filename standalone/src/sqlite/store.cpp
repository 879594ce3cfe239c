#include "orvane/standalone/sqlite/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvane/core/embedded.hpp"
#include "orvane/core/log.hpp"

namespace orvane_standalone::sqlite {
// Generated from standalone/migrations (see CMakeLists.txt).
std::span<const orvane_core::EmbeddedFile> embedded_migrations();
} // namespace orvane_standalone::sqlite

namespace orvane_standalone::sqlite::store {
namespace {

constexpr std::string_view kLogTarget = "orvane_standalone::sqlite::store";

std::string_view migration_text(std::string_view file) {
  for (const auto& f : embedded_migrations()) {
    if (f.name == file) return f.data;
  }
  // The build embeds every file listed below; a missing one is a build fault.
  throw std::logic_error(fmt::format("migration file {} is not embedded", file));
}

} // namespace

const std::string_view kCurrentInitChecksumHex =
    "8F8EA0DE0830C384ED69A448414A75E5139DF18B192B89C46C06D2E6C14FE9A4"
    "F32232B11F0D9533ADE3E29202408276";

const Migrator& MIGRATOR() {
  static const Migrator migrator{{
      Migration::make(1, "init", migration_text("0001_init.sql")),
      Migration::make(2, "seed model prices", migration_text("0002_seed_model_prices.sql")),
      Migration::make(3, "allow nvidia provider", migration_text("0003_allow_nvidia_provider.sql")),
      Migration::make(4, "add model aliases", migration_text("0004_add_model_aliases.sql")),
      Migration::make(5, "add ttft ms", migration_text("0005_add_ttft_ms.sql")),
      Migration::make(6, "aggregate backends", migration_text("0006_aggregate_backends.sql")),
      Migration::make(7, "pricing snapshots", migration_text("0007_pricing_snapshots.sql")),
  }};
  return migrator;
}

std::expected<void, Error> repair_prerelease_init_checksum(const Pool& pool) {
  // true: the recorded digest was the pre-release one and is replaced.
  auto repaired = pool.run([](Connection& conn) -> DbResult<bool> {
    {
      // A new database has no history table yet: nothing to repair.
      auto table = conn.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                              kMigrationHistoryTable);
      if (!table) return std::unexpected(table.error());
      auto found = table->step();
      if (!found || !*found) return found;
    }
    std::optional<std::string> recorded;
    {
      auto q = conn.query(fmt::format("SELECT hex(checksum) FROM {} WHERE version = 1", kMigrationHistoryTable));
      if (!q) return std::unexpected(q.error());
      auto row = q->step();
      if (!row) return std::unexpected(row.error());
      if (*row) recorded = q->column_text(0);
    }
    if (!recorded || *recorded != kPrereleaseInitChecksumHex) return false;

    auto current = orvane_core::crypto::hex_decode(kCurrentInitChecksumHex);
    if (!current) return std::unexpected(DbError{0, "current migration checksum constant is malformed"});
    auto r = conn.execute(fmt::format("UPDATE {} SET checksum = ?1 WHERE version = 1", kMigrationHistoryTable),
                          Blob(*current));
    if (!r) return std::unexpected(r.error());
    return true;
  });
  if (!repaired) return std::unexpected(repaired.error().to_error());
  if (*repaired) {
    orvane_core::log::warn(kLogTarget,
                           "repaired pre-release standalone migration checksum for restored "
                           "0001_init.sql",
                           {orvane_core::log::field("version", 1)});
  }
  return {};
}

std::expected<SqliteAuditStore, Error> SqliteAuditStore::open(std::string_view path) {
  auto options = ConnectOptions::parse(path);
  if (!options) return std::unexpected(options.error());
  auto pool = Pool::connect(*options);
  if (!pool) return std::unexpected(pool.error());
  if (auto r = repair_prerelease_init_checksum(*pool); !r) return std::unexpected(r.error());
  if (auto r = MIGRATOR().run(*pool); !r) return std::unexpected(r.error());
  return SqliteAuditStore(std::move(*pool));
}

} // namespace orvane_standalone::sqlite::store
