/*
 * Owns SQLite handles through destructors and turns failed result codes into DbError values. A
 * connection hands out a statement by taking it from its cache or compiling it; the caller binds,
 * steps and reads columns, and the statement's destructor offers it back to the cache. Statements
 * hold raw pointers to the connection's handle and cache, so they must be gone before that
 * connection is destroyed or assigned to. A transaction likewise keeps a pointer to its
 * connection, which must stay in place meanwhile.
 */
#include "standalone/src/sqlite/db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace orvane_standalone::sqlite {

// The extended code is 19 + 8 * 256 = 2067, so the primary constraint code 19 alone does not
// match.
bool DbError::is_unique_violation() const { return code == SQLITE_CONSTRAINT_UNIQUE; }

std::string DbError::display() const {
  if (code == 0) return message;
  return fmt::format("error returned from database: (code: {}) {}", code, message);
}

// ---- Statement -------------------------------------------------------------

void Statement::release() {
  if (!stmt_) return;
  // If two statements with the same SQL were alive at once, the first released goes into the cache
  // and the second is finalized, since the map holds one per key. The reset ends any unfinished
  // read, and clearing the bindings drops pointers to borrowed text before the caller's buffer
  // goes away.
  if (cache_ && !cache_->contains(sql_)) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->emplace(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement::~Statement() { release(); }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far goes back to its own cache before db_, cache_ and sql_ are
    // overwritten, because release() needs the old values.
    release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::exchange(o.cache_, nullptr);
    sql_ = std::move(o.sql_);
  }
  return *this;
}

DbError Statement::last_error(int rc) const {
  const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // When the handle has no error recorded, rc stands in, so a failed call does not end up with
  // code 0, which display() prints as an error of our own.
  return DbError{code ? code : rc, msg ? msg : "unknown error"};
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view may dangle
  // afterwards. The length is passed explicitly, so no terminator is needed.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Statement::bind(int index, BorrowedText value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.text.data(), value.text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Statement::bind(int index, Blob value) {
  // Copied like text. A span whose data pointer is null binds SQL NULL, not a zero-length blob.
  const int rc = sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<void> Statement::bind(int index, Null) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// Readies the statement for another run. Parameters left unbound after this read as NULL, so each
// run has to bind its values again.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}


Statement::ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  // The byte count is read after the text call, because that call may convert the value and change
  // its length. SQL NULL gives a null pointer and so an empty string; column_text_opt() tells the
  // two apart.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string_view Statement::column_text_view(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_text_opt(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
  // an empty vector.
  if (!p) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ------------------------------------------------------------

void Connection::clear_cache() {
  if (!cache_) return;
  // Cached statements have no other owner, so they are finalized here. This must come before the
  // handle is closed: sqlite3_close_v2 puts off the real close while statements remain.
  for (auto& [sql, stmt] : *cache_) sqlite3_finalize(stmt);
  cache_->clear();
}

Connection::~Connection() {
  clear_cache();
  if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    // The map itself stays at the same address when its unique_ptr moves, so statements already
    // lent out by the source still point at a live cache.
    cache_ = std::move(o.cache_);
  }
  return *this;
}

DbResult<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails. The message belongs to that
    // handle, so it is copied into the error before the close.
    DbError err{db ? sqlite3_extended_errcode(db) : rc,
                db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbError Connection::last_error(int rc) const {
  return DbError{db_ ? sqlite3_extended_errcode(db_) : rc,
                 db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (cache_) {
    if (auto it = cache_->find(key); it != cache_->end()) {
      sqlite3_stmt* cached = it->second;
      // Taking the entry out gives the caller sole use of the statement. A second prepare of the
      // same SQL in the meantime misses the cache and compiles its own, so two users never share
      // bindings or a cursor.
      cache_->erase(it);
      return Statement(db_, cached, cache_.get(), std::move(key));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(db_, stmt, cache_.get(), std::move(key));
}

DbResult<void> Connection::execute_batch(const std::string& sql) {
  char* errmsg = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    // The text is copied before sqlite3_free releases it. Execution stops at the first failing
    // statement, and earlier ones keep their effect unless a transaction surrounds the batch.
    DbError err{sqlite3_extended_errcode(db_), errmsg ? errmsg : sqlite3_errmsg(db_)};
    sqlite3_free(errmsg);
    return std::unexpected(std::move(err));
  }
  return {};
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE; other statements, such as
// CREATE TABLE, leave the earlier count standing.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction -----------------------------------------------------------

DbResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // BEGIN IMMEDIATE takes the write lock at once, while plain BEGIN waits until the first access
  // to take a lock.
  auto r = conn.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // A destructor cannot report failure, so the result is dropped.
  if (conn_) (void)conn_->execute_batch("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  auto r = conn_->execute_batch("COMMIT");
  // The pointer is cleared only on success, so a failed COMMIT is still rolled back by the
  // destructor. After a success, commit() must not be called again.
  if (r) conn_ = nullptr;
  return r;
}

} // namespace orvane_standalone::sqlite
