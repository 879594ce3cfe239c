// The embedded migrations and the runner's rules, on real database files.
#include <gtest/gtest.h>

#include "core/src/crypto/digest.hpp"
#include "core/src/log.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "store_fixture.hpp"

namespace store = orvane_standalone::sqlite::store;
using orvane_standalone::sqlite::Migration;
using orvane_standalone::sqlite::Migrator;
using orvane_test::exec;
using orvane_test::scalar;

namespace {

// Copies the first n embedded migrations into a separate Migrator, so a test can stop a database
// at an earlier version or append a migration of its own while the shared list stays untouched.
// The iterator arithmetic is unchecked: n must not exceed the number of embedded migrations.
Migrator first_n(std::size_t n) {
  Migrator m;
  m.migrations.assign(store::MIGRATOR().migrations.begin(),
                      store::MIGRATOR().migrations.begin() + static_cast<std::ptrdiff_t>(n));
  return m;
}

// Opening the store runs the migrations, so this is how the tests simulate a start of the program.
// Success gives an empty string, which lets one comparison cover both "it opened" and "it failed
// with exactly this text". The store is a local and is gone again on return.
std::string open_error(const std::string& path) {
  auto s = store::SqliteAuditStore::open(path);
  return s ? "" : s.error().message;
}

} // namespace

TEST(Migrations, EmbeddedListAndDigests) {
  const auto& m = store::MIGRATOR().migrations;
  // Fatal on purpose: the loop below indexes the seven descriptions by position, so a longer list
  // would read past the array. A new migration needs its description added there too.
  ASSERT_EQ(m.size(), 7u);
  const char* descriptions[] = {"init", "seed model prices", "allow nvidia provider",
                                "add model aliases", "add ttft ms", "aggregate backends",
                                "pricing snapshots"};
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Versions start at 1 and have no gaps: index 0 holds version 1 and index 6 holds version 7.
    EXPECT_EQ(m[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(m[i].description, descriptions[i]);
    // The digest covers the SQL text itself, so even a changed space gives another checksum, and
    // databases that recorded the old one are then refused as modified.
    EXPECT_EQ(m[i].checksum, orvane_core::crypto::sha384(m[i].sql));
  }
  // Pins the text of the first migration. The constant is upper case, which also lets it be
  // compared with the output of SQLite's hex() in the repair test.
  EXPECT_EQ(orvane_core::crypto::hex_upper(m[0].checksum), store::kCurrentInitChecksumHex);
  // SHA-384 gives 48 bytes, hence 96 hex digits.
  EXPECT_EQ(store::kPrereleaseInitChecksumHex.size(), 96u);
  EXPECT_NE(store::kPrereleaseInitChecksumHex, store::kCurrentInitChecksumHex);
}

// The manifest comes from the file names alone; a misnamed file, a gap or
// a repeated number stops it with the file named.
TEST(Migrations, ManifestFromFileNames) {
  using orvane_core::EmbeddedFile;
  // Listed in reverse on purpose: the result has to be ordered by number, not by position. The
  // description is the rest of the name with underscores turned into spaces.
  const std::vector<EmbeddedFile> good{{"0002_add_ttft_ms.sql", "B"}, {"0001_init.sql", "A"}};
  auto m = store::migrations_from_files(good);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].version, 1);
  EXPECT_EQ((*m)[0].description, "init");
  EXPECT_EQ((*m)[0].sql, "A");
  EXPECT_EQ((*m)[1].version, 2);
  EXPECT_EQ((*m)[1].description, "add ttft ms");

  struct Case {
    std::vector<EmbeddedFile> files;
    std::string error;
  };
  // Numbers are checked against the position after sorting. In the second case both files carry
  // 0001 and "again" sorts before "init", so 0001_init.sql lands in second place and is the one
  // named. Three digits or nothing after the underscore count as a misnamed file.
  const std::vector<Case> bad{
      {{{"0001_init.sql", ""}, {"0003_later.sql", ""}}, "migration file 0003_later.sql should be number 2"},
      {{{"0001_init.sql", ""}, {"0001_again.sql", ""}}, "migration file 0001_init.sql should be number 2"},
      {{{"0001_init.sql", ""}, {"notes.txt", ""}}, "migration file notes.txt is not named NNNN_what.sql"},
      {{{"001_init.sql", ""}}, "migration file 001_init.sql is not named NNNN_what.sql"},
      {{{"0001_.sql", ""}}, "migration file 0001_.sql is not named NNNN_what.sql"},
  };
  for (const auto& c : bad) {
    auto r = store::migrations_from_files(c.files);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Migrations, FreshThenSecondStart) {
  orvane_test::TempDir dir;
  const auto path = dir / "o.db";
  ASSERT_EQ(open_error(path), "");
  auto pool = orvane_test::open_pool(path);
  EXPECT_EQ(scalar(pool, "SELECT group_concat(version) FROM _orvane_migrations"), "1,2,3,4,5,6,7");
  // One query checks every row: a row that lacks the success flag, a positive duration or a
  // 48-byte digest would lower the count below 7.
  EXPECT_EQ(scalar(pool, "SELECT count(*) FROM _orvane_migrations WHERE success AND "
                         "execution_time > 0 AND length(checksum) = 48"),
            "7");
  EXPECT_EQ(scalar(pool, "SELECT group_concat(key || '=' || value) FROM meta"), "next_id=1");
  EXPECT_EQ(scalar(pool, "SELECT count(*) FROM model_prices"), "35");
  EXPECT_EQ(scalar(pool, "PRAGMA journal_mode"), "wal");
  // Kept for comparison, because a second start must leave the recorded rows as they are.
  const auto installed = scalar(pool, "SELECT group_concat(installed_on) FROM _orvane_migrations");

  ASSERT_EQ(open_error(path), "");
  EXPECT_EQ(scalar(pool, "SELECT group_concat(installed_on) FROM _orvane_migrations"), installed);
  // Still 35: the price seed did not run a second time.
  EXPECT_EQ(scalar(pool, "SELECT count(*) FROM model_prices"), "35");
}

TEST(Migrations, RunnerFailures) {
  struct Case {
    const char* name;
    const char* tamper;  // run on a migrated database
    const char* error;
  };
  // Version 8 is unknown only because the embedded list ends at 7, so this row must move up when a
  // migration is added. In the last case 6 and 7 are both marked failed, and the error has to name
  // the lower one.
  const Case cases[] = {
      {"modified", "UPDATE _orvane_migrations SET checksum = zeroblob(48) WHERE version = 1",
       "migration 1 was previously applied but has been modified"},
      {"unknown newer",
       "INSERT INTO _orvane_migrations VALUES (8, 'future', CURRENT_TIMESTAMP, 1, zeroblob(48), 1)",
       "migration 8 was previously applied but is missing in the resolved migrations"},
      {"partial", "UPDATE _orvane_migrations SET success = 0 WHERE version IN (6, 7)",
       "migration 6 is partially applied; fix and remove row from `_orvane_migrations` table"},
  };
  for (const auto& c : cases) {
    orvane_test::TempDir dir;
    const auto path = dir / "o.db";
    ASSERT_EQ(open_error(path), "");
    {
      // The inner scope lets go of the pool before the store opens the same file again.
      auto pool = orvane_test::open_pool(path);
      ASSERT_EQ(exec(pool, c.tamper), "") << c.name;
    }
    EXPECT_EQ(open_error(path), c.error) << c.name;
  }
}

TEST(Migrations, PrereleaseChecksumIsRepairedOnce) {
  orvane_test::TempDir dir;
  const auto path = dir / "o.db";
  ASSERT_EQ(open_error(path), "");
  {
    // Puts the database in the state left by the earlier text of migration 1. The X'...' literal
    // stores the digest as raw bytes, not as text.
    auto pool = orvane_test::open_pool(path);
    ASSERT_EQ(exec(pool, "UPDATE _orvane_migrations SET checksum = X'" +
                             std::string(store::kPrereleaseInitChecksumHex) + "' WHERE version = 1"),
              "");
  }
  // Capturing begins after the first open, so only the two starts that follow can add lines.
  orvane_test::LogCapture log;
  ASSERT_EQ(open_error(path), "");
  ASSERT_EQ(open_error(path), "");
  const auto lines = log.lines();
  // Two starts but one line: the first replaces the checksum and warns, the second finds the
  // current one and stays quiet.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN orvane_standalone::sqlite::store: repaired pre-release standalone "
                          "migration checksum for restored 0001_init.sql version=1"),
            std::string::npos)
      << lines[0];
  auto pool = orvane_test::open_pool(path);
  EXPECT_EQ(scalar(pool, "SELECT hex(checksum) FROM _orvane_migrations WHERE version = 1"),
            store::kCurrentInitChecksumHex);
}

TEST(Migrations, FailedMigrationLeavesNothingAndIsRetried) {
  orvane_test::TempDir dir;
  const auto path = dir / "o.db";
  auto pool = orvane_test::open_pool(path);
  Migrator m = first_n(1);
  // Two valid statements come before the broken one, so a table left behind would show that the
  // failed migration was not rolled back as a whole.
  m.migrations.push_back(Migration::make(
      2, "half done", "CREATE TABLE half (x INTEGER); INSERT INTO half VALUES (1); NOT SQL;"));
  auto r = m.run(pool);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this is a prefix test and whatever follows
  // the SQLite message is left open.
  EXPECT_EQ(r.error().message.rfind("while executing migration 2: error returned from database: "
                                    "(code: 1) near \"NOT\": syntax error",
                                    0),
            0u)
      << r.error().message;
  EXPECT_EQ(scalar(pool, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), "0");
  // Migration 1 stays recorded although the same run failed later: a failure undoes only its own
  // migration.
  EXPECT_EQ(scalar(pool, "SELECT group_concat(version) FROM _orvane_migrations"), "1");

  // Different SQL under the same number is accepted because the failed attempt left no row whose
  // checksum could disagree. The CREATE TABLE also succeeds only if the first "half" table is
  // really gone.
  m.migrations[1] = Migration::make(2, "fixed", "CREATE TABLE half (x INTEGER);");
  ASSERT_TRUE(m.run(pool));
  EXPECT_EQ(scalar(pool, "SELECT group_concat(version) FROM _orvane_migrations"), "1,2");
}

TEST(Migrations, DatabaseAtVersionFourIsUpgradedKeepingRows) {
  orvane_test::TempDir dir;
  const auto path = dir / "o.db";
  {
    auto pool = orvane_test::open_pool(path);
    // Stops at version 4, so the rows below are written with the columns of that time and
    // migrations 5 to 7 then run over existing data.
    ASSERT_TRUE(first_n(4).run(pool));
    ASSERT_EQ(exec(pool,
                   "INSERT INTO backends (id, name, type, base_url, model_aliases) "
                   "VALUES ('b1', 'local', 'nvidia', 'http://x', '{\"m\":\"alias\"}');"
                   "INSERT INTO audit_logs (id, ts, model_id, server_id) VALUES (1, 't', 'm', 's');"),
              "");
  }
  ASSERT_EQ(open_error(path), "");
  auto pool = orvane_test::open_pool(path);
  // In SQLite, joining with NULL gives NULL, so this result also proves that both new text columns
  // hold empty strings in old rows: alias, bar, nothing, bar, nothing, bar, type.
  EXPECT_EQ(scalar(pool, "SELECT model_aliases || '|' || aggr_main_backend || '|' || "
                         "aggr_fallback_model || '|' || type FROM backends"),
            "{\"m\":\"alias\"}|||nvidia");
  // Here coalesce makes NULL visible as N. "NN00" means that an old row has no first-token time
  // and no price status, and that both aggregation flags are 0.
  EXPECT_EQ(scalar(pool, "SELECT coalesce(ttft_ms, 'N') || coalesce(price_status, 'N') || "
                         "aggregated || aggregated_fallback FROM audit_logs"),
            "NN00");
}
