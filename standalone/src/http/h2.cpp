// Cleartext HTTP/2 (prior knowledge) on top of nghttp2. nghttp2 does the
// framing; this file moves bytes between it and the socket and runs each
// request stream through the same router, middleware, body limit and
// response bodies as HTTP/1.1. Everything runs on the thread of the
// connection's io_context.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/src/log.hpp"
#include "standalone/src/http/server_internal.hpp"

namespace orvane_standalone::http::detail {

namespace {

namespace log = orvane_core::log;
using tcp = asio::ip::tcp;

// A streamed body waits for the client while this much is queued unsent.
constexpr std::size_t kOutHighWater = 64 * 1024;
// Before middleware admits a request only this much of its body can arrive
// (the stream window), so a refused request costs little.
constexpr std::int32_t kStreamWindow = 256 * 1024;
constexpr std::int32_t kConnectionWindow = 1 << 20;
constexpr std::uint32_t kMaxStreams = 250;
constexpr std::size_t kWriteBatch = 64 * 1024;
// How often a body waiting for room in the buffered-body budget looks again.
constexpr std::chrono::milliseconds kBudgetPoll{20};
using Clock = std::chrono::steady_clock;

asio::awaitable<void> wait_on(asio::steady_timer& t, Clock::time_point until = Clock::time_point::max()) {
  t.expires_at(until);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : wake(ex), stall(ex) {}

  std::int32_t id = 0;
  std::string method, path, scheme, authority;
  Headers headers;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool started = false;

  bool approved = false;       // middleware let it through: its body is consumed
  // Middleware checked the caller's credentials; until then, and for routes
  // that check none, the body holds only what has come and must be whole by
  // `whole_by`.
  bool verified = false;
  Clock::time_point whole_by = Clock::time_point::max();
  std::size_t unconsumed = 0;  // body bytes held back from the stream's flow-control window
  std::size_t consumed = 0;    // body bytes given back to the window
  // Body bytes kept in `body` and not yet given back to the connection's
  // window: what a connection holds beyond the budget is bounded by it.
  std::size_t connection_held = 0;
  std::size_t limit = kBodyLimit;  // the route's, once known
  // While the request reads its body: its share of the buffered-body budget
  // (owned by the request), and the most the body may come to.
  BodyBudget::Hold* hold = nullptr;
  std::size_t most = 0;
  Clock::time_point last_data = Clock::now();
  std::string body;
  bool body_done = false;
  bool body_too_large = false;
  // Answered before its body ended: the rest is read and discarded.
  bool draining = false;
  std::size_t drained = 0;

  bool closed = false;

  // Response body waiting for nghttp2 to take it.
  std::string out;
  std::size_t out_pos = 0;
  bool out_eof = false;
  bool out_error = false;
  // A body of bytes that outlive the server, framed from where they lie.
  std::string_view out_static;
  std::size_t static_sent = 0;
  bool eof_sent = false;          // nghttp2 has taken the end of the body
  Clock::time_point last_sent{};  // when nghttp2 last took body bytes
  bool stall_armed = false;

  asio::steady_timer wake;  // wakes the request's coroutine when its state changes
  asio::steady_timer stall;  // watches body bytes the client's window holds back
  asio::cancellation_signal cancel;

  void notify() { wake.cancel(); }
  std::size_t queued() const { return out.size() - out_pos; }
  // Body bytes (or the end of the body) that nghttp2 has yet to take.
  bool unsent() const { return queued() > 0 || (out_eof && !eof_sent); }
  void close() {
    closed = true;
    cancel.emit(asio::cancellation_type::terminal);
    stall.cancel();
    notify();
  }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(const Shared& shared, beast::tcp_stream& stream, std::optional<Peer> peer, std::uint16_t local_port,
            ShutdownSignal& shutdown, ConnectionControl& control)
      : shared_(shared),
        stream_(stream),
        peer_(std::move(peer)),
        local_port_(local_port),
        shutdown_(shutdown),
        control_(control),
        writer_wake_(stream.get_executor()),
        session_wake_(stream.get_executor()),
        linger_(stream.get_executor()) {}

  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer& initial) {
    auto self = shared_from_this();
    if (!init()) co_return;
    shutdown_.handler = [this] { goaway(); };
    if (shutdown_.requested) goaway();

    asio::co_spawn(stream_.get_executor(), write_loop(self), asio::detached);
    arm_idle();

    bool fatal = false;
    const auto first = initial.data();
    if (!feed(static_cast<const std::uint8_t*>(first.data()), first.size())) fatal = true;
    initial.consume(initial.size());
    if (!fatal) fatal = !co_await read_loop();
    // Without a protocol error the reader ends when the peer is gone (or the
    // writer closed a finished session): nothing more can reach the client.
    if (!fatal) peer_gone_ = true;
    notify_writer();
    while (!writer_done_) co_await wait_on(session_wake_);
    linger_.cancel();
    abandon_streams();
    while (active_ > 0) co_await wait_on(session_wake_);
    shutdown_.handler = nullptr;
    finished_ = true;  // the socket belongs to the connection again
    control_.expire_never();
  }

 private:
  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Session::on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Session::send_static_data);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Body bytes count against the window only once middleware admitted the request.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(shared_.options.header_limit)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  bool feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
      log::debug_event(kLogTarget, "HTTP/2 session failed", {log::field("error", nghttp2_strerror(static_cast<int>(rv)))});
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      notify_writer();
      return false;
    }
    notify_writer();
    return true;
  }

  // False on a protocol error (the writer then sends GOAWAY and ends).
  asio::awaitable<bool> read_loop() {
    std::array<std::uint8_t, 16384> buf;
    boost::system::error_code ec;
    for (;;) {
      if (writer_done_) co_return true;
      const auto n = co_await stream_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return true;
      if (!feed(buf.data(), n)) co_return false;
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Session> self) {
    try {
      co_await self->write_loop_impl();
    } catch (const std::exception& e) {
      log::debug_event(kLogTarget, "HTTP/2 writer failed", {log::field("error", e.what())});
    }
    self->writer_done_ = true;
    boost::system::error_code ec;
    auto& socket = self->stream_.socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // The reader ends when the client closes too; do not wait for it forever.
    self->linger_.expires_after(kLingerTimeout);
    self->linger_.async_wait([self](boost::system::error_code e) {
      if (e || self->finished_) return;
      boost::system::error_code ignored;
      self->stream_.socket().close(ignored);
    });
    self->session_wake_.cancel();
  }

  asio::awaitable<void> write_loop_impl() {
    boost::system::error_code ec;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      if (peer_gone_) co_return;
      out_.clear();
      out_borrowed_.clear();
      out_borrowed_bytes_ = 0;
      while (out_.size() + out_borrowed_bytes_ < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out_.empty()) {
        // The serialised frames, with borrowed bodies' bytes at their places.
        buffers.clear();
        std::size_t at = 0;
        for (const auto& [offset, bytes] : out_borrowed_) {
          if (offset > at) buffers.push_back(asio::buffer(out_.data() + at, offset - at));
          buffers.push_back(asio::buffer(bytes.data(), bytes.size()));
          at = offset;
        }
        if (at < out_.size()) buffers.push_back(asio::buffer(out_.data() + at, out_.size() - at));
        writing_ = true;
        control_.expire_after(shared_.options.write_timeout);
        co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
        writing_ = false;
        arm_idle();
        if (ec) co_return;
        continue;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      co_await wait_on(writer_wake_);
    }
  }

  void notify_writer() { writer_wake_.cancel(); }

  // With no request open the connection is idle: after the idle time-out it
  // is sent GOAWAY (and closed if the client does not end it). A write in
  // progress keeps its own deadline.
  void arm_idle() {
    if (writing_ || finished_) return;
    const bool idle = active_ == 0;
    control_.set_idle(idle);
    if (!idle) {
      control_.set_unproven(unproven_ == active_);
      control_.expire_never();
      return;
    }
    control_.expire_after(shared_.options.idle_timeout, [this] {
      goaway();
      control_.expire_after(kLingerTimeout);
    });
  }

  void goaway() {
    if (goaway_sent_ || !session_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    notify_writer();
  }

  // The connection is over: every request still running learns that its
  // client is gone.
  void abandon_streams() {
    for (auto& [id, st] : streams_) {
      if (!st->closed) st->close();
    }
  }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // --- requests ---

  static asio::awaitable<void> handle(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
    try {
      co_await self->handle_stream(st);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "HTTP/2 request failed", {log::field("error", e.what())});
    }
    --self->active_;
    self->arm_idle();
    self->session_wake_.cancel();
  }

  asio::awaitable<void> handle_stream(std::shared_ptr<H2Stream> st) {
    if (st->headers_too_large) {
      co_await respond(st, Response::text(431, "Request header fields too large"), false);
      co_return;
    }
    Request req;
    req.http2 = true;
    req.method = st->method;
    split_target(req, st->path);
    // HTTP/2 carries the host in ":authority"; handlers look for "host".
    if (!st->authority.empty() && !st->headers.contains("host")) req.headers.add("host", st->authority);
    for (const auto& [n, v] : st->headers.fields()) req.headers.add(n, v);
    req.peer = peer_;
    req.local_port = local_port_;
    req.parse_room = shared_.parse_room;
    const bool is_head = req.method == "HEAD";

    auto match = shared_.router->match(req.method, req.path);
    req.params = std::move(match.params);
    bool failed = false;
    if (auto refusal = co_await run_middleware(match, req, failed)) {
      co_await respond(st, std::move(*refusal), is_head);
      co_return;
    }
    if (st->closed) co_return;

    if (match.body_limit == 0) {
      // No handler here reads a body (unknown path, missing method): answer
      // without it.
      st->limit = 0;
      Response res = co_await run_handler(match, req, failed);
      co_await respond(st, std::move(res), is_head);
      co_return;
    }
    st->limit = match.body_limit;
    std::optional<std::uint64_t> declared;
    if (auto cl = req.headers.get("content-length")) {
      std::uint64_t v = 0;
      bool digits = !cl->empty();
      for (char c : *cl) {
        if (c < '0' || c > '9' || v > std::numeric_limits<std::uint64_t>::max() / 10 - 1) {
          digits = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) declared = v;
    }
    if (st->body.size() > st->limit || (declared && *declared > st->limit)) st->body_too_large = true;
    if (st->body_too_large) {
      co_await respond(st, Response::text(413, std::string(kBodyTooLarge)), is_head);
      co_return;
    }
    // The body's share of the buffered-body budget: what has arrived, and
    // for a verified caller one window more, as the window is opened; given
    // back when the request ends.
    st->most = declared ? static_cast<std::size_t>(*declared) : st->limit;
    st->verified = match.credentials_checked;
    BodyBudget::Hold hold(*shared_.budget, st->verified, peer_ ? peer_->ip : std::string());
    struct Lend {
      H2Stream& st;
      ~Lend() { st.hold = nullptr; }
    } lend{*st};
    st->hold = &hold;
    // No credentials were checked: the body must come whole soon, and while
    // it comes the stream holds nothing its caller proved a right to.
    struct Unproven {
      H2Session* session = nullptr;
      void end() {
        if (!session) return;
        --session->unproven_;
        session->arm_idle();
        session = nullptr;
      }
      ~Unproven() { end(); }
    } unproven;
    if (!st->verified) {
      st->whole_by = Clock::now() + shared_.options.unverified_body_timeout;
      ++unproven_;
      unproven.session = this;
      arm_idle();
    }
    if (!co_await grow_budget(hold, budget_target(*st), st->whole_by)) {
      if (!st->closed) co_await respond(st, Response::empty(503), is_head);
      co_return;
    }

    // Admitted: let the rest of the body flow.
    st->approved = true;
    reopen(*st);
    const auto stall = shared_.options.body_timeout;
    Clock::time_point short_since{};  // since when the window stays shut for want of room
    // Until the whole body is in, and every byte of it has its share.
    while (!st->body_too_large && !st->closed) {
      if (st->unconsumed > 0) {
        reopen(*st);
        if (st->unconsumed > 0) {
          const auto now = Clock::now();
          if (short_since == Clock::time_point{}) short_since = now;
          if (now - short_since >= stall || now >= st->whole_by) {
            // No room for the rest of the body came in time.
            co_await respond(st, Response::empty(503), is_head);
            co_return;
          }
          co_await wait_on(st->wake, std::min(now + kBudgetPoll, st->whole_by));
          continue;
        }
      }
      if (st->body_done) break;
      short_since = {};
      co_await wait_on(st->wake, std::min(Clock::now() + stall, st->whole_by));
      if (st->body_done || st->closed || st->unconsumed > 0) continue;
      const auto now = Clock::now();
      if (now - st->last_data >= stall || now >= st->whole_by) {
        // The body stopped arriving, or is not whole in time.
        co_await respond(st, Response::empty(408), is_head);
        co_return;
      }
    }
    unproven.end();
    if (st->closed) co_return;
    if (st->body_too_large) {
      co_await respond(st, Response::text(413, std::string(kBodyTooLarge)), is_head);
      co_return;
    }
    req.body = std::move(st->body);
    Response res = co_await run_handler(match, req, failed);
    co_await respond(st, std::move(res), is_head);
  }

  // The share of the budget a stream's body needs before its window is
  // opened further: what it holds (or was given back to the window), and
  // for a verified caller one more window, which is all the client may send
  // next; no more than the body may come to, and no window at all once the
  // body is complete.
  static std::size_t budget_target(const H2Stream& st) {
    const std::size_t arrived = st.consumed + st.unconsumed;
    if (st.body_done || !st.verified) return arrived;
    return std::min(st.most, arrived + static_cast<std::size_t>(kStreamWindow));
  }

  // Gives the bytes held back to the stream's and the connection's windows
  // once the budget has room for them (and, for a verified caller, for what
  // the client may then send).
  void reopen(H2Stream& st) {
    if (!st.approved || !st.hold || st.unconsumed == 0) return;
    if (!st.hold->grow_to(budget_target(st))) return;
    nghttp2_session_consume_stream(session_, st.id, st.unconsumed);
    st.consumed += st.unconsumed;
    st.unconsumed = 0;
    release_connection_window(st);
    notify_writer();
  }

  // The stream's kept bytes are accounted for (or gone): the connection's
  // window takes them back.
  void release_connection_window(H2Stream& st) {
    if (st.connection_held == 0) return;
    nghttp2_session_consume_connection(session_, st.connection_held);
    st.connection_held = 0;
  }

  // Grows a body's share of the buffered-body budget to `n` bytes, waiting
  // for room up to the body time-out (and no later than `whole_by`). False
  // when no room came.
  asio::awaitable<bool> grow_budget(BodyBudget::Hold& hold, std::size_t n, Clock::time_point whole_by) {
    if (hold.grow_to(n)) co_return true;
    const auto give_up = std::min(Clock::now() + shared_.options.body_timeout, whole_by);
    asio::steady_timer wait(stream_.get_executor());
    while (Clock::now() < give_up && !peer_gone_) {
      co_await wait_on(wait, Clock::now() + kBudgetPoll);
      if (hold.grow_to(n)) co_return true;
    }
    co_return false;
  }

  asio::awaitable<void> respond(std::shared_ptr<H2Stream> st, Response res, bool is_head) {
    if (st->closed) co_return;
    const int status = res.status;
    const bool bodiless_status = detail::bodiless_status(status);
    const bool streaming = res.stream != nullptr && !bodiless_status;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool has_date = false;
    for (const auto& [name, value] : res.headers.fields()) {
      if (is_framing_header(name)) continue;
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
      has_date = has_date || lower == "date";
      fields.emplace_back(std::move(lower), value);
    }
    if (!has_date) fields.emplace_back("date", http_date());
    if (!streaming && !bodiless_status) fields.emplace_back("content-length", std::to_string(res.body_view().size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }

    const bool no_data = is_head || bodiless_status || (!streaming && res.body_view().empty());
    if (no_data) {
      nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), nullptr);
      notify_writer();
      co_return;  // a stream that is never read is simply dropped
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &H2Session::read_body;
    st->last_sent = Clock::now();
    if (!streaming && res.static_body) {
      st->out_static = *res.static_body;
      st->out_eof = true;  // all of it is there; nothing more will come
      provider.read_callback = &H2Session::read_static_body;
      if (nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &provider) != 0) co_return;
      notify_writer();
      watch_stall(st);
      co_return;
    }
    if (!streaming) {
      st->out = std::move(res.body);
      st->out_eof = true;
      if (nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &provider) != 0) co_return;
      notify_writer();
      watch_stall(st);
      co_return;
    }

    if (nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &provider) != 0) co_return;
    notify_writer();
    std::shared_ptr<BodyStream> body = std::move(res.stream);
    for (;;) {
      while (!st->closed && st->queued() >= kOutHighWater) co_await wait_on(st->wake);
      // Reset by the client or for a shut window, or the connection is gone:
      // the producer is dropped.
      if (st->closed) co_return;
      Pulled p = co_await pull(*body, st->cancel);
      if (st->closed) co_return;
      if (st->out_pos > 0) {
        st->out.erase(0, st->out_pos);
        st->out_pos = 0;
      }
      st->out += p.data;
      if (p.terminal == StreamItem::Kind::End) st->out_eof = true;
      if (p.terminal == StreamItem::Kind::Error) {
        log::warn(kLogTarget, "response stream ended abnormally", {log::field("error", p.error)});
        st->out_error = true;
      }
      nghttp2_session_resume_data(session_, st->id);
      notify_writer();
      watch_stall(st);
      if (p.terminal) co_return;
    }
  }

  // A client that keeps a stream's flow-control window shut, so that none
  // of its body is taken for the write time limit, gets the stream reset
  // (CANCEL), as an HTTP/1.1 client that stops reading gets its connection
  // closed; the producer is dropped. Armed while the stream has something
  // unsent; a stream whose bytes keep moving is never cut.
  void watch_stall(const std::shared_ptr<H2Stream>& st) {
    if (st->stall_armed || st->closed || !st->unsent()) return;
    st->stall_armed = true;
    st->stall.expires_at(st->last_sent + shared_.options.write_timeout);
    st->stall.async_wait([self = shared_from_this(), st](boost::system::error_code) {
      st->stall_armed = false;
      if (st->closed || !st->unsent()) return;
      if (Clock::now() < st->last_sent + self->shared_.options.write_timeout) {
        self->watch_stall(st);
        return;
      }
      log::debug_event(kLogTarget, "HTTP/2 stream reset: the client stopped reading",
                       {log::field("stream", std::to_string(st->id))});
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      st->close();
      self->notify_writer();
    });
  }

  // --- nghttp2 callbacks ---

  static H2Session& of(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const std::size_t avail = st->queued();
    if (avail > 0) {
      const std::size_t n = std::min(avail, length);
      std::memcpy(buf, st->out.data() + st->out_pos, n);
      st->out_pos += n;
      st->last_sent = Clock::now();
      if (st->queued() == 0) {
        st->out.clear();
        st->out_pos = 0;
        if (st->out_eof) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          st->eof_sent = true;
        }
      }
      st->notify();  // room for more
      return static_cast<ssize_t>(n);
    }
    if (st->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->eof_sent = true;
      st->notify();
      return 0;
    }
    // nghttp2 answers this with RST_STREAM (INTERNAL_ERROR): the abnormal end.
    if (st->out_error) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return NGHTTP2_ERR_DEFERRED;
  }

  // A borrowed body: nghttp2 only learns each frame's length here; the
  // frame is put together by send_static_data without copying the bytes.
  static ssize_t read_static_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    const std::size_t n = std::min(st->out_static.size() - st->static_sent, length);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n > 0) st->last_sent = Clock::now();
    if (st->static_sent + n == st->out_static.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->eof_sent = true;
    }
    return static_cast<ssize_t>(n);
  }

  // Adds one DATA frame of a borrowed body to the writer's batch: its header
  // (and padding) as bytes, its payload as a view of the bytes where they lie.
  static int send_static_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                              std::size_t length, nghttp2_data_source* source, void* ud) {
    auto& self = of(ud);
    auto* st = static_cast<H2Stream*>(source->ptr);
    self.out_.append(reinterpret_cast<const char*>(framehd), 9);
    if (frame->data.padlen > 0) self.out_.push_back(static_cast<char>(frame->data.padlen - 1));
    self.out_borrowed_.emplace_back(self.out_.size(), st->out_static.substr(st->static_sent, length));
    self.out_borrowed_bytes_ += length;
    st->static_sent += length;
    if (frame->data.padlen > 1) self.out_.append(frame->data.padlen - 1, '\0');
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(ud);
    auto st = std::make_shared<H2Stream>(self.stream_.get_executor());
    st->id = frame->hd.stream_id;
    self.streams_[st->id] = std::move(st);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto& self = of(ud);
    auto st = self.find(frame->hd.stream_id);
    if (!st || st->started) return 0;  // trailers are not used
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self.shared_.options.header_limit) {
      st->headers_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = std::move(v);
    } else if (n == ":path") {
      st->path = std::move(v);
    } else if (n == ":scheme") {
      st->scheme = std::move(v);
    } else if (n == ":authority") {
      st->authority = std::move(v);
    } else if (!n.starts_with(':')) {
      st->headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto& self = of(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self.find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->body_done = true;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->started) {
      st->started = true;
      ++self.active_;
      self.arm_idle();
      asio::co_spawn(self.stream_.get_executor(), handle(self.shared_from_this(), st), asio::detached);
    }
    st->notify();
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* ud) {
    auto& self = of(ud);
    auto st = self.find(stream_id);
    if (!st) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    // Bytes kept for a body hold the connection's window until the budget
    // has room for them: before middleware has admitted its request, or
    // while the budget is short, a connection keeps at most one connection
    // window of body bytes that the budget does not count. Bytes thrown
    // away give it back at once.
    if (st->draining) {
      nghttp2_session_consume(session, stream_id, len);
      st->drained += len;
      if (st->drained > kBodyLimit && st->drained - len <= kBodyLimit) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    st->last_data = Clock::now();
    if (st->body_too_large || st->body.size() + len > st->limit) {
      // Nothing past the limit is kept, and the window stays shut until the
      // 413 has gone out.
      if (!st->body_too_large) {
        st->body_too_large = true;
        std::string().swap(st->body);
        self.release_connection_window(*st);
        st->notify();
      }
      nghttp2_session_consume_connection(session, len);
      st->unconsumed += len;
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    // Held back from the windows until the budget has room for more.
    st->unconsumed += len;
    st->connection_held += len;
    self.reopen(*st);
    if (st->unconsumed > 0) st->notify();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto st = of(ud).find(frame->hd.stream_id);
    // Answered before the request body ended (a refusal, a 413). RST_STREAM
    // with NO_ERROR would be the short way, but some clients (curl 7.x) then
    // drop the answer they already have; so the rest of the body is read and
    // discarded, up to the body limit, and only a longer one is reset.
    if (st && !st->body_done && !st->draining) {
      st->draining = true;
      std::string().swap(st->body);
      if (st->unconsumed > 0) {
        nghttp2_session_consume_stream(session, st->id, st->unconsumed);
        st->unconsumed = 0;
      }
      of(ud).release_connection_window(*st);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
    auto& self = of(ud);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    auto st = std::move(it->second);
    self.streams_.erase(it);
    // What the stream kept no longer counts against the connection.
    self.release_connection_window(*st);
    if (!st->closed) st->close();
    return 0;
  }

  const Shared& shared_;
  beast::tcp_stream& stream_;
  std::optional<Peer> peer_;
  std::uint16_t local_port_ = 0;
  ShutdownSignal& shutdown_;
  ConnectionControl& control_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // The writer's next batch: frames as nghttp2 serialised them, and borrowed
  // body bytes to be sent at the given offsets of `out_`.
  std::string out_;
  std::vector<std::pair<std::size_t, std::string_view>> out_borrowed_;
  std::size_t out_borrowed_bytes_ = 0;
  asio::steady_timer writer_wake_;
  asio::steady_timer session_wake_;
  asio::steady_timer linger_;
  std::size_t active_ = 0;  // request coroutines still running
  // Of those, requests that no credentials were checked for, reading their bodies.
  std::size_t unproven_ = 0;
  bool writer_done_ = false;
  bool peer_gone_ = false;
  bool goaway_sent_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

} // namespace

asio::awaitable<void> serve_h2(const Shared& shared, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               std::optional<Peer> peer, std::uint16_t local_port, ShutdownSignal& shutdown,
                               ConnectionControl& control) {
  auto session = std::make_shared<H2Session>(shared, stream, std::move(peer), local_port, shutdown, control);
  co_await session->run(buffer);
}

} // namespace orvane_standalone::http::detail
