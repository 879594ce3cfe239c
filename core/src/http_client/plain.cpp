#include "core/src/http_client/plain.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/src/http_client/answer_parser.hpp"
#include "core/src/http_client/errors.hpp"
#include "core/src/socket_reads.hpp"
#include "core/src/text.hpp"

namespace orvane_core::http_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSending = "error sending request: ";
constexpr std::string_view kBody = "error decoding response body: ";
constexpr std::string_view kShutDown = "the HTTP client was shut down";
// Bytes read from the socket at a time, and the largest body chunk handed out.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
// libcurl accepts response heads up to 100 KiB.
constexpr std::uint32_t kHeadLimit = 100 * 1024;

using orvane_core::text::iequals_ascii;

// Failures are described as the libcurl path describes the same events, so
// callers and logs see one set of kinds and texts whichever path served.
TransportError as_libcurl(CURLcode code, bool head_received, long os_errno = 0) {
  return transport_failure(code, os_errno, head_received);
}

TransportError shut_down_error(bool head_received) {
  return TransportError{TransportErrorKind::shut_down,
                        std::string(head_received ? kBody : kSending) + std::string(kShutDown)};
}

TransportError timed_out_error(bool head_received) { return as_libcurl(CURLE_OPERATION_TIMEDOUT, head_received); }

TransportError cancelled_error() { return as_libcurl(CURLE_ABORTED_BY_CALLBACK, false); }

TransportError connect_error(const boost::system::error_code& ec) {
  return as_libcurl(CURLE_COULDNT_CONNECT, false, ec.value());
}

TransportError send_error() { return as_libcurl(CURLE_SEND_ERROR, false); }

// The connection ended (closed or reset) while the answer was awaited.
TransportError ended_error(bool head_received, bool any_byte, bool reset) {
  if (head_received) return as_libcurl(reset ? CURLE_RECV_ERROR : CURLE_PARTIAL_FILE, true);
  return as_libcurl(!any_byte && !reset ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR, false);
}

TransportError protocol_error(bool head_received) { return as_libcurl(CURLE_WEIRD_SERVER_REPLY, head_received); }

TransportError resource_error(const boost::system::error_code& ec) {
  return TransportError{TransportErrorKind::out_of_resources, std::string(kSending) + "socket error: " + ec.message()};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool env_set(const char* name) {
  const auto v = orvane_core::text::env(name);
  return v && !v->empty();
}

} // namespace

// ---- addresses -------------------------------------------------------------

std::optional<PlainOrigin> plain_origin(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || !iequals_ascii(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (tail.find('#') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port_text;
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string literal(host.substr(1, close - 1));
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
    address = asio::ip::make_address_v6(literal, ec);
    if (ec || literal.find('%') != std::string::npos) return std::nullopt;
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port_text = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port_text.empty()) return std::nullopt;
    }
    // Only the dotted-quad form: libcurl reads "127.1" or "0x7f.1" as
    // addresses too, and those stay with it.
    int dots = 0;
    for (char c : host) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        return std::nullopt;
      }
    }
    if (dots != 3) return std::nullopt;
    address = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
  }
  std::uint16_t port = 80;
  if (!port_text.empty()) {
    auto p = parse_port(port_text);
    if (!p) return std::nullopt;
    port = *p;
  }

  PlainOrigin out;
  out.endpoint = tcp::endpoint(address, port);
  out.host = std::string(authority);
  if (tail.empty()) {
    out.target = "/";
  } else if (tail.front() == '?') {
    out.target = "/" + std::string(tail);
  } else {
    out.target = std::string(tail);
  }
  return out;
}

bool environment_proxies_http() {
  static const bool proxied = [] {
    auto no_proxy = orvane_core::text::env("no_proxy");
    if (!no_proxy || no_proxy->empty()) no_proxy = orvane_core::text::env("NO_PROXY");
    if (no_proxy && *no_proxy == "*") return false;
    return env_set("http_proxy") || env_set("all_proxy") || env_set("ALL_PROXY");
  }();
  return proxied;
}

// ---- connections and exchanges ---------------------------------------------

class PlainConnection {
 public:
  PlainConnection(const asio::any_io_executor& executor, std::string key) : socket(executor), key(std::move(key)) {}

  // Gone once the context shuts down: nothing may touch its reactor then.
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;
  net::ReadState reads;
  std::string key;
  bool reused = false;
};

class PlainExchange {
 public:
  using Parser = AnswerParser;

  explicit PlainExchange(std::shared_ptr<PlainPool> p) : pool(std::move(p)) {}
  ~PlainExchange() { end(); }

  // The exchange is over (its answer read, or failed): it no longer counts
  // as running, so the pool's idle time may start.
  void end() {
    connection.reset();
    if (tracked) pool->untrack(this);
  }

  void new_parser() {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (head_only) parser->skip(true);
  }

  // Closes the socket so that a wait under way ends at once; its awaiter
  // reads `aborted` to tell why.
  void abort(TransportError why) {
    if (finished || error) return;
    aborted = std::move(why);
    if (connection && connection->socket) {
      boost::system::error_code ignored;
      connection->socket->close(ignored);
    }
  }

  std::shared_ptr<PlainPool> pool;
  bool tracked = false;
  std::unique_ptr<PlainConnection> connection;
  std::optional<Parser> parser;
  bool head_only = false;
  Clock::time_point deadline{};
  Clock::time_point total_deadline{};
  bool head_received = false;
  bool any_byte = false;
  bool finished = false;
  std::optional<TransportError> error;    // sticky once set
  std::optional<TransportError> aborted;  // set by the pool: time-out or shut-down
};

// ---- the pool --------------------------------------------------------------

PlainPool::PlainPool(ClientSettings settings, Placement<PlainPool> where)
    : settings_(std::move(settings)),
      executor_(std::move(where.executor)),
      io_(where.io),
      service_(where.service),
      client_id_(where.client_id) {}

bool PlainPool::on_own_thread() const {
  std::lock_guard lock(mu_);
  return io_ == nullptr || io_->get_executor().running_in_this_thread();
}

PlainPool::~PlainPool() = default;

bool PlainPool::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void PlainPool::track(PlainExchange* exchange) {
  std::lock_guard lock(mu_);
  active_.insert(exchange);
  exchange->tracked = true;
  note_load();
}

void PlainPool::untrack(PlainExchange* exchange) {
  std::optional<Clock::time_point> due;
  {
    std::lock_guard lock(mu_);
    active_.erase(exchange);
    exchange->tracked = false;
    note_load();
    if (active_.empty() && idle_count_ > 0 && !stopped_) {
      idle_since_ = Clock::now();
      due = idle_since_ + idle_limit();
    }
  }
  if (due) wake_by(*due);
}

void PlainPool::note_load() { peak_.note(active_.size()); }

Clock::duration PlainPool::idle_limit() const {
  // After a burst more connections are open than the few kept: they all go
  // after a short while instead of the full idle time.
  if (idle_count_ > kept_idle(settings_)) return std::min(settings_.idle_timeout, settings_.burst_idle_timeout);
  return settings_.idle_timeout;
}

std::unique_ptr<PlainConnection> PlainPool::take_idle(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto connection = std::move(it->second.back());
  it->second.pop_back();
  --idle_count_;
  connection->reused = true;
  return connection;
}

void PlainPool::release(std::unique_ptr<PlainConnection> connection) {
  std::lock_guard lock(mu_);
  if (stopped_ || settings_.max_idle_per_host == 0 || !connection->socket) return;
  const std::size_t bound = peak_.value() + kept_idle(settings_);
  // The exchanges still running hold a connection each, or will take one.
  if (active_.size() + idle_count_ >= bound) return;  // closes it
  idle_[connection->key].push_back(std::move(connection));
  ++idle_count_;
}

void PlainPool::wake_by(Clock::time_point due) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (wake_at_ && *wake_at_ <= due) return;
    wake_at_ = due;
  }
  IdleReaper::instance().schedule(weak_from_this(), due);
}

void PlainPool::idle_due() {
  std::lock_guard lock(mu_);
  if (stopped_ || !executor_) return;
  asio::post(executor_, [self = shared_from_this()] { self->look(); });
}

// On the context: ends the exchanges past their time limit, closes the idle
// connections past theirs, and asks to be woken for what comes due next.
void PlainPool::look() {
  std::vector<PlainExchange*> overdue;
  std::optional<Clock::time_point> next;
  const auto now = Clock::now();
  auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  std::vector<std::unique_ptr<PlainConnection>> closing;
  {
    std::lock_guard lock(mu_);
    wake_at_.reset();
    if (stopped_) return;
    for (PlainExchange* x : active_) {
      if (x->finished || x->error || x->aborted) continue;
      if (x->deadline <= now) {
        overdue.push_back(x);
      } else {
        sooner(x->deadline);
      }
    }
    if (active_.empty() && idle_count_ > 0) {
      const auto due = idle_since_ + idle_limit();
      if (now >= due) {
        for (auto& [key, list] : idle_) {
          for (auto& c : list) closing.push_back(std::move(c));
        }
        idle_.clear();
        idle_count_ = 0;
      } else {
        sooner(due);
      }
    }
  }
  // Exchanges are only ended on this thread, so none goes away meanwhile.
  for (PlainExchange* x : overdue) x->abort(timed_out_error(x->head_received));
  closing.clear();
  if (next) wake_by(*next);
}

void PlainPool::shut_down() {
  std::vector<PlainExchange*> running;
  std::vector<std::unique_ptr<PlainConnection>> closing;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running.assign(active_.begin(), active_.end());
    for (auto& [key, list] : idle_) {
      for (auto& c : list) closing.push_back(std::move(c));
    }
    idle_.clear();
    idle_count_ = 0;
  }
  for (PlainExchange* x : running) x->abort(shut_down_error(x->head_received));
}

void PlainPool::stop() {
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !executor_) return;
    executor = executor_;
  }
  asio::post(executor, [self = shared_from_this()] {
    self->shut_down();
    PlainService* service = nullptr;
    {
      std::lock_guard lock(self->mu_);
      service = std::exchange(self->service_, nullptr);
    }
    if (service) service->remove(self->client_id_);
  });
}

void PlainPool::stop_now() {
  shut_down();
  std::lock_guard lock(mu_);
  // The context is going: its sockets must go first.
  for (PlainExchange* x : active_) {
    if (x->connection) x->connection->socket.reset();
  }
  executor_ = {};
  io_ = nullptr;
  service_ = nullptr;  // the service is going away itself
}

// ---- the exchange ----------------------------------------------------------

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string request_head(const PlainOrigin& origin, const PreparedRequest& request, bool sends_body) {
  std::string head;
  head.reserve(256 + request.header_lines.size() * 48);
  head += request.method;
  head += ' ';
  head += origin.target;
  head += " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_accept = false;
  for (const auto& line : request.header_lines) {
    const std::string_view l(line);
    const auto end = l.find_first_of(":;");
    const std::string_view name = l.substr(0, end);
    if (iequals_ascii(name, "host")) has_host = true;
    if (iequals_ascii(name, "accept")) has_accept = true;
  }
  if (!has_host) {
    head += "Host: ";
    head += origin.host;
    head += "\r\n";
  }
  if (!has_accept) head += "Accept: */*\r\n";
  for (const auto& line : request.header_lines) {
    // "Name;" is libcurl's form of a header sent empty.
    if (!line.empty() && line.back() == ';' && line.find(':') == std::string::npos) {
      head.append(line, 0, line.size() - 1);
      head += ":\r\n";
      continue;
    }
    // An "Expect" header only asks libcurl to wait for 100 Continue; the
    // body goes with the head here, and the interim answer is skipped.
    head += line;
    head += "\r\n";
  }
  if (sends_body) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// What a failed read means.
TransportError read_failure(PlainExchange& x, const boost::system::error_code& ec) {
  if (x.aborted) return *x.aborted;
  if (ec == asio::error::operation_aborted) return cancelled_error();
  const bool reset = ec != asio::error::eof && ec != http::error::partial_message;
  return ended_error(x.head_received, x.any_byte, reset);
}

// Reads more of the answer into the connection's buffer. Right after the
// request went out (no byte of the answer yet), a socket the last answer left
// empty is not tried: the read waits for the answer.
asio::awaitable<boost::system::error_code> read_more(PlainExchange& x) {
  auto& c = *x.connection;
  boost::system::error_code ec;
  auto read = net::read_some(*c.socket, c.buffer.prepare(kReadSize), c.reads, !x.any_byte, ec);
  const std::size_t n = co_await std::move(read);
  if (!ec) {
    c.buffer.commit(n);
    if (n > 0) x.any_byte = true;
  }
  co_return ec;
}

// Parses buffered bytes into the head. Returns true once the final head is
// in; false when more bytes are needed; an error for a malformed answer.
std::expected<bool, TransportError> parse_head(PlainExchange& x) {
  auto& c = *x.connection;
  while (c.buffer.size() > 0) {
    boost::system::error_code ec;
    const std::size_t used = x.parser->put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::need_more) return false;
    if (ec) return std::unexpected(protocol_error(false));
    if (!x.parser->is_header_done()) continue;
    const int status = x.parser->status();
    if (status >= 100 && status < 200 && status != 101) {
      // An interim head (100 Continue, 103 Early Hints): the real one follows.
      x.new_parser();
      continue;
    }
    return true;
  }
  return false;
}

// Hands the connection back to the pool once the answer is complete and the
// connection can carry another.
void settle(PlainExchange& x) {
  x.finished = true;
  auto connection = std::move(x.connection);
  if (connection && connection->socket && x.parser->keep_alive() && connection->buffer.size() == 0) {
    x.pool->release(std::move(connection));
  }
  x.end();
}

using Chunk = std::expected<std::optional<std::string>, TransportError>;

// Parses buffered body bytes. A chunk when there were some; the end when
// the body is complete; none when more must be read.
std::optional<Chunk> parse_body(PlainExchange& x) {
  if (x.error) return Chunk(std::unexpected(*x.error));
  if (x.finished) return Chunk(std::optional<std::string>{});
  if (x.aborted) {
    x.error = *x.aborted;
    x.end();
    return Chunk(std::unexpected(*x.error));
  }
  auto& c = *x.connection;
  std::string out;
  for (;;) {
    if (x.parser->is_done()) {
      settle(x);
      if (out.empty()) return Chunk(std::optional<std::string>{});
      return Chunk(std::move(out));
    }
    if (c.buffer.size() == 0) break;
    if (out.size() >= kChunkSize) return Chunk(std::move(out));
    // Body bytes go straight onto the chunk, up to its size.
    x.parser->body_into(&out, kChunkSize - out.size());
    boost::system::error_code ec;
    const std::size_t used = x.parser->put(c.buffer.data(), ec);
    x.parser->body_into(nullptr, 0);
    c.buffer.consume(used);
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) break;
    if (ec) {
      x.error = protocol_error(true);
      x.end();
      return Chunk(std::unexpected(*x.error));
    }
  }
  if (!out.empty()) return Chunk(std::move(out));
  return std::nullopt;
}

// The end of the stream: a body read to the close is complete, any other
// is cut short.
Chunk at_end_of_stream(PlainExchange& x, const boost::system::error_code& read_ec) {
  if (read_ec == asio::error::eof) {
    boost::system::error_code ec;
    x.parser->put_eof(ec);
    if (!ec && x.parser->is_done()) {
      x.finished = true;
      x.end();
      return Chunk(std::optional<std::string>{});
    }
  }
  x.error = read_failure(x, read_ec);
  x.end();
  return Chunk(std::unexpected(*x.error));
}

asio::awaitable<Chunk> next_chunk(std::shared_ptr<PlainExchange> x) {
  try {
    for (;;) {
      if (auto ready = parse_body(*x)) co_return std::move(*ready);
      auto read = read_more(*x);
      const auto ec = co_await std::move(read);
      if (ec) co_return at_end_of_stream(*x, ec);
    }
  } catch (const boost::system::system_error&) {
    // The awaiting operation was cancelled.
  }
  x->error = cancelled_error();
  x->end();
  co_return std::unexpected(*x->error);
}

class PlainBodyReader final : public BodyReader {
 public:
  explicit PlainBodyReader(std::shared_ptr<PlainExchange> exchange) : exchange_(std::move(exchange)) {}

  asio::awaitable<Chunk> next() override {
    // The exchange's socket belongs to its pool's context: it is read there.
    if (exchange_->pool->on_own_thread()) {
      auto op = next_chunk(exchange_);
      co_return co_await std::move(op);
    }
    auto op = asio::co_spawn(exchange_->pool->executor(), next_chunk(exchange_), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  std::optional<Chunk> try_next() override {
    if (!exchange_->pool->on_own_thread()) return std::nullopt;
    return parse_body(*exchange_);
  }

 private:
  std::shared_ptr<PlainExchange> exchange_;
};

void set_socket_options(tcp::socket& socket, const ClientSettings& settings) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  net::report_bytes_left(socket);
  if (settings.tcp_keepalive.count() > 0) {
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int secs = std::max<int>(
        1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(settings.tcp_keepalive).count()));
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// Writes the whole request, without the reactor when the socket takes it at
// once (a request is small, and usually does).
asio::awaitable<boost::system::error_code> write_request(tcp::socket& socket, const std::string& head,
                                                         const std::string& body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  std::size_t total = head.size() + body.size();
  boost::system::error_code ec;
  std::size_t sent = socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  if (ec) sent = 0;
  if (sent == total) co_return boost::system::error_code{};
  // The rest waits for room.
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  auto [wec, n] = co_await asio::async_write(socket, rest, kTuple);
  (void)n;
  co_return wec;
}

// One attempt on one connection: connect if new, send, read the final head.
// `retry` is set when a kept connection turned out closed before any byte of
// the answer came: the request may go again on a new one.
asio::awaitable<std::optional<TransportError>> attempt(PlainExchange& x, const PlainOrigin& origin,
                                                       const std::string& head, const std::string& body,
                                                       bool& retry) {
  retry = false;
  auto& c = *x.connection;
  if (!c.reused) {
    boost::system::error_code ec;
    c.socket->open(origin.endpoint.protocol(), ec);
    if (ec) co_return resource_error(ec);
    const auto connect_by = Clock::now() + x.pool->settings().connect_timeout;
    x.deadline = std::min(x.total_deadline, connect_by);
    x.pool->wake_by(x.deadline);
    auto [cec] = co_await c.socket->async_connect(origin.endpoint, kTuple);
    x.deadline = x.total_deadline;
    if (x.aborted) co_return *x.aborted;
    if (cec == asio::error::operation_aborted) co_return cancelled_error();
    if (cec) co_return connect_error(cec);
    set_socket_options(*c.socket, x.pool->settings());
  }
  x.new_parser();
  auto write = write_request(*c.socket, head, body);
  const auto wec = co_await std::move(write);
  if (x.aborted) co_return *x.aborted;
  if (wec == asio::error::operation_aborted) co_return cancelled_error();
  if (wec) {
    retry = c.reused;
    co_return send_error();
  }
  for (;;) {
    auto read = read_more(x);
    const auto ec = co_await std::move(read);
    if (ec) {
      retry = c.reused && !x.any_byte && !x.aborted && ec != asio::error::operation_aborted;
      co_return read_failure(x, ec);
    }
    auto done = parse_head(x);
    if (!done) co_return done.error();
    if (*done) co_return std::nullopt;
  }
}

} // namespace

asio::awaitable<std::expected<Response, TransportError>> send_plain(std::shared_ptr<PlainPool> pool,
                                                                    PlainOrigin origin, PreparedRequest request) {
  const std::string& method = request.method;
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  const std::string head = request_head(origin, request, sends_body);
  // Kept connections are looked up by the URL's authority.
  const std::string& key = origin.host;

  auto x = std::make_shared<PlainExchange>(pool);
  x->head_only = method == "HEAD";
  x->total_deadline = Clock::now() + request.timeout;
  x->deadline = x->total_deadline;
  pool->track(x.get());
  if (pool->stopped()) co_return std::unexpected(shut_down_error(false));
  pool->wake_by(x->deadline);

  std::optional<TransportError> failed;
  try {
    for (int round = 0; round < 2; ++round) {
      x->connection = pool->take_idle(key);
      if (!x->connection) x->connection = std::make_unique<PlainConnection>(pool->executor(), key);
      x->any_byte = false;
      bool retry = false;
      auto op = attempt(*x, origin, head, request.body, retry);
      failed = co_await std::move(op);
      if (!failed) break;
      x->connection.reset();
      if (!retry) break;
    }
  } catch (const boost::system::system_error&) {
    failed = cancelled_error();
  }
  if (failed) {
    x->end();
    co_return std::unexpected(std::move(*failed));
  }

  x->head_received = true;
  Response response;
  response.status = x->parser->status();
  response.headers = x->parser->take_fields();
  response.body = std::make_shared<PlainBodyReader>(std::move(x));
  co_return response;
}

} // namespace orvane_core::http_client::detail
