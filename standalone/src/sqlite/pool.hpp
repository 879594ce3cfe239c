#pragma once
// The gateway's one SQLite connection pool: at most 8 connections, each
// with foreign keys on, the write-ahead log, synchronous NORMAL and a 5 s
// busy time-out. Blocking: call it from the blocking pool, never from a
// network thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/error.hpp"
#include "standalone/src/sqlite/db.hpp"

namespace orvane_standalone::sqlite {

// What the database path text selects.
struct ConnectOptions {
  std::string filename;   // handed to sqlite3_open_v2
  int flags = 0;          // SQLITE_OPEN_* bits
  bool in_memory = false;
  std::string path;       // the file's path, decoded; empty in memory

  // Accepts a plain path, "sqlite:" / "sqlite://" prefixes, "?key=value"
  // parameters (mode, cache, immutable, vfs), percent escapes and ":memory:".
  // Creating a missing file is always on. An empty path is refused: SQLite
  // would give every connection a private temporary database.
  static std::expected<ConnectOptions, Error> parse(std::string_view text);
};

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  // Injectable for tests.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Pool;

// A connection on loan from the pool; returned when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created);
  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool {
 public:
  // Builds the pool and opens its first connection, so a file that cannot be
  // opened or created fails here.
  static std::expected<Pool, Error> connect(const ConnectOptions& options, PoolOptions pool = {});

  // Waits up to the acquire time-out for a free connection.
  std::expected<PooledConnection, Error> acquire() const;

  // A connection of its own, outside the pool and its count, set up like the
  // pooled ones but without foreign-key enforcement. Only for a writer that
  // checks every reference it stores itself, inside the write transaction
  // that stores it; SQLite's own check costs a lookup and a statement
  // journal per row. The caller keeps the pool alive as long as this.
  DbResult<std::unique_ptr<Connection>> open_unchecked_writer() const;

  // The database idiom of the gateway. Blocking: call from the blocking pool.
  //
  // run: fn(Connection&) on a pooled connection. fn returns DbResult<T>; so
  // does run, with SQLite's result code kept (a connection that could not be
  // had is code 0).
  template <typename Fn>
  auto run(Fn&& fn) const -> std::invoke_result_t<Fn, Connection&> {
    auto conn = acquire();
    if (!conn) return std::unexpected(DbError{0, conn.error().message});
    return std::forward<Fn>(fn)(**conn);
  }

  // transaction: as run, inside BEGIN IMMEDIATE (so a read-then-write is not
  // overtaken by another writer), committed when fn succeeds and rolled back
  // when it fails.
  template <typename Fn>
  auto transaction(Fn&& fn) const -> std::invoke_result_t<Fn, Connection&> {
    return run([&](Connection& conn) { return transaction_on(conn, std::forward<Fn>(fn)); });
  }

  // The same on a connection the caller holds.
  template <typename Fn>
  static auto transaction_on(Connection& conn, Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    auto r = std::forward<Fn>(fn)(conn);
    if (!r) return r;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return r;
  }

  // Connections open now (idle plus lent out), and idle ones.
  std::size_t size() const;
  std::size_t idle() const;

 private:
  explicit Pool(std::shared_ptr<PooledConnection::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<PooledConnection::Shared> shared_;
};

} // namespace orvane_standalone::sqlite
