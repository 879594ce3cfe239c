#include "standalone/src/sqlite/pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "core/src/text.hpp"

#include <fmt/format.h>

namespace orvane_standalone::sqlite {

using Clock = std::chrono::steady_clock;

namespace {

std::expected<std::string, Error> percent_decode(std::string_view s) {
  std::string out;
  if (!orvane_core::text::percent_decode(s, out)) {
    return std::unexpected(Error("invalid percent escape in the database path"));
  }
  return out;
}

std::atomic<unsigned> memory_db_counter{0};

// SQLite's own threshold for its automatic checkpoints, in log pages.
constexpr int kCheckpointPages = 1000;

} // namespace

// The write-ahead log is copied back into the database file on a thread of
// the pool's own, with a connection of its own, instead of by the commit that
// crosses the threshold (SQLite's automatic checkpoint). A checkpoint writes
// the file and waits for the disk; done inside a commit it stalled that
// writer, and the audit writer stalled behind a slow disk lets the event
// queue fill. A passive checkpoint never blocks the writers.
class Checkpointer {
 public:
  Checkpointer(ConnectOptions connect, std::chrono::milliseconds busy_timeout)
      : connect_(std::move(connect)), busy_timeout_(busy_timeout) {}

  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // SQLite's hook after each commit in WAL mode: `pages` is the log's size.
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<Checkpointer*>(self)->request();
    return SQLITE_OK;
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      if (requested_ || stopping_) return;
      requested_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::optional<Connection> conn;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      lock.unlock();
      if (!conn) {
        if (auto c = Connection::open(connect_.filename, connect_.flags)) {
          sqlite3_busy_timeout(c->raw(), static_cast<int>(busy_timeout_.count()));
          conn.emplace(std::move(*c));
        }
      }
      // A checkpoint that readers keep from finishing is finished by a
      // later one; a failure leaves the log to the next request.
      if (conn) (void)conn->execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
      lock.lock();
    }
  }

  const ConnectOptions connect_;
  const std::chrono::milliseconds busy_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

std::expected<ConnectOptions, Error> ConnectOptions::parse(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("sqlite://")) {
    rest.remove_prefix(9);
  } else if (rest.starts_with("sqlite:")) {
    rest.remove_prefix(7);
  }
  std::string_view params;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    params = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto path = percent_decode(rest);
  if (!path) return std::unexpected(path.error());

  ConnectOptions o;
  std::string mode = "rwc";
  std::string cache;
  bool immutable = false;
  std::string vfs;
  while (!params.empty()) {
    auto amp = params.find('&');
    auto pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key) return std::unexpected(key.error());
    if (!value) return std::unexpected(value.error());
    if (*key == "mode") {
      if (*value != "ro" && *value != "rw" && *value != "rwc" && *value != "memory") {
        return std::unexpected(Error(fmt::format(
            "unknown value `{}` for `mode` in the database path", *value)));
      }
      mode = *value;
    } else if (*key == "cache") {
      if (*value != "shared" && *value != "private") {
        return std::unexpected(Error(fmt::format(
            "unknown value `{}` for `cache` in the database path", *value)));
      }
      cache = *value;
    } else if (*key == "immutable") {
      if (*value != "true" && *value != "false" && *value != "1" && *value != "0") {
        return std::unexpected(Error(fmt::format(
            "unknown value `{}` for `immutable` in the database path", *value)));
      }
      immutable = *value == "true" || *value == "1";
    } else if (*key == "vfs") {
      vfs = *value;
    } else {
      return std::unexpected(
          Error(fmt::format("unknown query parameter `{}` in the database path", *key)));
    }
  }

  if (*path == ":memory:" || mode == "memory") {
    // Every pooled connection must see the same database: a named, shared
    // in-memory database lives as long as one connection to it is open.
    o.in_memory = true;
    o.filename = fmt::format("file:orvane-memory-{}?mode=memory&cache=shared",
                             memory_db_counter.fetch_add(1));
    o.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    return o;
  }
  if (path->empty()) {
    return std::unexpected(Error(
        "the database path is empty; set ORVANE_DB_PATH to a file path, or unset it for the "
        "default under the home folder"));
  }
  if (path->find('\0') != std::string::npos) {
    return std::unexpected(Error("the database path contains a NUL character"));
  }

  // Always through a URI, so parameters reach SQLite however it was built,
  // and a path that itself looks like a URI is never read as one.
  std::string uri = "file:";
  for (unsigned char c : *path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) {
      uri += fmt::format("%{:02X}", c);
    } else {
      uri += static_cast<char>(c);
    }
  }
  std::vector<std::string> q;
  if (mode == "ro") q.emplace_back("mode=ro");
  if (!cache.empty()) q.push_back("cache=" + cache);
  if (immutable) q.emplace_back("immutable=1");
  if (!vfs.empty()) q.push_back("vfs=" + vfs);
  for (std::size_t i = 0; i < q.size(); ++i) uri += (i == 0 ? "?" : "&") + q[i];
  o.filename = std::move(uri);
  o.path = std::move(*path);
  o.flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
            (mode == "ro" ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  return o;
}

// ---- pool internals ---------------------------------------------------------

struct PooledConnection::Shared {
  ConnectOptions connect;
  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable available;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };
  // Declared before the connections, so that it outlives them.
  std::unique_ptr<Checkpointer> checkpointer;
  std::deque<Idle> idle;  // most recently returned at the back
  std::size_t open = 0;   // idle plus lent out
  // Keeps a shared in-memory database alive between uses.
  std::unique_ptr<Connection> memory_anchor;

  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }

  DbResult<std::unique_ptr<Connection>> open_connection(bool foreign_keys = true) const {
    auto conn = Connection::open(connect.filename, connect.flags);
    if (!conn) return std::unexpected(conn.error());
    sqlite3_busy_timeout(conn->raw(), static_cast<int>(options.busy_timeout.count()));
    // journal_mode is recorded in the file; the other two are per connection.
    const std::string setup = std::string("PRAGMA foreign_keys = ") + (foreign_keys ? "ON" : "OFF") +
                              "; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";
    if (auto r = conn->execute_batch(setup); !r) {
      return std::unexpected(r.error());
    }
    // Replaces SQLite's automatic checkpoints (which use this same hook).
    if (checkpointer) sqlite3_wal_hook(conn->raw(), &Checkpointer::on_commit, checkpointer.get());
    return std::make_unique<Connection>(std::move(*conn));
  }

  // Closes idle connections past their idle time or their life. Lock held.
  void prune(Clock::time_point t) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (t - it->idle_since >= options.idle_timeout || t - it->created >= options.max_lifetime) {
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  void give_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    {
      std::lock_guard lock(mutex);
      const auto t = now();
      if (t - created >= options.max_lifetime) {
        conn.reset();
        --open;
      } else {
        idle.push_back(Idle{std::move(conn), created, t});
      }
      prune(t);
    }
    available.notify_one();
  }
};

PooledConnection::PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> conn,
                                   Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_) {}

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) {
    // A transaction left open by a failed caller must not leak into the next user.
    if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->execute_batch("ROLLBACK");
    pool_->give_back(std::move(conn_), created_);
  }
}

std::expected<Pool, Error> Pool::connect(const ConnectOptions& options, PoolOptions pool_options) {
  auto shared = std::make_shared<PooledConnection::Shared>();
  shared->connect = options;
  shared->options = std::move(pool_options);
  if (options.in_memory) {
    auto anchor = Connection::open(options.filename, options.flags);
    if (!anchor) return std::unexpected(anchor.error().to_error());
    shared->memory_anchor = std::make_unique<Connection>(std::move(*anchor));
  } else {
    // The database holds the audit log and sealed keys: a new file is this
    // user's alone. SQLite gives its WAL and shared-memory files the
    // database file's mode, and takes an empty file as an empty database.
    if (!options.path.empty() && (options.flags & SQLITE_OPEN_CREATE) != 0) {
      const int fd = ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    }
    shared->checkpointer = std::make_unique<Checkpointer>(options, shared->options.busy_timeout);
  }
  auto first = shared->open_connection();
  if (!first) return std::unexpected(first.error().to_error());
  const auto t = shared->now();
  shared->idle.push_back({std::move(*first), t, t});
  shared->open = 1;
  return Pool(std::move(shared));
}

DbResult<std::unique_ptr<Connection>> Pool::open_unchecked_writer() const {
  return shared_->open_connection(false);
}

std::expected<PooledConnection, Error> Pool::acquire() const {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  for (;;) {
    const auto t = s.now();
    s.prune(t);
    if (!s.idle.empty()) {
      auto entry = std::move(s.idle.back());
      s.idle.pop_back();
      return PooledConnection(shared_, std::move(entry.conn), entry.created);
    }
    if (s.open < s.options.max_connections) {
      ++s.open;
      lock.unlock();
      auto conn = s.open_connection();
      if (!conn) {
        lock.lock();
        --s.open;
        lock.unlock();
        s.available.notify_one();
        return std::unexpected(conn.error().to_error());
      }
      return PooledConnection(shared_, std::move(*conn), s.now());
    }
    if (s.available.wait_until(lock, deadline) == std::cv_status::timeout &&
        s.idle.empty() && s.open >= s.options.max_connections) {
      return std::unexpected(Error("pool timed out while waiting for an open connection"));
    }
  }
}

std::size_t Pool::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

} // namespace orvane_standalone::sqlite
