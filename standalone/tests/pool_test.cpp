// The connection pool and the database path text.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "db_fixture.hpp"

using namespace orvane_standalone::sqlite;
using orvane_test::scalar;

// Each case ends in one of three ways: in memory, refused (empty filename) or a file: name.
// Escapes are decoded where the result is harmless, so %20 becomes a blank, while %3F and %25 stay
// as written: in a file: URI a bare ? would start the parameters and a bare % an escape.
TEST(ConnectText, Table) {
  struct Case {
    std::string text;
    std::string filename;  // "" when refused
    bool in_memory = false;
  };
  const Case cases[] = {
      {"/var/db/o.db", "file:/var/db/o.db"},
      {"sqlite:///var/db/o.db", "file:/var/db/o.db"},
      {"sqlite:rel.db", "file:rel.db"},
      {"/tmp/a%20b.db", "file:/tmp/a b.db"},
      {"/tmp/x.db?mode=ro", "file:/tmp/x.db?mode=ro"},
      {"/tmp/q%3Fx%25.db", "file:/tmp/q%3Fx%25.db"},
      {"file:looks-like-uri.db", "file:file:looks-like-uri.db"},
      {":memory:", "", true},
      {"", ""},
      {"sqlite://", ""},
      {"/tmp/x.db?color=blue", ""},
      {"/tmp/%zz.db", ""},
      {"/tmp/x%2", ""},
  };
  for (const auto& c : cases) {
    auto o = ConnectOptions::parse(c.text);
    // This test has to come before the one for an empty filename: the ":memory:" case leaves
    // filename empty too and would otherwise count as refused.
    if (c.in_memory) {
      ASSERT_TRUE(o) << c.text;
      EXPECT_TRUE(o->in_memory);
      continue;
    }
    if (c.filename.empty()) {
      EXPECT_FALSE(o) << c.text;
      continue;
    }
    ASSERT_TRUE(o) << c.text << ": " << o.error().message;
    EXPECT_EQ(o->filename, c.filename) << c.text;
  }
  EXPECT_EQ(ConnectOptions::parse("").error().message,
            "the database path is empty; set ORVANE_DB_PATH to a file path, or unset it for the "
            "default under the home folder");
}

TEST(Pool, EveryConnectionGetsTheSettings) {
  orvane_test::TempDir dir;
  auto pool = orvane_test::open_pool(dir / "p.db");
  // Holding all eight leases makes each acquire() open a connection of its own. If a lease ended
  // with its loop turn, the next turn could get the same connection back and check it again.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    // The four settings come back as one text: foreign keys on (1), synchronous NORMAL (1), a busy
    // timeout of 5000 ms and the write-ahead log.
    auto q = (*c)->query("SELECT (SELECT foreign_keys FROM pragma_foreign_keys) || '/' || "
                         "(SELECT synchronous FROM pragma_synchronous) || '/' || "
                         "(SELECT timeout FROM pragma_busy_timeout) || '/' || "
                         "(SELECT journal_mode FROM pragma_journal_mode)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->step().value());
    EXPECT_EQ(q->column_text(0), "1/1/5000/wal");
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool.size(), 8u);
}

TEST(Pool, NinthCallerWaitsThenTimesOut) {
  orvane_test::TempDir dir;
  PoolOptions o;
  // Only the wait is changed, so the pool keeps its default limit of eight connections; the eight
  // leases below use it up and the ninth call has nothing to get.
  o.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = orvane_test::open_pool(dir / "p.db", o);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::move(pool.acquire().value()));
  auto ninth = pool.acquire();
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message, "pool timed out while waiting for an open connection");

}

TEST(Pool, ConnectionGivenBackGoesToAWaitingCaller) {
  orvane_test::TempDir dir;
  PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(30);  // long: the hand-over, not the clock, ends the wait
  auto pool = orvane_test::open_pool(dir / "p.db", o);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::move(pool.acquire().value()));
  std::thread giver([&] {
    // The pause lets the main thread reach acquire() first. If it comes late, it finds a free
    // connection and the test still passes, so timing cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.pop_back();
  });
  auto late = pool.acquire();
  // The thread works on held by reference, so it must be finished before held goes out of scope.
  giver.join();
  EXPECT_TRUE(late);
}

TEST(Pool, IdleAndOldConnectionsAreClosed) {
  orvane_test::TempDir dir;
  // The test and the pool's clock share this time point, so the pool sees time pass only when the
  // test moves it, with no real waiting.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PoolOptions o;
  o.clock = [now] { return *now; };
  auto pool = orvane_test::open_pool(dir / "p.db", o);
  {
    // Both leases are held at once, which forces two connections; they go back together when the
    // block ends.
    auto a = pool.acquire().value();
    auto b = pool.acquire().value();
  }
  EXPECT_EQ(pool.idle(), 2u);
  *now += std::chrono::seconds(601);
  { auto c = pool.acquire().value(); }  // both idle ones expired; a new one opened
  EXPECT_EQ(pool.size(), 1u);
  *now += std::chrono::seconds(1801);
  { auto d = pool.acquire().value(); }
  EXPECT_EQ(pool.size(), 1u);
  // A connection past its life is closed when it comes back.
  auto e = pool.acquire().value();
  *now += std::chrono::seconds(1801);
  { auto f = std::move(e); }
  // This connection was on lease during the 1801 seconds, so the idle limit does not apply to it;
  // its age closes it on return, and nothing is left in the pool.
  EXPECT_EQ(pool.size(), 0u);
}

// SQLite gives each plain ":memory:" connection a database of its own. Both leases are held
// together, so b is a second connection, and reading a's row through it proves the sharing.
TEST(Pool, InMemoryDatabaseIsSharedByAllConnections) {
  auto pool = orvane_test::open_pool(":memory:");
  auto a = pool.acquire().value();
  auto b = pool.acquire().value();
  ASSERT_TRUE(a->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  auto q = b->query("SELECT x FROM t");
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->column_int64(0), 7);
}

TEST(Pool, ImmediateTransactionsWaitForEachOtherInsteadOfFailing) {
  orvane_test::TempDir dir;
  auto pool = orvane_test::open_pool(dir / "p.db");
  ASSERT_EQ(orvane_test::exec(pool, "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"), "");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto conn = pool.acquire();
        if (!conn) { ++failures; continue; }
        // Immediate takes the write lock at BEGIN, before n is read. With a deferred start two
        // threads could read the same n, and the later one would fail when it tried to write.
        auto tx = Transaction::begin(**conn, Transaction::Mode::Immediate);
        if (!tx) { ++failures; continue; }
        auto q = (*conn)->query("SELECT n FROM counter");
        if (!q || !q->step().value_or(false)) { ++failures; continue; }
        const auto n = q->column_int64(0);
        // The SELECT stopped on a row and is still open. Letting it go here keeps it from holding
        // a read transaction open past the commit.
        q = DbResult<Statement>(Statement());
        if (!(*conn)->execute("UPDATE counter SET n = ?1", n + 1) || !tx->commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads of 25 rounds each add one: 6 * 25 = 150. A lower number would mean a lost update,
  // even with no failure counted.
  EXPECT_EQ(scalar(pool, "SELECT n FROM counter"), "150");
}

TEST(Pool, FileThatCannotBeCreatedFailsAtConnect) {
  orvane_test::TempDir dir;
  // Parsing looks at the text only, so it succeeds; SQLite creates a missing file but not a
  // missing folder, and connect() reports that.
  auto opts = ConnectOptions::parse(dir / "missing/folder/x.db");
  ASSERT_TRUE(opts);
  auto pool = Pool::connect(*opts);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message, "error returned from database: (code: 14) unable to open database file");
}

// The write-ahead log is copied into the database file by the pool's own
// checkpoints once it passes SQLite's threshold (1000 pages), without any
// checkpoint asked for by the writer.
TEST(Pool, TheLogIsCheckpointedInTheBackground) {
  orvane_test::TempDir dir;
  const std::string path = dir / "p.db";
  auto pool = orvane_test::open_pool(path);
  ASSERT_EQ(orvane_test::exec(pool, "CREATE TABLE t (b BLOB)"), "");
  // About 8 MiB in one commit: some 2000 pages of the log.
  ASSERT_EQ(orvane_test::exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                    "INSERT INTO t SELECT randomblob(4000) FROM n"),
            "");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  // Commits go to the separate log file first, so this file grows only through a checkpoint. The
  // limit is the payload alone: 2000 rows of 4000 bytes are 8,000,000 bytes.
  while (std::filesystem::file_size(path, ec) < 8'000'000 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(std::filesystem::file_size(path, ec), 8'000'000u);
  // Nothing is left to copy: log frames and checkpointed frames agree (once
  // no checkpoint of the pool's own is running beside this one).
  std::int64_t log = -1, copied = -2;
  while (log < 0 && std::chrono::steady_clock::now() < give_up) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    // The answer's columns are busy, frames in the log and frames copied. A negative log count
    // means that no figures were given, and the loop asks again until the deadline.
    auto q = (*lease)->query("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->step().value_or(false));
    log = q->column_int64(1);
    copied = q->column_int64(2);
  }
  // The start values -1 and -2 fail both checks, so running out of time cannot pass for success.
  EXPECT_GT(log, 1000);
  EXPECT_EQ(log, copied);
}
