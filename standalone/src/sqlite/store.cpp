/*
 * Opens the database and brings its schema up to date. The embedded files become a numbered
 * migration list, built once per process and shared by every later open. Opening runs in a fixed
 * order: parse the path, connect the pool, repair the recorded digest of migration 1, run the
 * migrator, then hand the pool to the store. The first step that fails ends the opening and its
 * error is returned.
 */
#include "standalone/src/sqlite/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/embedded.hpp"
#include "core/src/log.hpp"

namespace orvane_standalone::sqlite {
// Generated from standalone/migrations (see CMakeLists.txt).
std::span<const orvane_core::EmbeddedFile> embedded_migrations();
} // namespace orvane_standalone::sqlite

namespace orvane_standalone::sqlite::store {
namespace {

constexpr std::string_view kLogTarget = "orvane_standalone::sqlite::store";

} // namespace

// 96 hex digits, so 48 bytes once decoded; the repair writes those bytes, not this text.
const std::string_view kCurrentInitChecksumHex =
    "8F8EA0DE0830C384ED69A448414A75E5139DF18B192B89C46C06D2E6C14FE9A4"
    "F32232B11F0D9533ADE3E29202408276";

std::expected<std::vector<Migration>, std::string> migrations_from_files(
    std::span<const orvane_core::EmbeddedFile> files) {
  std::vector<const orvane_core::EmbeddedFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  // Sorts pointers, so the caller's span keeps its order. With four fixed digits, name order is
  // also number order.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<Migration> out;
  for (const auto* f : sorted) {
    const std::string_view name = f->name;
    // The length test comes first because it makes name[4] and the four digit reads valid; it also
    // demands at least one character between "_" and ".sql".
    const bool shaped = name.size() > 9 && name.ends_with(".sql") && name[4] == '_' &&
                        std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
    if (!shaped) return std::unexpected(fmt::format("migration file {} is not named NNNN_what.sql", name));
    const auto version = std::stoll(std::string(name.substr(0, 4)));
    // The next version is one more than the migrations built so far, so 0001 then 0003 fails at
    // the second file, and so does a repeated 0001.
    if (version != static_cast<long long>(out.size()) + 1) {
      return std::unexpected(fmt::format("migration file {} should be number {}", name, out.size() + 1));
    }
    // Drops the five characters of "NNNN_" and the four of ".sql": for "0001_init.sql", 13 long,
    // this takes 4 characters from position 5, "init".
    std::string description(name.substr(5, name.size() - 9));
    std::replace(description.begin(), description.end(), '_', ' ');
    out.push_back(Migration::make(version, description, f->data));
  }
  return out;
}

const Migrator& MIGRATOR() {
  static const Migrator migrator = [] {
    auto migrations = migrations_from_files(embedded_migrations());
    // The build embeds the folder's files: a misnamed one is a build fault.
    if (!migrations) throw std::logic_error(migrations.error());
    return Migrator{std::move(*migrations)};
  }();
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
      // Passes on either the error or the false that means no row.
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
    // Any other digest is left alone, so a second run after a repair changes nothing. SQLite's
    // hex() yields upper case, which the constant must match.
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
  // Must precede the migrator, which then finds the replaced digest in the history table.
  if (auto r = repair_prerelease_init_checksum(*pool); !r) return std::unexpected(r.error());
  if (auto r = MIGRATOR().run(*pool); !r) return std::unexpected(r.error());
  return SqliteAuditStore(std::move(*pool));
}

} // namespace orvane_standalone::sqlite::store
