#include "standalone/src/http/server.hpp"

#include <array>
#include <span>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "core/src/log.hpp"
#include "core/src/socket_reads.hpp"
#include "core/src/test_limits.hpp"
#include "core/src/text.hpp"
#include "standalone/src/http/request_reader.hpp"
#include "standalone/src/http/server_internal.hpp"

namespace orvane_standalone::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace log = orvane_core::log;

namespace detail {

// Bounds one coalesced write; try_next() only hands over what is already held.
constexpr std::size_t kCoalesceMax = 1 << 20;

Pulled take_ready(BodyStream& stream) {
  Pulled out;
  try {
    while (out.data.size() < kCoalesceMax) {
      auto item = stream.try_next();
      if (!item) break;
      if (item->kind != StreamItem::Kind::Data) {
        out.terminal = item->kind;
        out.error = std::move(item->error);
        break;
      }
      out.data += item->data;
    }
  } catch (const std::exception& e) {
    out.terminal = StreamItem::Kind::Error;
    out.error = e.what();
  }
  return out;
}

asio::awaitable<Pulled> pull(BodyStream& stream, asio::cancellation_signal& cancel) {
  Pulled out;
  try {
    auto ex = co_await asio::this_coro::executor;
    StreamItem item = co_await asio::co_spawn(
        ex, stream.next(), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    for (;;) {
      if (item.kind != StreamItem::Kind::Data) {
        out.terminal = item.kind;
        out.error = std::move(item.error);
        break;
      }
      out.data += item.data;
      if (out.data.size() >= kCoalesceMax) break;
      auto more = stream.try_next();
      if (!more) break;
      item = std::move(*more);
    }
  } catch (const std::exception& e) {
    out.terminal = StreamItem::Kind::Error;
    out.error = e.what();
  }
  co_return out;
}

std::string http_date() {
  // One text per second and thread.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cached_at) return cached;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  cached_at = now;
  cached = buf;
  return cached;
}

asio::awaitable<std::optional<Response>> run_middleware(const Router::Match& match, Request& req,
                                                        bool& failed) {
  try {
    for (const auto& mw : match.middleware) {
      auto refusal = co_await mw(req);
      if (refusal) co_return refusal;
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "middleware failed", {log::field("error", e.what())});
    failed = true;
    co_return Response::empty(500);
  }
  co_return std::nullopt;
}

asio::awaitable<Response> run_handler(const Router::Match& match, Request& req, bool& failed) {
  try {
    co_return co_await match.handler(req);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "request handler failed", {log::field("error", e.what())});
  }
  failed = true;
  co_return Response::empty(500);
}

bool is_framing_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"content-length", "transfer-encoding", "connection",
                                                "keep-alive", "proxy-connection", "upgrade"};
  for (auto n : kNames) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

} // namespace detail

namespace {

using detail::kLogTarget;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kLingerMax = 16 * 1024 * 1024;
// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 16 * 1024;
// How often a body waiting for room in the buffered-body budget looks again.
constexpr std::chrono::milliseconds kBudgetPoll{20};
// Refused connections are reported at most this often.
constexpr std::chrono::seconds kRefusalReport{60};

bool is_eof(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

} // namespace

class Connection;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  // The first context: the listening socket and the accept loop.
  asio::io_context& io;
  // Accepted connections are spread over these, in turn. Each is run by one
  // thread, so a connection's work is serialised without more.
  std::vector<asio::io_context*> contexts;
  std::size_t next_context = 0;  // accept loop only
  detail::Shared shared;
  std::size_t max_connections;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  // `accepted` is written by the accept loop, `open` under `mu`.
  std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
  // Accept loop only.
  std::size_t refused = 0;
  Clock::time_point last_report{};

  struct Entry {
    std::weak_ptr<Connection> connection;
    std::string address;     // the peer's IP address
    bool evicting = false;   // asked to close to make room
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, Entry> connections;  // in the order they were accepted
  std::size_t evicting = 0;
  // Connections per peer address, those asked to close not counted.
  std::unordered_map<std::string, std::size_t> per_address;
  std::uint64_t next_id = 1;
  bool stopping = false;
  bool accepting = false;  // the accept loop is running
  bool started = false;
  bool finished = false;

  ServerCore(std::vector<asio::io_context*> contexts_, std::shared_ptr<const Router> router, ServerOptions options)
      : io(*contexts_.front()),
        contexts(std::move(contexts_)),
        shared{router, options,
               std::make_shared<detail::BodyBudget>(detail::BodyBudget::Limits{
                   options.body_budget, options.unverified_body_budget, unverified_share(*router, options)})},
        max_connections(options.max_connections ? options.max_connections : default_max_connections()),
        acceptor(io) {}

  // What one peer address may hold of the unverified callers' part of the
  // body budget: as set, else sixteen bodies of the largest size a route
  // that checks no credentials takes.
  static std::size_t unverified_share(const Router& router, const ServerOptions& options) {
    if (options.unverified_body_budget_per_peer != 0) return options.unverified_body_budget_per_peer;
    std::size_t largest = 0;
    for (const auto& route : router.routes()) {
      if (!route.checks_credentials) largest = std::max(largest, route.body_limit);
    }
    return std::min(options.unverified_body_budget, std::max<std::size_t>(largest, 1) * 16);
  }

  static std::size_t default_max_connections() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(64, limit / 4);
    return limit > reserve + 16 ? limit - reserve : 16;
  }

  asio::awaitable<void> accept_loop();
  bool add_connection(const std::shared_ptr<Connection>& c, std::uint64_t& id, std::string address);
  void remove_connection(std::uint64_t id);
  void eviction_declined(std::uint64_t id);
  // At the cap, asks a connection to close to make room for one from
  // `address`; false when none may.
  bool make_room(const std::string& address);
  void count_out(Entry& e);  // under `mu`
  void report_refusal();
};

// One TCP connection: sniffs the protocol, then serves HTTP/1.1 requests one
// after the other or hands the socket to the HTTP/2 session. Everything runs
// on the thread of the connection's io_context.
class Connection final : public std::enable_shared_from_this<Connection>, public detail::ConnectionControl {
 public:
  Connection(std::shared_ptr<ServerCore> server, tcp::socket socket)
      : server_(std::move(server)), options_(server_->shared.options), stream_(std::move(socket)) {
    boost::system::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = Peer{ep.address().to_string(), ep.port()};
    const auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }

  ~Connection() {
    if (id_ != 0) server_->remove_connection(id_);
  }

  bool attach() { return server_->add_connection(shared_from_this(), id_, peer_ ? peer_->ip : std::string()); }

  // Runs on the accepting thread, while the connection's own thread may
  // already be handling a shutdown request: only the atomic idle time is
  // set here (`idle_` starts true and is the connection thread's alone).
  void start() {
    idle_since_.store(idle_stamp(), std::memory_order_relaxed);
    asio::co_spawn(stream_.get_executor(), run(shared_from_this()), asio::detached);
  }

  // Thread-safe: asks the connection to finish gracefully.
  void request_shutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->on_shutdown(); });
  }

  // Thread-safe: when no request is in progress, since when (0: busy or
  // in a request head).
  std::int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // Thread-safe: since when a request head (or the HTTP/2 preface) is
  // partly in, or requests that no credentials were checked for are reading
  // their bodies and nothing else is in progress (0: neither).
  std::int64_t unproven_since() const { return unproven_since_.load(std::memory_order_relaxed); }

  // Thread-safe: closes the connection if it is still idle or unproven;
  // with `busy`, also in the middle of any request.
  void evict(bool busy = false) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), busy] {
      if (!self->ended_ && (busy || self->idle_since() != 0 || self->unproven_since() != 0)) {
        boost::system::error_code ec;
        self->stream_.socket().close(ec);
      } else {
        self->server_->eviction_declined(self->id_);
      }
    });
  }

  // --- ConnectionControl: time limits and idleness ---

  // Setting a deadline is a plain store; a single timer per connection (the
  // watchdog) wakes now and then to compare, instead of a timer armed and
  // cancelled around every read and write, which would cost system calls on
  // every request.
  void expire_after(Clock::duration d, std::function<void()> action = nullptr) override {
    deadline_ = Clock::now() + d;
    on_expiry_ = std::move(action);
    if (!watchdog_started_) {
      watchdog_started_ = true;
      asio::co_spawn(stream_.get_executor(), watchdog(shared_from_this()), asio::detached);
    } else if (deadline_ < wake_at_) {
      watchdog_timer_.cancel();  // it wakes, and sleeps again until the nearer deadline
    }
  }
  void expire_never() override {
    deadline_ = Clock::time_point::max();
    on_expiry_ = nullptr;
  }
  void set_idle(bool idle) override {
    idle_ = idle;
    unproven_since_.store(0, std::memory_order_relaxed);
    idle_since_.store(idle ? idle_stamp() : 0, std::memory_order_relaxed);
  }
  void set_unproven(bool unproven) override {
    if (!unproven) {
      unproven_since_.store(0, std::memory_order_relaxed);
    } else if (unproven_since_.load(std::memory_order_relaxed) == 0) {
      unproven_since_.store(idle_stamp(), std::memory_order_relaxed);
    }
  }

  // The first bytes of a request head (or of the HTTP/2 preface) are in.
  void begin_head() {
    idle_ = false;
    idle_since_.store(0, std::memory_order_relaxed);
    set_unproven(true);
  }

 private:
  // Now, as an idle time (never 0, which means busy).
  static std::int64_t idle_stamp() { return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()); }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    try {
      co_await self->serve();
    } catch (const std::exception& e) {
      log::debug_event(kLogTarget, "connection ended by an error", {log::field("error", e.what())});
    } catch (...) {
    }
    self->shutdown_.handler = nullptr;
    self->ended_ = true;
    self->on_expiry_ = nullptr;
    self->watchdog_timer_.cancel();
    boost::system::error_code ec;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream_.socket().close(ec);
    // The connection has nothing left to do: leave the registry now, not when
    // the last reference goes. A graceful shutdown holds references while it
    // posts its requests, and once every connection has ended the io_context
    // may run out of work and stop, leaving those posted handlers (and the
    // references they own) unrun for good.
    self->leave();
  }

  // On the connection's thread, once; the destructor covers a connection that never ran.
  void leave() {
    if (id_ == 0) return;
    server_->remove_connection(id_);
    id_ = 0;
  }

  void on_shutdown() {
    if (shutdown_.requested) return;
    shutdown_.requested = true;
    if (shutdown_.handler) {
      shutdown_.handler();
    } else if (idle_) {
      boost::system::error_code ec;
      stream_.socket().close(ec);
    }
  }

  // Reads the next request head: parses what is buffered and reads only
  // when more is needed (no read at all when a pipelined head is there).
  // Before any byte of the head the connection is idle: a graceful shutdown
  // then closes it, and so does the idle time-out. Once bytes of a head are
  // in, the rest must follow within the head time-out.
  asio::awaitable<boost::system::error_code> read_head(detail::RequestReader& parser) {
    boost::system::error_code ec;
    bool timed = false;
    for (;;) {
      if (buffer_.size() > 0) {
        if (!timed) {
          begin_head();
          expire_after(options_.head_timeout);
          timed = true;
        }
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == bhttp::error::need_more) {
          ec = {};
        } else if (ec || parser.is_header_done()) {
          break;
        }
      } else if (shutdown_.requested && !parser.got_some()) {
        ec = bhttp::error::end_of_stream;
        break;
      }
      if (!timed) {
        set_idle(true);
        expire_after(options_.idle_timeout);
      }
      auto read = read_into(buffer_.prepare(kReadSize), ec);
      const auto n = co_await std::move(read);
      if (ec) {
        if (ec == asio::error::eof) {
          ec = parser.got_some() || buffer_.size() > 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
        }
        break;
      }
      buffer_.commit(n);
    }
    set_idle(false);
    expire_never();
    co_return ec;
  }

  // Reads what the client sent next into `into`. It hands back the read
  // itself rather than awaiting it in a coroutine frame of its own.
  asio::awaitable<std::size_t> read_into(asio::mutable_buffer into, boost::system::error_code& ec) {
    const bool after_send = std::exchange(sent_since_read_, false);
    return orvane_core::net::read_some(stream_.socket(), into, reads_, after_send, ec);
  }

  // Reads the body of the request whose head `parser` holds, the same way,
  // growing `hold` to what has arrived (up to `most` bytes), and for a
  // verified caller one read ahead. A body that stops arriving for the body
  // time-out, or is not whole by `whole_by`, ends with
  // `beast::error::timeout`; one that finds no room in the budget within
  // that time, with `errc::no_buffer_space`.
  asio::awaitable<boost::system::error_code> read_body(detail::RequestReader& parser,
                                                       detail::BodyBudget::Hold& hold, std::size_t most,
                                                       Clock::time_point whole_by) {
    boost::system::error_code ec;
    for (;;) {
      // What came holds its share before it is taken in.
      if (!hold.verified() &&
          !co_await grow_budget(hold, std::min(most, parser.body_size() + buffer_.size()), whole_by)) {
        co_return make_error_code(boost::system::errc::no_buffer_space);
      }
      while (buffer_.size() > 0 && !parser.is_done()) {
        const auto used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return ec;
        if (used == 0) break;
      }
      if (parser.is_done()) co_return ec;
      if (hold.verified() &&
          !co_await grow_budget(hold, std::min(most, parser.body_size() + buffer_.size() + kReadSize), whole_by)) {
        co_return make_error_code(boost::system::errc::no_buffer_space);
      }
      const auto now = Clock::now();
      if (now >= whole_by) co_return beast::error::timeout;
      timed_out_ = false;
      expire_after(std::min<Clock::duration>(options_.body_timeout, whole_by - now), [this] {
        timed_out_ = true;
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);
      });
      auto read = read_into(buffer_.prepare(kReadSize), ec);
      const auto n = co_await std::move(read);
      expire_never();
      if (timed_out_) co_return beast::error::timeout;
      if (ec == asio::error::eof) {
        ec = {};
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        co_return ec;
      }
      if (ec) co_return ec;
      buffer_.commit(n);
    }
  }

  asio::awaitable<void> serve() {
    boost::system::error_code ec;
    // Read until the bytes either are the HTTP/2 preface or cannot become it.
    while (buffer_.size() < kPreface.size()) {
      std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (!kPreface.starts_with(have)) break;
      if (shutdown_.requested && have.empty()) co_return;
      expire_after(have.empty() ? options_.idle_timeout : options_.head_timeout);
      auto read = read_into(buffer_.prepare(4096), ec);
      const auto n = co_await std::move(read);
      expire_never();
      if (ec) co_return;
      buffer_.commit(n);
      begin_head();
    }
    std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (have.starts_with(kPreface)) {
      co_await detail::serve_h2(server_->shared, stream_, buffer_, peer_, local_port_, shutdown_, *this);
      co_return;
    }
    co_await serve_http1();
  }

  // Grows the body's share of the buffered-body budget to `n` bytes,
  // waiting for room up to the body time-out (and no later than `whole_by`).
  // False when no room came.
  asio::awaitable<bool> grow_budget(detail::BodyBudget::Hold& hold, std::size_t n, Clock::time_point whole_by) {
    if (hold.grow_to(n)) co_return true;
    const auto give_up = std::min(Clock::now() + options_.body_timeout, whole_by);
    asio::steady_timer wait(stream_.get_executor());
    while (Clock::now() < give_up) {
      wait.expires_after(kBudgetPoll);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ended_ || !stream_.socket().is_open()) co_return false;
      if (hold.grow_to(n)) co_return true;
    }
    co_return false;
  }

  // Answers and closes: the request's body (if any) stays unread.
  asio::awaitable<void> refuse(Response res, bool is_head, unsigned version, bool linger) {
    co_await write_response(std::move(res), is_head, false, version);
    if (linger) co_await linger_close();
  }

  asio::awaitable<void> serve_http1() {
    const auto& options = options_;
    for (;;) {
      detail::RequestReader parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(boost::none);  // the route's limit applies when the body is read
      auto head_op = read_head(parser);
      boost::system::error_code ec = co_await std::move(head_op);
      if (ec) {
        if (is_eof(ec) || ec == beast::error::timeout) co_return;
        const bool too_large = ec == bhttp::error::header_limit;
        co_await refuse(Response::text(too_large ? 431 : 400, too_large ? "Request header fields too large" : "Bad Request"),
                        false, 11, true);
        co_return;
      }

      const unsigned version = parser.version();
      if (const int status = parser.framing_refusal()) {
        co_await refuse(Response::text(status, status == 501 ? "Not Implemented" : "Bad Request"), false, version,
                        true);
        co_return;
      }
      bool keep_alive = parser.keep_alive();
      const bool chunked = parser.chunked();
      const auto content_length = parser.content_length();
      const bool has_body = chunked || (content_length && *content_length > 0);

      // The body's share of the budget, given back when this request is
      // over (declared before `req`, so after its body is gone).
      std::optional<detail::BodyBudget::Hold> hold;

      Request req;
      req.method = parser.method();
      req.headers = parser.take_headers();
      // An absolute-form target names the host itself; a Host field beside it is ignored.
      if (auto authority = detail::split_target(req, parser.take_target())) req.headers.set("Host", std::move(*authority));
      req.peer = peer_;
      req.local_port = local_port_;
      req.parse_room = server_->shared.parse_room;
      const bool is_head = req.method == "HEAD";
      bool expect_continue = false;
      if (auto e = req.headers.get("expect")) expect_continue = beast::iequals(*e, "100-continue");

      auto match = server_->shared.router->match(req.method, req.path);
      req.params = std::move(match.params);

      bool failed = false;
      if (auto refusal = co_await detail::run_middleware(match, req, failed)) {
        // The body was never read: the connection cannot carry another request.
        const bool keep = keep_alive && !has_body && !failed && !shutdown_.requested;
        if (co_await write_response(std::move(*refusal), is_head, keep, version)) continue;
        if (has_body) co_await linger_close();
        co_return;
      }

      if (has_body && match.body_limit == 0) {
        // No handler here reads a body (unknown path, missing method): answer
        // without reading it, and close.
        Response res = co_await detail::run_handler(match, req, failed);
        co_await refuse(std::move(res), is_head, version, true);
        co_return;
      }

      if (has_body) {
        const std::size_t limit = match.body_limit;
        if (content_length && *content_length > limit) {
          co_await refuse(Response::text(413, std::string(detail::kBodyTooLarge)), is_head, version, true);
          co_return;
        }
        // What the body may come to hold: what it declares, else the route's limit.
        const std::size_t most = content_length ? static_cast<std::size_t>(*content_length) : limit;
        const bool verified = match.credentials_checked;
        hold.emplace(*server_->shared.budget, verified, peer_ ? peer_->ip : std::string());
        // A body that no credentials were checked for must come whole soon,
        // and until it has, the connection holds nothing its caller proved
        // a right to: at the cap it may be closed to make room.
        const auto whole_by = verified ? Clock::time_point::max() : Clock::now() + options.unverified_body_timeout;
        if (!verified) set_unproven(true);
        struct Proven {
          Connection& c;
          ~Proven() { c.set_unproven(false); }
        } proven{*this};
        if (!co_await grow_budget(*hold, std::min(most, buffer_.size() + (verified ? kReadSize : 0)), whole_by)) {
          co_await refuse(Response::empty(503), is_head, version, true);
          co_return;
        }
        if (expect_continue && version >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          expire_after(options.write_timeout);
          co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          expire_never();
          if (ec) co_return;
        }
        parser.body_limit(static_cast<std::uint64_t>(limit));
        auto body_op = read_body(parser, *hold, most, whole_by);
        ec = co_await std::move(body_op);
        if (ec == boost::system::errc::no_buffer_space) {
          // No room for the rest of the body came in time.
          co_await refuse(Response::empty(503), is_head, version, true);
          co_return;
        }
        if (ec == bhttp::error::body_limit) {
          co_await refuse(Response::text(413, std::string(detail::kBodyTooLarge)), is_head, version, true);
          co_return;
        }
        if (ec == beast::error::timeout) {
          // The body stopped arriving, or did not come whole in time.
          co_await refuse(Response::empty(408), is_head, version, false);
          co_return;
        }
        if (ec == bhttp::error::partial_message || is_eof(ec)) co_return;
        if (ec) {
          // Malformed framing (a bad chunk size, say): nothing after it can be trusted.
          co_await refuse(Response::text(400, "Bad Request"), is_head, version, true);
          co_return;
        }
        req.body = parser.take_body();
      }

      Response res = co_await detail::run_handler(match, req, failed);
      keep_alive = keep_alive && !failed && !shutdown_.requested;
      if (auto c = res.headers.get("connection"); c && beast::iequals(*c, "close")) keep_alive = false;
      if (!co_await write_response(std::move(res), is_head, keep_alive, version)) co_return;
    }
  }

  // Writes one response; true when the connection can carry another request.
  asio::awaitable<bool> write_response(Response res, bool is_head, bool keep_alive, unsigned version) {
    sent_since_read_ = true;
    const bool ok = co_await write_response_impl(res, is_head, keep_alive, version);
    co_return ok && keep_alive;
  }

  asio::awaitable<bool> write_response_impl(Response& res, bool is_head, bool& keep_alive, unsigned version) {
    boost::system::error_code ec;
    const int status = res.status;
    const bool bodiless_status = detail::bodiless_status(status);

    // What a streamed body's producer holds already leaves with the head, in
    // one write; a body that is complete by then goes out with its length
    // like any other. The producer goes after the write either way: what it
    // does on leaving (such as handing over its audit event) is then off the
    // client's path.
    const bool has_stream = res.stream != nullptr && !bodiless_status;
    detail::Pulled ready;
    if (has_stream && !is_head) ready = detail::take_ready(*res.stream);
    if (ready.terminal == StreamItem::Kind::End) res.body = std::move(ready.data);
    const bool streaming = has_stream && ready.terminal != StreamItem::Kind::End;
    if (streaming && version == 10) keep_alive = false;  // no chunked framing before HTTP/1.1

    if (!streaming) {
      std::shared_ptr<BodyStream> dropped = std::move(res.stream);
      const std::string_view body = res.body_view();
      const std::string head = plain_head(res, version, keep_alive, bodiless_status, body.size());
      expire_after(options_.write_timeout);
      auto write = write_all(head, is_head || bodiless_status ? std::string_view{} : body);
      ec = co_await std::move(write);
      expire_never();
      co_return !ec;
    }

    bhttp::response<bhttp::string_body> msg;
    msg.result(static_cast<unsigned>(status));
    msg.version(version == 10 ? 10 : 11);
    for (const auto& [name, value] : res.headers.fields()) {
      if (detail::is_framing_header(name)) continue;
      msg.insert(name, value);
    }
    if (msg.find(bhttp::field::date) == msg.end()) msg.set(bhttp::field::date, detail::http_date());
    msg.keep_alive(keep_alive);

    const bool chunked = version != 10;
    if (chunked) msg.set(bhttp::field::transfer_encoding, "chunked");
    {
      bhttp::response_serializer<bhttp::string_body> sr(msg);
      sr.split(true);
      expire_after(options_.write_timeout);
      if (ready.data.empty()) {
        co_await bhttp::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        // The head's bytes, then the first chunk, gathered into one write.
        const std::string head = head_bytes(sr, ec);
        if (!ec) co_await write_chunk(ready.data, chunked, false, ec, head);
      }
      expire_never();
    }
    if (ec) co_return false;
    if (is_head) co_return true;  // the stream is dropped unread
    if (ready.terminal == StreamItem::Kind::Error) {
      log::warn(kLogTarget, "response stream ended abnormally", {log::field("error", ready.error)});
      co_return false;
    }

    co_return co_await write_stream(std::move(res.stream), chunked);
  }

  // The bytes of a response head, taken from a serializer in split mode.
  static std::string head_bytes(bhttp::response_serializer<bhttp::string_body>& sr, boost::system::error_code& ec) {
    std::string head;
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (const auto& b : beast::buffers_range_ref(buffers)) {
          head.append(static_cast<const char*>(b.data()), b.size());
        }
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    return head;
  }

  // The head of a response with a complete body, as Beast would write it:
  // the handler's fields in order, a Date unless given, the connection's
  // fate where the version does not imply it, and the length (none for
  // statuses that carry no body).
  static std::string plain_head(const Response& res, unsigned version, bool keep_alive, bool bodiless_status,
                                std::size_t length) {
    std::string head;
    head.reserve(160);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : res.headers.fields()) {
      if (detail::is_framing_header(name)) continue;
      if (beast::iequals(name, "date")) has_date = true;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (!has_date) {
      head += "Date: ";
      head += detail::http_date();
      head += "\r\n";
    }
    if (version != 10 && !keep_alive) head += "Connection: close\r\n";
    if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
    if (!bodiless_status) {
      head += "Content-Length: ";
      head += std::to_string(length);
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // Writes the head and the body, in one gathered write straight away when
  // the socket takes them (a small answer usually does), else through the
  // reactor for what is left.
  asio::awaitable<boost::system::error_code> write_all(std::string_view head, std::string_view body) {
    boost::system::error_code ec;
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                           asio::buffer(body.data(), body.size())};
    std::size_t sent = ec ? 0 : socket.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == head.size() + body.size()) co_return ec;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    rest.consume(sent);
    co_await asio::async_write(stream_, rest, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  struct Watch {
    asio::cancellation_signal cancel;
    bool active = true;
    bool gone = false;
  };

  // Relays a body stream as chunks, each as soon as it arrives. False when
  // the response could not be completed.
  asio::awaitable<bool> write_stream(std::shared_ptr<BodyStream> body, bool chunked) {
    auto watch = std::make_shared<Watch>();
    // A client that hangs up while the producer waits (say, on a slow
    // upstream) is noticed here, so the producer is cancelled at once rather
    // than at the next write.
    asio::co_spawn(stream_.get_executor(), watch_hangup(shared_from_this(), watch), asio::detached);
    struct StopWatch {
      Watch& w;
      tcp::socket& s;
      ~StopWatch() {
        w.active = false;
        boost::system::error_code ec;
        s.cancel(ec);
      }
    } stop{*watch, stream_.socket()};

    boost::system::error_code ec;
    for (;;) {
      if (watch->gone) co_return false;
      detail::Pulled p = co_await detail::pull(*body, watch->cancel);
      if (watch->gone) co_return false;
      if (p.terminal == StreamItem::Kind::Error) {
        log::warn(kLogTarget, "response stream ended abnormally", {log::field("error", p.error)});
        // What came before the error still goes out; the final chunk never does.
        if (!p.data.empty()) co_await write_chunk(p.data, chunked, false, ec);
        co_return false;
      }
      const bool end = p.terminal == StreamItem::Kind::End;
      if (!p.data.empty() || (end && chunked)) {
        co_await write_chunk(p.data, chunked, end, ec);
        if (ec) co_return false;  // the client went away; `body` is dropped with this frame
      }
      if (end) co_return true;
    }
  }

  static asio::awaitable<void> watch_hangup(std::shared_ptr<Connection> self, std::shared_ptr<Watch> w) {
    boost::system::error_code ec;
    co_await self->stream_.socket().async_wait(tcp::socket::wait_read,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (!w->active) co_return;
    if (!ec) {
      char c;
      const auto n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // Bytes of a pipelined request are no hang-up; they wait for their turn.
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) co_return;
    }
    w->gone = true;
    w->cancel.emit(asio::cancellation_type::terminal);
  }

  // `prefix` (the response head) goes out first, in the same write.
  asio::awaitable<void> write_chunk(const std::string& data, bool chunked, bool last,
                                    boost::system::error_code& ec, std::string_view prefix = {}) {
    std::array<asio::const_buffer, 4> bufs;
    std::size_t count = 0;
    if (!prefix.empty()) bufs[count++] = asio::buffer(prefix.data(), prefix.size());
    char size_line[32];
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kCrlfLast = "\r\n0\r\n\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (!chunked) {
      bufs[count++] = asio::buffer(data);
    } else if (data.empty()) {
      if (last) bufs[count++] = asio::buffer(kLast.data(), kLast.size());
    } else {
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      bufs[count++] = asio::buffer(size_line, static_cast<std::size_t>(n));
      bufs[count++] = asio::buffer(data);
      bufs[count++] = last ? asio::buffer(kCrlfLast.data(), kCrlfLast.size())
                           : asio::buffer(kCrlf.data(), kCrlf.size());
    }
    if (count == 0) co_return;
    expire_after(options_.write_timeout);
    co_await asio::async_write(stream_, std::span(bufs.data(), count),
                               asio::redirect_error(asio::use_awaitable, ec));
    expire_never();
  }

  // Closes after an answer that left request bytes unread: stop sending, read
  // and discard for a moment, so the client is not reset before it reads the
  // answer.
  asio::awaitable<void> linger_close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::size_t total = 0;
    std::array<char, 16384> scratch;
    expire_after(detail::kLingerTimeout);
    while (total < kLingerMax) {
      const auto n = co_await stream_.async_read_some(asio::buffer(scratch),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    expire_never();
  }

  static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self) {
    // With no deadline set, look again after this long.
    constexpr std::chrono::seconds kIdleCheck{30};
    for (;;) {
      if (self->ended_) co_return;
      const auto now = Clock::now();
      if (self->deadline_ <= now) {
        self->deadline_ = Clock::time_point::max();
        if (auto action = std::exchange(self->on_expiry_, nullptr)) {
          action();
          continue;
        }
        // Time is up: closing the socket ends whatever waits on it.
        boost::system::error_code ec;
        self->stream_.socket().close(ec);
        self->watchdog_started_ = false;
        co_return;
      }
      self->wake_at_ = std::min(self->deadline_, now + kIdleCheck);
      self->watchdog_timer_.expires_at(self->wake_at_);
      boost::system::error_code ec;
      co_await self->watchdog_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::shared_ptr<ServerCore> server_;
  const ServerOptions& options_;
  beast::tcp_stream stream_;
  asio::steady_timer watchdog_timer_{stream_.get_executor()};
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::function<void()> on_expiry_;
  bool watchdog_started_ = false;
  bool timed_out_ = false;
  bool ended_ = false;
  beast::flat_buffer buffer_;
  orvane_core::net::ReadState reads_;
  bool sent_since_read_ = false;  // an answer went out after the last read
  std::optional<Peer> peer_;
  std::uint16_t local_port_ = 0;
  detail::ShutdownSignal shutdown_;
  bool idle_ = true;  // no byte of a request yet
  std::atomic<std::int64_t> idle_since_{0};
  std::atomic<std::int64_t> unproven_since_{0};
  std::uint64_t id_ = 0;
};

bool ServerCore::add_connection(const std::shared_ptr<Connection>& c, std::uint64_t& id, std::string address) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  id = next_id++;
  ++per_address[address];
  connections.emplace(id, Entry{c, std::move(address)});
  counts->open.store(connections.size(), std::memory_order_relaxed);
  return true;
}

void ServerCore::count_out(Entry& e) {
  if (auto it = per_address.find(e.address); it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void ServerCore::remove_connection(std::uint64_t id) {
  std::lock_guard lock(mu);
  if (auto it = connections.find(id); it != connections.end()) {
    if (it->second.evicting) {
      --evicting;
    } else {
      count_out(it->second);
    }
    connections.erase(it);
  }
  counts->open.store(connections.size(), std::memory_order_relaxed);
  if (connections.empty()) cv.notify_all();
}

void ServerCore::eviction_declined(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = connections.find(id);
  if (it == connections.end() || !it->second.evicting) return;
  it->second.evicting = false;
  --evicting;
  ++per_address[it->second.address];
}

// Which connection makes room, at the cap, for a new one from `address`:
// one that holds no request its caller was checked for (idle; only part of
// a head in; or requests that no middleware checked credentials for, such
// as sign-ins, still reading their bodies: a client that trickles heads or
// such bodies holds nothing it proved a right to), taken from the address
// holding the most connections, idle before unproven, oldest first. An address takes room only from itself or from an address that
// holds more connections than it does, so no address grows at the expense
// of a smaller one. When every connection is busy, an address holding more
// than half of the cap gives up its oldest one, mid-request, to a newcomer
// from an address holding fewer: no one address keeps more than its share.
bool ServerCore::make_room(const std::string& address) {
  std::shared_ptr<Connection> victim;
  bool busy = false;
  {
    std::lock_guard lock(mu);
    if (connections.size() - evicting < max_connections) return true;
    const auto held = [&](const std::string& a) {
      const auto it = per_address.find(a);
      return it == per_address.end() ? std::size_t{0} : it->second;
    };
    const std::size_t mine = held(address);
    // Ordered by: holder's count (more first), idle before in a head, age.
    std::tuple<std::size_t, int, std::int64_t> best{0, 0, 0};
    Entry* chosen = nullptr;
    Entry* oldest_busy_of_biggest = nullptr;
    std::size_t biggest = 0;
    for (auto& [id, e] : connections) {
      if (e.evicting) continue;
      auto c = e.connection.lock();
      if (!c) continue;
      const std::size_t holder = held(e.address);
      // Taking from an address just one ahead would only swap the two.
      if (e.address != address && holder <= mine + 1) continue;
      const auto idle = c->idle_since();
      const auto unproven = c->unproven_since();
      if (idle == 0 && unproven == 0) {
        if (e.address != address && holder > biggest) {
          biggest = holder;
          oldest_busy_of_biggest = &e;
        }
        continue;
      }
      const std::tuple<std::size_t, int, std::int64_t> key{holder, idle != 0 ? 1 : 0,
                                                           -(idle != 0 ? idle : unproven)};
      if (!chosen || key > best) {
        best = key;
        chosen = &e;
        victim = std::move(c);
      }
    }
    if (!chosen && oldest_busy_of_biggest && biggest > max_connections / 2 && biggest > mine + 1) {
      chosen = oldest_busy_of_biggest;
      victim = chosen->connection.lock();
      busy = true;
    }
    if (!chosen || !victim) return false;
    chosen->evicting = true;
    ++evicting;
    count_out(*chosen);
  }
  victim->evict(busy);
  return true;
}

void ServerCore::report_refusal() {
  ++refused;
  const auto now = Clock::now();
  if (last_report != Clock::time_point{} && now - last_report < kRefusalReport) return;
  log::warn(kLogTarget, "connection limit reached: new connections refused",
            {log::field("refused", refused), log::field("max_connections", max_connections)});
  refused = 0;
  last_report = now;
}

asio::awaitable<void> ServerCore::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto& context = *contexts[next_context++ % contexts.size()];
    tcp::socket socket(context.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      log::warn(kLogTarget, "accept failed", {log::field("error", ec.message())});
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    counts->accepted.fetch_add(1, std::memory_order_relaxed);
    std::string address;
    boost::system::error_code peer_ec;
    if (const auto remote = socket.remote_endpoint(peer_ec); !peer_ec) address = remote.address().to_string();
    if (!make_room(address)) {
      // Every connection is busy: this one is closed at once.
      boost::system::error_code ignored;
      socket.close(ignored);
      report_refusal();
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // streamed chunks must not wait for Nagle
    orvane_core::net::report_bytes_left(socket);
    auto conn = std::make_shared<Connection>(self, std::move(socket));
    if (!conn->attach()) break;  // shutting down: the new socket closes with `conn`
    conn->start();
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
  }
  cv.notify_all();
}

ServerOptions ServerOptions::from_environment() {
  ServerOptions o;
  if (const auto d = orvane_core::test_time_limit()) {
    o.idle_timeout = o.head_timeout = o.body_timeout = o.unverified_body_timeout = o.write_timeout = *d;
  }
  return o;
}

std::size_t raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(rl.rlim_cur);
}

struct Server::Impl {
  std::shared_ptr<ServerCore> core;
};

Server::Server(std::vector<asio::io_context*> contexts, std::shared_ptr<const Router> router,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(
          Impl{std::make_shared<ServerCore>(std::move(contexts), std::move(router), options)})) {}

Server::~Server() {
  // Without a graceful shutdown, at least stop accepting; connections keep
  // what they need alive by themselves.
  auto impl = impl_->core;
  bool post_close = false;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->finished) {
      impl->stopping = true;
      post_close = impl->started;
    }
  }
  if (post_close) {
    asio::post(impl->io, [impl] {
      boost::system::error_code ec;
      impl->acceptor.close(ec);
    });
  } else {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  }
}

std::expected<void, orvane_core::Error> Server::bind(std::string_view address) {
  using orvane_core::Error;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Error("invalid socket address"));
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::unexpected(Error("invalid port value"));
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected(Error("invalid port value"));
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return std::unexpected(Error("invalid port value"));

  boost::system::error_code ec;
  tcp::resolver resolver(impl_->core->io);
  const auto results = resolver.resolve(host, std::string(port_text), tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (results.empty()) return std::unexpected(Error("could not resolve to any address"));

  auto& acceptor = impl_->core->acceptor;
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      acceptor.close(ec);
      continue;
    }
    impl_->core->port = acceptor.local_endpoint(ec).port();
    return {};
  }
  return std::unexpected(Error(last_error));
}

std::uint16_t Server::local_port() const { return impl_->core->port; }

std::shared_ptr<const ConnectionCounts> Server::connection_counts() const { return impl_->core->counts; }

void Server::start() {
  {
    std::lock_guard lock(impl_->core->mu);
    if (impl_->core->started || impl_->core->stopping) return;
    impl_->core->started = true;
    impl_->core->accepting = true;
  }
  auto impl = impl_->core;
  asio::co_spawn(impl->io, impl->accept_loop(), [impl](std::exception_ptr e) {
    if (!e) return;
    // accept_loop handles its own errors; this is only a safety net.
    std::lock_guard lock(impl->mu);
    impl->accepting = false;
    impl->cv.notify_all();
  });
}

void Server::shutdown_and_wait() {
  auto impl = impl_->core;
  std::vector<std::shared_ptr<Connection>> open;
  bool started = false;
  {
    std::unique_lock lock(impl->mu);
    if (impl->finished) return;
    impl->stopping = true;
    started = impl->started;
    for (auto& [id, e] : impl->connections) {
      if (auto c = e.connection.lock()) open.push_back(std::move(c));
    }
  }
  if (started) {
    asio::post(impl->io, [impl] {
      boost::system::error_code ec;
      impl->acceptor.close(ec);
    });
  } else {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  }
  for (auto& c : open) c->request_shutdown();
  open.clear();  // holding them would keep them registered

  std::unique_lock lock(impl->mu);
  impl->cv.wait(lock, [&] { return impl->connections.empty() && !impl->accepting; });
  impl->finished = true;
}

} // namespace orvane_standalone::http
