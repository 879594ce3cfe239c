#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements
// with bound parameters, and transactions. Every failure is a DbError value.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane_standalone::sqlite {

using orvane_core::Error;

struct DbError {
  int code = 0;  // SQLite's extended result code; 0 for errors of our own
  std::string message;

  // "error returned from database: (code: 19) UNIQUE constraint failed: ..."
  std::string display() const;
  Error to_error() const { return Error(display()); }
  // A UNIQUE constraint refused the write (by result code, not by message).
  bool is_unique_violation() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

struct Null {};
inline constexpr Null null{};

using Blob = std::span<const std::uint8_t>;

// Text bound without a copy: the caller keeps it alive and unchanged until
// the statement is reset or bound anew.
struct BorrowedText {
  std::string_view text;
};

// Prepared statements a connection keeps for reuse, keyed by their SQL text.
using StatementCache = std::unordered_map<std::string, sqlite3_stmt*>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache = nullptr, std::string sql = {})
      : db_(db), stmt_(stmt), cache_(cache), sql_(std::move(sql)) {}
  ~Statement();
  Statement(Statement&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        stmt_(std::exchange(o.stmt_, nullptr)),
        cache_(std::exchange(o.cache_, nullptr)),
        sql_(std::move(o.sql_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  DbResult<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, std::string_view value);
  DbResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  DbResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  DbResult<void> bind(int index, Blob value);
  DbResult<void> bind(int index, BorrowedText value);
  DbResult<void> bind(int index, Null);
  template <typename T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }

  // Binds args to ?1, ?2, ... in order; stops at the first that fails.
  template <typename... Args>
  DbResult<void> bind_all(const Args&... args) {
    DbResult<void> result;
    if constexpr (sizeof...(Args) > 0) {
      int index = 0;
      auto one = [&](const auto& arg) {
        auto r = bind(++index, arg);
        if (r) return true;
        result = std::move(r);
        return false;
      };
      (void)(one(args) && ...);
    }
    return result;
  }

  // true: a row is available; false: done.
  DbResult<bool> step();
  // Runs to completion, ignoring rows.
  DbResult<void> run();
  void reset();

  enum class ColumnType { Integer, Float, Text, Blob, Null };

  // The storage class of the value in `column` of the current row.
  ColumnType column_type(int column) const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  // The text without a copy; valid until the statement steps or resets.
  std::string_view column_text_view(int column) const;
  std::optional<std::string> column_text_opt(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

 private:
  DbError last_error(int rc) const;
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // where the statement goes back when done
  std::string sql_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}
  ~Connection();
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // flags: SQLITE_OPEN_* bits.
  static DbResult<Connection> open(const std::string& filename, int flags);

  sqlite3* raw() const { return db_; }
  // Statements are kept per connection and reused: the gateway runs the same
  // few statements over and over (one audit event is eight of them).
  DbResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  DbResult<void> execute_batch(const std::string& sql);

  // Runs one statement with parameters; returns the number of changed rows.
  template <typename... Args>
  DbResult<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    return changes();
  }

  // Prepares and binds; the caller steps through the rows.
  template <typename... Args>
  DbResult<Statement> query(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt;
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
    return stmt;
  }

  std::int64_t changes() const;
  DbError last_error(int rc) const;

 private:
  void clear_cache();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// BEGIN (or BEGIN IMMEDIATE for read-then-write work) on construction;
// rolls back on destruction unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static DbResult<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);
  ~Transaction();
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  DbResult<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

} // namespace orvane_standalone::sqlite
