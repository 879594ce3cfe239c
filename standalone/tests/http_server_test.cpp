// The real server on 127.0.0.1, port 0, driven by the shared curl client
// (HTTP/1.1 and HTTP/2 by prior knowledge) and by raw sockets and nghttp2
// where a test needs exact control over the bytes. Waits are on events; time limits only keep a broken
// build from hanging the suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/json.hpp"
#include "core/src/runtime.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/http/router.hpp"
#include "standalone/src/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace orvane_standalone::http;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// How many times the "/wait" handler has started, so a test can send while
// one is waiting.
std::atomic<int> wait_handlers_started{0};

// ---------------------------------------------------------------- clients

// curl (the shared test client) where it can send what a test needs; raw
// sockets and nghttp2 where a test needs exact control over the bytes.

using orvane_test::http;
using orvane_test::HttpOptions;
using orvane_test::HttpResult;

// A raw client socket with a safety receive time-out; `from` is the
// loopback address it connects from (another peer than 127.0.0.1).
class Raw {
 public:
  explicit Raw(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    error_ = connected_ ? 0 : errno;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int error() const { return error_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends no more: the server sees the end of the stream after what was sent.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // One response: head plus a Content-Length body, or a chunked body up to its
  // last chunk. Empty when the connection ended first.
  std::string response() {
    for (;;) {
      const auto head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = buf_.substr(0, head_end + 4);
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t total = head.size();
        bool complete = false;
        if (const auto cl = lower.find("content-length: "); cl != std::string::npos) {
          total += std::stoul(lower.substr(cl + 16));
          complete = buf_.size() >= total;
        } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
          const auto last = buf_.find("\r\n0\r\n\r\n", head_end);
          if (last != std::string::npos) {
            total = last + 7;
            complete = true;
          }
        } else {
          complete = true;
        }
        if (complete) {
          std::string out = buf_.substr(0, total);
          buf_.erase(0, total);
          return out;
        }
      }
      if (!fill()) return {};
    }
  }

  // Reads until the server closes; true when it did (and not a time-out).
  bool closed_by_server() {
    for (;;) {
      char tmp[4096];
      const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Reads until `text` has arrived.
  bool read_until(std::string_view text) {
    while (buf_.find(text) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }

  // Whatever arrives next (buffered bytes first); empty at the end.
  std::string read_some() {
    if (buf_.empty() && !fill()) return {};
    return std::exchange(buf_, {});
  }

  bool read_at_least(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  const std::string& received() const { return buf_; }

 private:
  bool fill() {
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  std::string buf_;
};

// Sends the head of a POST that declares `length` bytes and expects the
// server's "100 Continue": it has read the head and taken the body's share
// of the budget. To /echo, which checks no credentials, or with `checked`
// to /guarded with the header its middleware asks for.
::testing::AssertionResult continue_answered(Raw& c, std::size_t length, bool checked = false) {
  c.send(std::string(checked ? "POST /guarded HTTP/1.1\r\nX-Allow: 1\r\n" : "POST /echo HTTP/1.1\r\n") +
         "Host: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
  if (!c.read_until("\r\n\r\n")) return ::testing::AssertionFailure() << "no answer to the head";
  const std::string got = c.read_some();
  if (got != "HTTP/1.1 100 Continue\r\n\r\n") return ::testing::AssertionFailure() << "answered " << got;
  return ::testing::AssertionSuccess();
}

// A small blocking HTTP/2 client on nghttp2, for what curl 7.88 cannot do
// (it fails to open a second stream on a prior-knowledge connection).
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;
  };

  // With `window`, each stream's receive window starts at that size and
  // grows only through consume().
  explicit H2Client(std::uint16_t port, std::optional<std::int32_t> window = std::nullopt,
                    const char* from = nullptr)
      : raw_(port, from) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<H2Client*>(ud)->streams_[frame->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* ud) {
          static_cast<H2Client*>(ud)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* ud) {
          auto& st = static_cast<H2Client*>(ud)->streams_[id];
          st.closed = true;
          st.error = error;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* ud) {
      if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++static_cast<H2Client*>(ud)->pings_;
      return 0;
    });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (window) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (window) {
      const nghttp2_settings_entry e{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(*window)};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &e, 1);
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }

  // Opens the windows by `n` bytes of stream `id` that the test has read.
  void consume(std::int32_t id, std::size_t n) { nghttp2_session_consume(session_, id, n); }
  ~H2Client() { nghttp2_session_del(session_); }

  bool connected() const { return raw_.connected(); }

  std::int32_t get(const std::string& path) { return submit("GET", path, {}, nullptr); }

  // A POST whose body declares `length` bytes and goes out as send() gives
  // it, within the server's flow-control windows.
  std::int32_t post(const std::string& path, std::size_t length, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), {"content-length", std::to_string(length)});
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t size,
                                std::uint32_t* flags, nghttp2_data_source*, void* ud) -> ssize_t {
      auto& out = static_cast<H2Client*>(ud)->outgoing_[id];
      const std::size_t n = std::min(size, out.bytes.size());
      std::memcpy(buf, out.bytes.data(), n);
      out.bytes.erase(0, n);
      if (out.bytes.empty() && out.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (n == 0 && !out.end) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    return submit("POST", path, std::move(headers), &provider);
  }
  // More of stream `id`'s body; with `end`, the last of it.
  void send(std::int32_t id, std::string bytes, bool end = false) {
    auto& out = outgoing_[id];
    out.bytes += bytes;
    out.end = end;
    nghttp2_session_resume_data(session_, id);
  }
  // Sends a PING; its answer shows the server has taken in every frame sent before it.
  // Sends a PING and reads until its answer: the server has then taken in
  // every frame sent before it. False when the connection ends first.
  bool sync() {
    const int before = pings_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return pump_until([&] { return pings_ > before; });
  }

  Stream& stream(std::int32_t id) { return streams_[id]; }

 private:
  // `headers`: names and values in turn.
  std::int32_t submit(std::string method, std::string path, std::vector<std::string> headers,
                      const nghttp2_data_provider* provider) {
    std::string scheme = "http", authority = "127.0.0.1";
    auto nv = [](std::string& n, std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                        n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::string names[] = {":method", ":scheme", ":authority", ":path"};
    std::vector<nghttp2_nv> nva{nv(names[0], method), nv(names[1], scheme), nv(names[2], authority),
                                nv(names[3], path)};
    for (std::size_t i = 0; i + 1 < headers.size(); i += 2) nva.push_back(nv(headers[i], headers[i + 1]));
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), provider, nullptr);
  }

 public:

  // Sends what is pending and reads until `done` holds; false when the
  // connection ends first.
  bool pump_until(const std::function<bool()>& done) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        raw_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      }
      if (done()) return true;
      const std::string bytes = raw_.read_some();
      if (bytes.empty()) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) < 0) {
        return false;
      }
    }
  }

 private:
  struct Outgoing {
    std::string bytes;
    bool end = false;
  };
  Raw raw_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, Outgoing> outgoing_;
  int pings_ = 0;
};

// ---------------------------------------------------------------- streams

// The test's end of a streamed response body: the test pushes items from its
// own thread; the server pulls them as a BodyStream.
struct Pipe {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamItem)>;
  explicit Pipe(asio::io_context& io) : channel(io, 64) {}

  void push(StreamItem item) { ASSERT_TRUE(channel.try_send(boost::system::error_code{}, std::move(item))); }

  void dropped() {
    std::lock_guard lock(mu);
    ++drops;
    cv.notify_all();
  }
  bool wait_dropped() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return drops > 0; });
  }

  Channel channel;
  std::mutex mu;
  std::condition_variable cv;
  int drops = 0;
};

class Feed : public BodyStream {
 public:
  explicit Feed(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~Feed() override { pipe_->dropped(); }

  asio::awaitable<StreamItem> next() override {
    co_return co_await pipe_->channel.async_receive(asio::use_awaitable);
  }
  std::optional<StreamItem> try_next() override {
    std::optional<StreamItem> out;
    pipe_->channel.try_receive([&](boost::system::error_code ec, StreamItem item) {
      if (!ec) out = std::move(item);
    });
    return out;
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

// Counts what the server's handlers have done, for a test to wait on.
struct Count {
  void add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool reaches(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

// Waits for a condition that no event announces, looking again every few
// milliseconds; false when it does not come within 30 s.
bool eventually(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// ---------------------------------------------------------------- fixture

// Bytes of static storage (they outlive every server) for borrowed bodies:
// 300 KiB of every byte value, so a misplaced or repeated frame shows.
std::string_view static_bytes() {
  static const std::string bytes = [] {
    std::string b(300 * 1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return b;
  }();
  return bytes;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipe_ = std::make_shared<Pipe>(io_);
    Router r;
    r.route("GET", "/health", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
    r.route("GET", "/items/special",
            [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "special"); });
    r.route("GET", "/items/:id", [](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(200, "item " + req.params["id"]);
    });
    r.route("POST", "/echo", [](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(200, "size=" + std::to_string(req.body.size()));
    });
    r.route("POST", "/fields", [](Request& req) -> asio::awaitable<Response> {
      std::string out = req.method + " " + req.target + "\n";
      for (const auto& [name, value] : req.headers.fields()) out += name + ": " + value + "\n";
      co_return Response::text(200, out + "body=" + req.body);
    });
    r.route("POST", "/small", [](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(200, "size=" + std::to_string(req.body.size()));
    });
    r.limit_body("POST", "/small", 16);
    r.route("GET", "/peer", [](Request& req) -> asio::awaitable<Response> {
      const std::string who = req.peer ? req.peer->ip + ":" + std::to_string(req.peer->port) : "none";
      co_return Response::text(200, who + (req.http2 ? " h2" : " h1"));
    });
    r.route("GET", "/boom", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("handler exploded");
      co_return Response::empty(200);
    });
    auto guard = [](Request& req) -> asio::awaitable<std::optional<Response>> {
      if (!req.headers.contains("x-allow")) co_return Response::text(401, "denied");
      co_return std::nullopt;
    };
    r.route("POST", "/guarded", [this](Request& req) -> asio::awaitable<Response> {
      ++guarded_calls_;
      co_return Response::text(200, "in " + std::to_string(req.body.size()));
    }, {guard});
    r.checks_credentials("POST", "/guarded");
    r.route("GET", "/guarded", [this](Request&) -> asio::awaitable<Response> {
      ++guarded_calls_;
      co_return Response::text(200, "in");
    }, {guard});
    r.route("GET", "/stream", [this](Request&) -> asio::awaitable<Response> {
      Response res;
      res.headers.set("content-type", "text/event-stream");
      res.stream = std::make_shared<Feed>(pipe_);
      co_return res;
    });
    r.route("GET", "/wait", [](Request&) -> asio::awaitable<Response> {
      wait_handlers_started.fetch_add(1);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
      co_await timer.async_wait(asio::use_awaitable);
      co_return Response::text(200, "waited");
    });
    r.route("GET", "/static/:size", [](Request& req) -> asio::awaitable<Response> {
      auto res = Response::borrowed(200, static_bytes().substr(0, std::stoul(req.params["size"])));
      res.headers.set("content-type", "application/octet-stream");
      co_return res;
    });
    // A JSON body parsed; with "x-hold", its document is kept until the
    // test lets it go. Answers the share of the parse room it held.
    r.route("POST", "/parsed", [this](Request& req) -> asio::awaitable<Response> {
      auto body = co_await json_body(req);
      if (!body) co_return std::move(body.error());
      if (req.headers.contains("x-hold")) {
        parsed_held_.add();
        boost::system::error_code ec;
        co_await release_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return Response::text(200, std::to_string(body->hold.bytes()));
    });
    r.route("GET", "/parsed/used", [](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(200, std::to_string(req.parse_room.budget->used()));
    });
    r.fallback([](Request& req) -> asio::awaitable<Response> {
      co_return Response::text(404, "fallback " + req.method + " " + req.path);
    });

    server_ = std::make_unique<Server>(runtime_.contexts(), std::make_shared<const Router>(std::move(r)), options_);
    auto bound = server_->bind("127.0.0.1:0");
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    port_ = server_->local_port();
    ASSERT_NE(port_, 0);
    server_->start();
    runtime_.start();
  }

  void TearDown() override {
    release_->close();  // a held document of a failed test goes
    if (server_) server_->shutdown_and_wait();
    runtime_.stop();
  }

  void shutdown_with_stream_in_flight(bool h2);

  // Lets one held document of "/parsed" go.
  void release_parsed() { ASSERT_TRUE(release_->try_send(boost::system::error_code{})); }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  orvane_core::Runtime runtime_{2};
  boost::asio::io_context& io_ = runtime_.io();
  ServerOptions options_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Pipe> pipe_;
  std::atomic<int> guarded_calls_{0};
  using Release = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Release> release_ = std::make_shared<Release>(io_, 16);
  Count parsed_held_;
};

// ---------------------------------------------------------------- routing

TEST_F(HttpServerTest, RouteSemanticsOverBothProtocols) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
    const char* allow;  // "<none>" when absent
  };
  const Case cases[] = {
      {"GET", "/health", 200, "ok", "<none>"},
      {"POST", "/health", 405, "", "GET,HEAD"},
      {"HEAD", "/health", 200, "", "<none>"},
      {"GET", "/health/", 404, "fallback GET /health/", "<none>"},
      {"GET", "/v1", 404, "fallback GET /v1", "<none>"},
      {"POST", "/v1/x", 404, "fallback POST /v1/x", "<none>"},
      {"GET", "/items/special", 200, "special", "<none>"},
      {"GET", "/items/abc", 200, "item abc", "<none>"},
      {"GET", "/items/a%2Fb%20c?q=1", 200, "item a/b c", "<none>"},
      {"GET", "/items/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`", "<none>"},
      {"DELETE", "/items/abc", 405, "", "GET,HEAD"},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(h2 ? "h2 " : "h1 ") + c.method + " " + c.path);
      const HttpResult r = http(url(c.path), {.method = c.method, .http2_prior_knowledge = h2});
      ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
      EXPECT_EQ(r.http_version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("allow").value_or("<none>"), c.allow);
      if (std::string_view(c.method) == "HEAD") {
        // The GET handler's headers, without its body.
        EXPECT_EQ(r.header("content-length"), "2");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST_F(HttpServerTest, HeadSendsNoBodyOnTheWire) {
  // curl's NOBODY would hide a body; a raw socket shows the next response
  // starts right after the head.
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\nok"));
  const std::string& all = c.received();
  const auto first_end = all.find("\r\n\r\n");
  EXPECT_TRUE(all.compare(first_end + 4, 8, "HTTP/1.1") == 0) << all;
  EXPECT_NE(all.find("Content-Length: 2"), std::string::npos);
}

// ---------------------------------------------------------------- bodies

TEST_F(HttpServerTest, BorrowedBodiesArriveByteForByteOverBothProtocols) {
  // Sizes around HTTP/2's 16 KiB frames and the writer's 64 KiB batches.
  for (bool h2 : {false, true}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{16385},
                             std::size_t{65536 + 7}, static_bytes().size()}) {
      SCOPED_TRACE(std::string(h2 ? "h2 " : "h1 ") + std::to_string(size));
      const std::string path = "/static/" + std::to_string(size);
      const HttpResult r = http(url(path), {.http2_prior_knowledge = h2});
      ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-length"), std::to_string(size));
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
      EXPECT_TRUE(r.body == static_bytes().substr(0, size));
      const HttpResult head = http(url(path), {.method = "HEAD", .http2_prior_knowledge = h2});
      ASSERT_EQ(head.curl_code, CURLE_OK) << head.error;
      EXPECT_EQ(head.header("content-length"), std::to_string(size));
      EXPECT_EQ(head.body, "");
    }
  }
  // HTTP/1.1 on the wire: a HEAD then a GET on one connection, the GET's
  // body right after its head and nothing after the HEAD's.
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  c.send("HEAD /static/5000 HTTP/1.1\r\nHost: x\r\n\r\nGET /static/5000 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("\r\n\r\nHTTP/1.1"));
  const std::string& all = c.received();
  const auto first_end = all.find("\r\n\r\n") + 4;
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all;
  EXPECT_NE(all.substr(0, first_end).find("Content-Length: 5000"), std::string::npos);
  std::size_t second_end;
  while ((second_end = all.find("\r\n\r\n", first_end)) == std::string::npos) {
    ASSERT_TRUE(c.read_at_least(all.size() + 1));
  }
  second_end += 4;
  ASSERT_TRUE(c.read_at_least(second_end + 5000));
  EXPECT_EQ(all.size(), second_end + 5000);
  EXPECT_TRUE(all.substr(second_end) == static_bytes().substr(0, 5000));
}

TEST_F(HttpServerTest, Http2BorrowedBodiesInterleaveWithOwnedOnes) {
  // Several large borrowed bodies and small owned ones on one connection:
  // their frames share the writer's batches, each at its own place.
  H2Client c(port_);
  ASSERT_TRUE(c.connected());
  std::vector<std::pair<std::int32_t, std::size_t>> big;
  std::vector<std::int32_t> small;
  for (std::size_t size : {static_bytes().size(), std::size_t{100000}, std::size_t{40000}}) {
    big.emplace_back(c.get("/static/" + std::to_string(size)), size);
    small.push_back(c.get("/items/" + std::to_string(size)));
  }
  ASSERT_TRUE(c.pump_until([&] {
    for (const auto& [id, size] : big) {
      if (!c.stream(id).closed) return false;
    }
    for (auto id : small) {
      if (!c.stream(id).closed) return false;
    }
    return true;
  }));
  for (const auto& [id, size] : big) {
    EXPECT_EQ(c.stream(id).status, 200);
    EXPECT_EQ(c.stream(id).error, 0u);
    EXPECT_EQ(c.stream(id).body.size(), size);
    EXPECT_TRUE(c.stream(id).body == static_bytes().substr(0, size)) << size;
  }
  for (auto id : small) EXPECT_TRUE(c.stream(id).body.starts_with("item "));
}

TEST_F(HttpServerTest, BodyLimitExactlyPassesOneMoreIsRefused) {
  const std::string text = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::size_t size;
    bool chunked;
    bool h2;
    bool expect;  // the client waits for "100 Continue" before the body
    long status;
  };
  const Case cases[] = {
      {kBodyLimit, false, false, false, 200}, {kBodyLimit + 1, false, false, false, 413},
      {kBodyLimit, true, false, false, 200},  {kBodyLimit + 1, true, false, false, 413},
      {kBodyLimit, false, false, true, 200},  {kBodyLimit + 1, false, false, true, 413},
      {kBodyLimit, true, false, true, 200},   {kBodyLimit + 1, true, false, true, 413},
      {kBodyLimit, false, true, false, 200},  {kBodyLimit + 1, false, true, false, 413},
      {kBodyLimit + 1, true, true, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " length") + (c.h2 ? " h2" : " h1") +
                 (c.expect ? " expect" : ""));
    HttpOptions o{.method = "POST", .body = std::string(c.size, 'x'), .chunked_upload = c.chunked, .http2_prior_knowledge = c.h2};
    if (c.expect) o.headers.push_back("Expect: 100-continue");
    const HttpResult r = http(url("/echo"), o);
    ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "size=" + std::to_string(kBodyLimit));
    } else {
      EXPECT_EQ(r.body, text);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HttpServerTest, DeclaredLengthAboveLimitIsRefusedBeforeTheBody) {
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10485761\r\n\r\n");
  const std::string res = c.response();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 413 ")) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << res;
  EXPECT_TRUE(c.closed_by_server());
}

// ---------------------------------------------------------------- middleware

TEST_F(HttpServerTest, MiddlewareRefusesBeforeTheBodyIsRead) {
  {
    // The body is announced but never sent: the refusal still arrives.
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    c.send("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    const std::string res = c.response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 401 ")) << res;
    EXPECT_TRUE(res.ends_with("denied")) << res;
    EXPECT_TRUE(c.closed_by_server());  // the unread body makes the connection unusable
  }
  {
    // Without a body the connection stays usable; the middleware also guards
    // the path's 405 answer.
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    c.send("PUT /guarded HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 401 "));
    c.send("PUT /guarded HTTP/1.1\r\nHost: x\r\nX-Allow: 1\r\n\r\n");
    const std::string res = c.response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 405 ")) << res;
    EXPECT_NE(res.find("allow: POST,GET,HEAD\r\n"), std::string::npos) << res;
  }
  EXPECT_EQ(guarded_calls_, 0);

  // HTTP/2: refused without the handler; admitted with the body.
  const HttpResult refused =
      http(url("/guarded"), {.method = "POST", .body = std::string(100000, 'b'), .http2_prior_knowledge = true});
  ASSERT_EQ(refused.curl_code, CURLE_OK) << refused.error;
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(guarded_calls_, 0);
  for (bool h2 : {false, true}) {
    const HttpResult ok = http(url("/guarded"), {.method = "POST",
                                                 .headers = {"X-Allow: yes"},
                                                 .body = std::string(100000, 'b'),
                                                 .http2_prior_knowledge = h2});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "in 100000");
  }
  EXPECT_EQ(guarded_calls_, 2);
}

TEST_F(HttpServerTest, ConcurrentClientsOnBothProtocols) {
  // Several client threads against the server's several worker threads.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string body(static_cast<std::size_t>(t * 1000 + i), 'c');
        const HttpResult r =
            http(url("/echo"), {.method = "POST", .body = body, .http2_prior_knowledge = (t + i) % 2 == 0});
        if (r.curl_code == CURLE_OK && r.status == 200 && r.body == "size=" + std::to_string(body.size())) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good, 160);
}

TEST_F(HttpServerTest, ConnectionCountsFollowAcceptsAndCloses) {
  const auto counts = server_->connection_counts();
  // Closing runs on the server's threads after the client has gone.
  const auto open_settles_at = [&](std::size_t n) {
    for (int i = 0; i < 6000 && counts->open.load() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counts->open.load();
  };
  EXPECT_EQ(counts->accepted.load(), 0u);
  for (bool h2 : {false, true, false}) {
    ASSERT_EQ(http(url("/peer"), {.http2_prior_knowledge = h2}).status, 200);
  }
  EXPECT_EQ(counts->accepted.load(), 3u);
  EXPECT_EQ(open_settles_at(0), 0u);
  {
    // Requests on a kept-alive connection add nothing; it counts as open.
    Raw c(port_);
    c.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\nGET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.response().find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(c.response().find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(counts->accepted.load(), 4u);
    EXPECT_EQ(counts->open.load(), 1u);
  }
  EXPECT_EQ(open_settles_at(0), 0u);  // closed by the client
}

// ---------------------------------------------------------------- peers, errors, keep-alive

TEST_F(HttpServerTest, PeerAddressReachesTheHandler) {
  for (bool h2 : {false, true}) {
    const HttpResult r = http(url("/peer"), {.http2_prior_knowledge = h2});
    ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, r.local_ip + ":" + std::to_string(r.local_port) + (h2 ? " h2" : " h1"));
    EXPECT_EQ(r.local_ip, "127.0.0.1");
  }
}

TEST_F(HttpServerTest, ThrowingHandlerGives500AndClosesTheConnection) {
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string res = c.response();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 500 ")) << res;
  EXPECT_NE(res.find("Content-Length: 0\r\n"), std::string::npos) << res;
  EXPECT_TRUE(c.closed_by_server());

  const HttpResult r = http(url("/boom"), {.http2_prior_knowledge = true});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpServerTest, KeepAliveFollowsHttp11Rules) {
  {
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    // Pipelined requests are answered in order on one connection.
    c.send("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(c.response().ends_with("item 1"));
    EXPECT_TRUE(c.response().ends_with("size=3"));
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string res = c.response();
    EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    c.send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.0 200 "));
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(c.response().ends_with("ok"));
    c.send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.response().ends_with("ok"));
  }
  {
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    c.send("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(c.closed_by_server());
  }  {
    // A head past the header limit (64 KiB by default).
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 431 "));
    EXPECT_TRUE(c.closed_by_server());
  }
}

// After a read that emptied the socket the server waits for readiness
// instead of trying the socket first; bytes that come while no read is
// waiting (the server busy with the request before) must still be read.
TEST_F(HttpServerTest, BytesSentWhileTheServerIsBusyAreRead) {
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  const int started = wait_handlers_started.load();
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler is waiting now.
  for (int i = 0; i < 6000 && wait_handlers_started.load() == started; ++i) std::this_thread::sleep_for(10ms);
  c.send("GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.response().ends_with("waited"));
  EXPECT_TRUE(c.response().ends_with("item 2"));

  // A head and its body in pieces, each after the last was read.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\n");
  for (const char* piece : {"Content-Length: 6\r\n\r\n", "abc", "def"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.send(piece);
  }
  EXPECT_TRUE(c.response().ends_with("size=6"));

  // A request and the end of the stream together: answered, then closed as
  // the end is seen (the client's 20 s receive time-out comes long before
  // the server's idle time of 60 s).
  Raw d(port_);
  ASSERT_TRUE(d.connected());
  d.send("GET /items/3 HTTP/1.1\r\nHost: x\r\n\r\n");
  d.finish_sending();
  EXPECT_TRUE(d.response().ends_with("item 3"));
  EXPECT_TRUE(d.closed_by_server());
}

// ---------------------------------------------------------------- streams

TEST_F(HttpServerTest, StreamedChunkReachesClientBeforeProducerFinishes) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h1");
    pipe_ = std::make_shared<Pipe>(io_);
    pipe_->push(StreamItem::chunk("data: one\n\n"));
    auto pipe = pipe_;
    bool pushed_rest = false;
    // The rest is produced only once the first chunk has reached the client:
    // a server that held chunks back would never finish.
    const HttpResult r = http(url("/stream"), {.http2_prior_knowledge = h2, .on_data = [&](std::string_view) {
      if (!pushed_rest) {
        pushed_rest = true;
        pipe->push(StreamItem::chunk("data: two\n\n"));
        pipe->push(StreamItem::chunk("data: three\n\n"));
        pipe->push(StreamItem::end());
      }
      return true;
    }});
    ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("content-length"), std::nullopt);
    if (!h2) {
      EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    }
    EXPECT_TRUE(pipe->wait_dropped());
  }
}

TEST_F(HttpServerTest, StreamAlreadyCompleteGoesOutWithItsLength) {
  // Everything, the end included, is there when the handler answers: one
  // fixed-length response, and the connection carries on.
  pipe_->push(StreamItem::chunk("data: a\n\n"));
  pipe_->push(StreamItem::chunk("data: b\n\n"));
  pipe_->push(StreamItem::end());
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string res = c.response();
  EXPECT_NE(res.find("Content-Length: 18\r\n"), std::string::npos) << res;
  EXPECT_EQ(res.find("Transfer-Encoding"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\ndata: a\n\ndata: b\n\n")) << res;
  EXPECT_TRUE(pipe_->wait_dropped());
  c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.response().ends_with("ok"));

  // Part of it ready, the rest later: chunked as before, the ready part first.
  pipe_ = std::make_shared<Pipe>(io_);
  pipe_->push(StreamItem::chunk("data: c\n\n"));
  auto pipe = pipe_;
  bool pushed = false;
  const HttpResult r = http(url("/stream"), {.on_data = [&](std::string_view) {
    if (!pushed) {
      pushed = true;
      pipe->push(StreamItem::chunk("data: d\n\n"));
      pipe->push(StreamItem::end());
    }
    return true;
  }});
  ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "data: c\n\ndata: d\n\n");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
}

TEST_F(HttpServerTest, ErrorItemEndsTheResponseAbnormally) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h1");
    pipe_ = std::make_shared<Pipe>(io_);
    auto pipe = pipe_;
    pipe->push(StreamItem::chunk("partial"));
    bool failed = false;
    // The failure comes once the client holds the first chunk, so the
    // client's view of the abnormal end does not depend on how it buffers.
    const HttpResult r = http(url("/stream"), {.http2_prior_knowledge = h2, .on_data = [&](std::string_view) {
      if (!failed) {
        failed = true;
        pipe->push(StreamItem::failure("upstream broke"));
      }
      return true;
    }});
    EXPECT_EQ(r.curl_code, h2 ? CURLE_HTTP2_STREAM : CURLE_PARTIAL_FILE) << r.error;
    EXPECT_EQ(r.head_status, 200);
    EXPECT_EQ(r.body, "partial");
    EXPECT_TRUE(pipe->wait_dropped());
  }
  // The server itself is fine afterwards.
  EXPECT_EQ(http(url("/health")).body, "ok");
  EXPECT_EQ(http(url("/health"), {.http2_prior_knowledge = true}).body, "ok");
}

TEST_F(HttpServerTest, Http2StreamsOnOneConnectionDoNotWaitForEachOther) {
  // A stream held open by its producer and a plain request multiplexed on
  // one connection: the plain one completes while the stream still waits.
  H2Client c(port_);
  ASSERT_TRUE(c.connected());
  pipe_->push(StreamItem::chunk("held "));
  const auto slow = c.get("/stream");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(slow).body == "held "; }));
  const auto quick = c.get("/items/q");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(quick).closed; }));
  EXPECT_EQ(c.stream(quick).status, 200);
  EXPECT_EQ(c.stream(quick).body, "item q");
  EXPECT_FALSE(c.stream(slow).closed);

  pipe_->push(StreamItem::chunk("released"));
  pipe_->push(StreamItem::end());
  ASSERT_TRUE(c.pump_until([&] { return c.stream(slow).closed; }));
  EXPECT_EQ(c.stream(slow).error, 0u);
  EXPECT_EQ(c.stream(slow).body, "held released");
}

TEST_F(HttpServerTest, HeadOnStreamRouteDropsTheStreamUnread) {
  for (bool h2 : {false, true}) {
    pipe_ = std::make_shared<Pipe>(io_);
    const HttpResult r = http(url("/stream"), {.method = "HEAD", .http2_prior_knowledge = h2});
    ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(pipe_->wait_dropped());
  }
}

TEST_F(HttpServerTest, ClientHangingUpDropsTheStream) {
  {
    // HTTP/1.1: the producer is waiting when the client leaves; nothing is
    // written after that, yet the stream is dropped.
    auto pipe = pipe_;
    pipe->push(StreamItem::chunk("first"));
    {
      Raw c(port_);
      ASSERT_TRUE(c.connected());
      c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.read_until("first\r\n"));
    }
    EXPECT_TRUE(pipe->wait_dropped());
  }
  {
    // HTTP/2: the client resets the stream.
    pipe_ = std::make_shared<Pipe>(io_);
    auto pipe = pipe_;
    pipe->push(StreamItem::chunk("first"));
    const HttpResult r =
        http(url("/stream"), {.http2_prior_knowledge = true, .on_data = [](std::string_view) { return false; }});
    EXPECT_EQ(r.curl_code, CURLE_WRITE_ERROR);
    EXPECT_TRUE(pipe->wait_dropped());
  }
}

// ---------------------------------------------------------------- shutdown

// The error of a connection attempt to the port: ECONNREFUSED once no one
// listens there, 0 while someone does.
int connect_error(std::uint16_t port) {
  Raw c(port);
  return c.connected() ? 0 : c.error();
}

// Connects until the listener is gone; bounded so a broken build fails.
// Returns the last attempt's error.
int wait_refused(std::uint16_t port) {
  int error = 0;
  for (int i = 0; i < 2000; ++i) {
    if ((error = connect_error(port)) == ECONNREFUSED) break;
    std::this_thread::sleep_for(5ms);
  }
  return error;
}

// A stream is in flight and another connection sits idle when shutdown starts.
void HttpServerTest::shutdown_with_stream_in_flight(bool h2) {
  {
    // An idle keep-alive connection, between requests.
    Raw idle(port_);
    ASSERT_TRUE(idle.connected());
    idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.response().ends_with("ok"));

    auto pipe = pipe_;
    pipe->push(StreamItem::chunk("before "));
    std::promise<void> first_seen;
    bool seen = false;
    auto client = std::async(std::launch::async, [&] {
      return http(url("/stream"), {.http2_prior_knowledge = h2, .on_data = [&](std::string_view) {
        if (!seen) {
          seen = true;
          first_seen.set_value();
        }
        return true;
      }});
    });
    first_seen.get_future().wait();

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      server_->shutdown_and_wait();
      returned = true;
    });

    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_EQ(wait_refused(port_), ECONNREFUSED);
    // The stream is still in progress: shutdown has not finished.
    EXPECT_FALSE(returned.load());
    pipe->push(StreamItem::chunk("after"));
    pipe->push(StreamItem::end());

    const HttpResult r = client.get();
    stopper.join();
    EXPECT_TRUE(returned.load());
    ASSERT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, "before after");
    EXPECT_EQ(connect_error(port_), ECONNREFUSED);
  }
}

TEST_F(HttpServerTest, ShutdownLetsHttp1StreamFinishAndClosesIdleConnections) {
  shutdown_with_stream_in_flight(false);
}

TEST_F(HttpServerTest, ShutdownLetsHttp2StreamFinishAndClosesIdleConnections) {
  shutdown_with_stream_in_flight(true);
}

TEST_F(HttpServerTest, ShutdownClosesIdleHttp2Connection) {
  // A raw HTTP/2 client that only sends the preface and its SETTINGS: the
  // shutdown answers with GOAWAY and closes the connection.
  Raw c(port_);
  ASSERT_TRUE(c.connected());
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  // The server's SETTINGS frame arrives first.
  ASSERT_TRUE(c.read_at_least(9));
  server_->shutdown_and_wait();
  EXPECT_TRUE(c.closed_by_server());
  // A GOAWAY frame (type 7) with NO_ERROR was sent before the close.
  EXPECT_NE(c.received().find(std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9)), std::string::npos);
  EXPECT_EQ(connect_error(port_), ECONNREFUSED);
}

// ---------------------------------------------------------------- framing and limits

// Each request carries a second one in what would be its body: the answer
// is exactly one response and the connection closes.
TEST_F(HttpServerTest, AmbiguousFramingGetsOneAnswerAndClose) {
  const std::string smuggled = "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
    std::string status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: xchunked\r\n", smuggled, "501"},
      {"Transfer-Encoding: gzip\r\n", smuggled, "400"},
      {"Transfer-Encoding: chunked, identity\r\n", smuggled, "501"},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled, "400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled, "400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + smuggled, "400"},
      {"Host: y\r\nContent-Length: 0\r\n", smuggled, "400"},
      {"Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n" + smuggled, "400"},
      {"Transfer-Encoding: chunked\r\n", "3\r\nabcXY0\r\n\r\n" + smuggled, "400"},
      {"Transfer-Encoding: chunked\r\n", "-1\r\n" + smuggled, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + c.body);
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
    const auto res = raw.response();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 " + c.status + " ")) << res;
    EXPECT_TRUE(raw.closed_by_server());
    EXPECT_EQ(raw.received().find("HTTP/1.1"), std::string::npos) << raw.received();
  }
  // Plain chunked framing still works.
  Raw ok(port_);
  ok.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(ok.response().ends_with("size=3"));
}

// The handler sees the head as sent: names in their own case, repeated
// fields apart and in arrival order, values without surrounding blanks; a
// chunked body arrives whole and its trailer adds no field.
TEST_F(HttpServerTest, RequestHeadAndBodyAsSent) {
  Raw c(port_);
  c.send("POST /fields?a=1 HTTP/1.1\r\nHost: x\r\nX-Repeat: one\r\nAccept: */*\r\nx-repeat:  two \r\n"
         "Transfer-Encoding: chunked\r\n\r\n"
         "3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Trailer: late\r\n\r\n");
  const auto res = c.response();
  EXPECT_TRUE(res.ends_with("POST /fields?a=1\nHost: x\nX-Repeat: one\nAccept: */*\nx-repeat: two\n"
                            "Transfer-Encoding: chunked\nbody=abcdefg"))
      << res;
  // The connection carries the next request, with a body of a given length.
  c.send("POST /fields HTTP/1.1\r\nHost: y\r\nContent-Length: 2\r\n\r\nhi");
  const auto next = c.response();
  EXPECT_TRUE(next.ends_with("POST /fields\nHost: y\nContent-Length: 2\nbody=hi")) << next;
  // A method the parser has no name for is kept as sent.
  Raw other(port_);
  other.send("PURGE /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.response().ends_with("fallback PURGE /x"));
}

// A target in absolute form, as sent to a proxy, is routed as its path; the
// authority in it stands for the Host field.
TEST_F(HttpServerTest, AbsoluteFormTargetsAreRoutedAsTheirPath) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target;
    std::string body;  // the answer's body
  };
  const Case cases[] = {
      {"http://" + authority + "/items/abc", "item abc"},
      {"HTTP://" + authority + "/items/special?x=1", "special"},
      {"https://" + authority + "/items/a%20b", "item a b"},
      {"http://" + authority, "fallback GET /"},
      {"http://" + authority + "?q=1", "fallback GET /"},
      {"/items/abc", "item abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Raw raw(port_);
    raw.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto res = raw.response();
    EXPECT_TRUE(res.ends_with("\r\n\r\n" + c.body)) << res;
  }
  Raw raw(port_);
  raw.send("POST http://example.test:81/fields?a=b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  const auto res = raw.response();
  EXPECT_TRUE(res.ends_with("POST /fields?a=b\nHost: example.test:81\nContent-Length: 2\nbody=hi")) << res;
}

TEST_F(HttpServerTest, BodiesNoHandlerReadsAreNotRead) {
  // A declared 10 MiB body that never comes: answered at once, then closed.
  for (const std::string head : {"POST /nowhere HTTP/1.1", "PUT /echo HTTP/1.1"}) {
    SCOPED_TRACE(head);
    Raw c(port_);
    c.send(head + "\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n");
    const auto res = c.response();
    EXPECT_TRUE(res.starts_with(head.starts_with("POST") ? "HTTP/1.1 404 " : "HTTP/1.1 405 ")) << res;
    EXPECT_TRUE(c.closed_by_server());
  }
  for (const bool h2 : {false, true}) {
    const auto r =
        http(url("/nowhere"), {.method = "POST", .body = std::string(300 * 1024, 'x'), .http2_prior_knowledge = h2});
    EXPECT_EQ(r.status, 404);
  }
}

TEST_F(HttpServerTest, RouteBodyLimit) {
  for (const bool h2 : {false, true}) {
    EXPECT_EQ(http(url("/small"), {.method = "POST", .body = std::string(16, 'x'), .http2_prior_knowledge = h2}).body,
              "size=16");
    const auto r = http(url("/small"), {.method = "POST", .body = std::string(17, 'x'), .http2_prior_knowledge = h2});
    EXPECT_EQ(r.status, 413);
    const auto chunked = http(url("/small"), {.method = "POST",
                                              .body = std::string(17, 'x'),
                                              .chunked_upload = true,
                                              .http2_prior_knowledge = h2});
    EXPECT_EQ(chunked.status, 413);
  }
}

// Time limits short enough to watch them pass.
class HttpServerLimits : public HttpServerTest {
 protected:
  HttpServerLimits() {
    options_.idle_timeout = 300ms;
    options_.head_timeout = 300ms;
    options_.body_timeout = 300ms;
  }
};

// A client that stops reading is given up on quickly.
class HttpServerWriteLimit : public HttpServerTest {
 protected:
  HttpServerWriteLimit() { options_.write_timeout = 300ms; }
};

// Room for four connections.
class HttpServerCap : public HttpServerTest {
 protected:
  HttpServerCap() { options_.max_connections = 4; }

  // A connection from `from` with a request in progress that its caller was
  // checked for: the server has read its head and waits for the body.
  std::unique_ptr<Raw> busy(const char* from) {
    auto c = std::make_unique<Raw>(port_, from);
    EXPECT_TRUE(continue_answered(*c, 5, true));
    return c;
  }
  // A connection from `from` that the server has seen send part of a head:
  // a whole request first, answered, then the start of the next one in the
  // same write, which the server reads right after its answer.
  std::unique_ptr<Raw> in_head(const char* from) {
    auto c = std::make_unique<Raw>(port_, from);
    c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(c->response().ends_with("ok"));
    return c;
  }
};

TEST_F(HttpServerLimits, IdleConnectionsAndStalledBodiesEnd) {
  {
    // Nothing sent at all.
    Raw c(port_);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(c.received(), "");
  }
  {
    // Kept alive, then idle.
    Raw c(port_);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.response().ends_with("ok"));
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // A head that stops half-way.
    Raw c(port_);
    c.send("GET /health HTTP/1.1\r\nHo");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // A body that stops arriving: 408, then close.
    Raw c(port_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 408 "));
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // HTTP/2 with no stream open: GOAWAY, then close.
    Raw c(port_);
    c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_NE(c.received().find(std::string("\x00\x00\x08\x07\x00\x00\x00\x00\x00", 9)), std::string::npos);
  }
}

TEST_F(HttpServerLimits, AStreamInFlightIsNotCut) {
  pipe_->push(StreamItem::chunk("a"));
  auto client = std::async(std::launch::async, [&] { return http(url("/stream")); });
  std::this_thread::sleep_for(700ms);  // past every limit, with the stream open and quiet
  pipe_->push(StreamItem::chunk("b"));
  pipe_->push(StreamItem::end());
  const auto r = client.get();
  EXPECT_EQ(r.curl_code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "ab");
}

// An HTTP/2 client that never opens a stream's flow-control window gets that
// stream reset after the write limit (its producer dropped), whether the
// body is streamed or whole; the connection itself carries on.
TEST_F(HttpServerWriteLimit, Http2StreamWithItsWindowShutIsReset) {
  H2Client c(port_, 0);
  ASSERT_TRUE(c.connected());
  pipe_->push(StreamItem::chunk("never read"));
  const auto streamed = c.get("/stream");
  const auto whole = c.get("/items/abc");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(streamed).closed && c.stream(whole).closed; }));
  for (const auto id : {streamed, whole}) {
    EXPECT_EQ(c.stream(id).status, 200) << id;
    EXPECT_EQ(c.stream(id).body, "") << id;
    EXPECT_EQ(c.stream(id).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << id;
  }
  EXPECT_TRUE(pipe_->wait_dropped());
  // A body that fits no window still gets its head on the same connection.
  const auto next = c.get("/items/x");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(next).status != 0; }));
  EXPECT_EQ(c.stream(next).status, 200);
}

// A client that reads slowly, opening the window a little at a time, is not
// cut however long the whole body takes.
TEST_F(HttpServerWriteLimit, Http2SlowReaderIsNotCut) {
  H2Client c(port_, 16);
  ASSERT_TRUE(c.connected());
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    pipe_->push(StreamItem::chunk("0123456789abcdef"));
    expected += "0123456789abcdef";
  }
  pipe_->push(StreamItem::end());
  const auto id = c.get("/stream");
  std::size_t seen = 0;
  while (!c.stream(id).closed) {
    ASSERT_TRUE(c.pump_until([&] { return c.stream(id).body.size() > seen || c.stream(id).closed; }));
    const auto now = c.stream(id).body.size();
    std::this_thread::sleep_for(100ms);  // eight of these outlast the 300 ms limit
    c.consume(id, now - seen);
    seen = now;
  }
  EXPECT_EQ(c.stream(id).error, 0u);
  EXPECT_EQ(c.stream(id).body, expected);
}

TEST_F(HttpServerCap, AtTheCapTheOldestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Raw>(port_));
    idle.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->response().ends_with("ok"));
  }
  // A fifth connection is served; the oldest idle one was closed for it.
  Raw fifth(port_);
  fifth.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fifth.response().ends_with("ok"));
  EXPECT_TRUE(idle.front()->closed_by_server());
}

TEST_F(HttpServerCap, AtTheCapWithNoneIdleANewConnectionIsClosed) {
  // Four connections in the middle of a request its caller was checked for
  // (a body on its way). The server's "100 Continue" shows it has read the
  // head and waits for the body: from then on the connection is busy.
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(continue_answered(*busy.back(), 5, true));
    busy.back()->send("ab");
  }
  Raw refused(port_);
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(refused.received(), "");
  busy.front()->send("cde");
  EXPECT_TRUE(busy.front()->response().ends_with("in 5"));
}

// Connections that have sent only part of a request head hold no request:
// at the cap they make room before a newcomer is refused, taken from the
// address that holds the most connections.
TEST_F(HttpServerCap, PartialHeadsMakeRoomAndTheBiggestHolderGivesItFirst) {
  std::vector<std::unique_ptr<Raw>> other;
  for (int i = 0; i < 4; ++i) other.push_back(in_head("127.0.0.2"));
  for (int round = 0; round < 3; ++round) {
    Raw own(port_);
    own.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(own.response().ends_with("ok")) << round;
    other.push_back(in_head("127.0.0.2"));  // the other address comes back at once
  }
  // Two kept-alive connections of this address stay while the other address
  // keeps opening new ones: it makes room from its own.
  auto first = std::make_unique<Raw>(port_);
  auto second = std::make_unique<Raw>(port_);
  for (auto* c : {first.get(), second.get()}) {
    c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c->response().ends_with("ok"));
  }
  for (int i = 0; i < 4; ++i) other.push_back(in_head("127.0.0.2"));
  for (auto* c : {first.get(), second.get()}) {
    c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c->response().ends_with("ok"));
  }
}

// With every connection busy, an address holding more than half of the cap
// gives up its oldest one to a newcomer from an address holding fewer; the
// same address gets no more.
TEST_F(HttpServerCap, NoAddressKeepsMoreThanItsShare) {
  std::vector<std::unique_ptr<Raw>> other;
  for (int i = 0; i < 4; ++i) other.push_back(busy("127.0.0.2"));
  Raw own(port_);
  own.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(own.response().ends_with("ok"));
  EXPECT_TRUE(other.front()->closed_by_server());
  Raw more(port_, "127.0.0.2");
  EXPECT_TRUE(more.closed_by_server());
  EXPECT_EQ(more.received(), "");
}

// Room for 100 bytes of request bodies over every connection.
class HttpServerBudget : public HttpServerTest {
 protected:
  HttpServerBudget() {
    options_.body_budget = 100;
    options_.body_timeout = 600ms;
  }
};

TEST_F(HttpServerBudget, BodiesWaitForRoomUpToTheirTimeLimit) {
  // The first body, of a caller that was checked, holds 80 bytes of the
  // budget while it trickles in. The server takes its share before it
  // answers "100 Continue".
  Raw first(port_);
  ASSERT_TRUE(continue_answered(first, 80, true));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 70 && !stop; ++i) {
      first.send("x");
      std::this_thread::sleep_for(20ms);
    }
  });
  // A second body finds no room for its 50 bytes within its time limit.
  Raw second(port_);
  second.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'y'));
  EXPECT_TRUE(second.response().starts_with("HTTP/1.1 503 "));
  EXPECT_TRUE(second.closed_by_server());
  trickle.join();
  // The first one ends; its share comes back and the next body gets in.
  first.send(std::string(10, 'x'));
  EXPECT_TRUE(first.response().ends_with("in 80"));
  Raw third(port_);
  third.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'y'));
  EXPECT_TRUE(third.response().ends_with("size=50"));
}

// A body holds of the budget only what has come (and one read more), never
// what it declares; a GET takes no body at all.
class HttpServerArrivals : public HttpServerTest {
 protected:
  HttpServerArrivals() {
    options_.body_budget = 1024 * 1024;
    options_.unverified_body_budget = 1024 * 1024;
    options_.unverified_body_budget_per_peer = 1024 * 1024;
    options_.body_timeout = 600ms;
  }
};

TEST_F(HttpServerArrivals, DeclaredLengthsHoldNothingUnsent) {
  // A body declaring the whole budget, of which a few bytes came.
  Raw declared(port_);
  declared.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
  ASSERT_TRUE(declared.read_until("\r\n\r\n"));
  declared.send("abc");
  // GETs declaring bodies larger than the budget.
  std::vector<std::unique_ptr<Raw>> gets;
  for (int i = 0; i < 3; ++i) {
    gets.push_back(std::make_unique<Raw>(port_));
    gets.back()->send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_TRUE(gets.back()->response().ends_with("ok"));
    EXPECT_TRUE(gets.back()->closed_by_server());
  }
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2);
    const auto get = http(url("/health"), {.method = "GET", .body = std::string(5000, 'g'), .http2_prior_knowledge = h2});
    EXPECT_EQ(get.status, 200) << get.error;
    const auto post = http(url("/echo"), {.method = "POST", .body = std::string(1000, 'p'), .http2_prior_knowledge = h2});
    EXPECT_EQ(post.status, 200) << post.error;
    EXPECT_EQ(post.body, "size=1000");
  }
}

// Bodies of routes that check no credentials share a small part of the
// budget, per peer address too, and hold only the bytes that came; a caller
// with credentials is not kept out.
class HttpServerUnverified : public HttpServerTest {
 protected:
  HttpServerUnverified() {
    options_.body_budget = 1000;
    options_.unverified_body_budget = 100;
    options_.unverified_body_budget_per_peer = 40;
    options_.body_timeout = 600ms;
  }
};

TEST_F(HttpServerUnverified, UncheckedCallersCannotCrowdOutCheckedOnes) {
  // A body declaring the whole share of its address, of which 20 bytes came.
  Raw holder(port_);
  ASSERT_TRUE(continue_answered(holder, 40));
  holder.send(std::string(20, 'h'));
  // It keeps sending, a byte now and then, while the others come.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{20};
  std::thread trickle([&] {
    while (!stop && sent < 39) {
      holder.send("x");
      ++sent;
      std::this_thread::sleep_for(100ms);
    }
  });
  // What it declares is not held: a small body of the same address gets in.
  {
    Raw small(port_);
    small.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n01234");
    EXPECT_TRUE(small.response().ends_with("size=5"));
  }
  // What came is: a body that needs more than the rest of the address's
  // share waits, then 503. (Had it been read before the holder's bytes, it
  // would have passed and the holder waited: it is sent again then.)
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10);
    Raw same(port_);
    same.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 25\r\n\r\n" + std::string(25, 's'));
    const auto answer = same.response();
    if (answer.starts_with("HTTP/1.1 503 ")) break;
    ASSERT_TRUE(answer.ends_with("size=25")) << answer;
  }
  // Another address has a share of its own.
  Raw other(port_, "127.0.0.2");
  other.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n" + std::string(30, 'o'));
  EXPECT_TRUE(other.response().ends_with("size=30"));
  // A route whose middleware checked the caller draws on the whole budget.
  for (const bool h2 : {false, true}) {
    const auto r = http(url("/guarded"), {.method = "POST",
                                          .headers = {"x-allow: 1"},
                                          .body = std::string(500, 'v'),
                                          .http2_prior_knowledge = h2});
    EXPECT_EQ(r.body, "in 500") << h2;
  }
  stop = true;
  trickle.join();
  holder.send(std::string(static_cast<std::size_t>(40 - sent), 'x'));
  const auto held = holder.response();
  EXPECT_TRUE(held.ends_with("size=40")) << held;
}

// Over HTTP/2 too, a body that no credentials were checked for holds only
// what came, never what it declares or what one window would let it send.
TEST_F(HttpServerUnverified, Http2BodiesHoldWhatCameNotWhatTheyDeclare) {
  H2Client c(port_, std::nullopt, "127.0.0.3");
  ASSERT_TRUE(c.connected());
  // Ten bodies declaring ten bytes each, two bytes of each sent: of the
  // address's 40 bytes, 20 are held.
  std::vector<std::int32_t> open;
  for (int i = 0; i < 10; ++i) {
    open.push_back(c.post("/echo", 10));
    c.send(open.back(), "ab");
  }
  ASSERT_TRUE(c.sync());
  // A body of 15 more gets in.
  const auto small = c.post("/echo", 15);
  c.send(small, std::string(15, 's'), true);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(small).closed; }));
  EXPECT_EQ(c.stream(small).status, 200);
  EXPECT_EQ(c.stream(small).body, "size=15");
  // The ten finish, a few at a time within the address's share.
  for (const auto id : open) c.send(id, std::string(8, 'x'), true);
  ASSERT_TRUE(c.pump_until([&] {
    return std::all_of(open.begin(), open.end(), [&](auto id) { return c.stream(id).closed; });
  }));
  for (const auto id : open) {
    EXPECT_EQ(c.stream(id).status, 200) << id;
    EXPECT_EQ(c.stream(id).body, "size=10") << id;
  }
}

// A body that no credentials were checked for must arrive whole within its
// own time limit, however steadily it trickles; one whose caller was
// checked is held only to the time between bytes.
class HttpServerUnproven : public HttpServerTest {
 protected:
  HttpServerUnproven() { options_.unverified_body_timeout = 1500ms; }
};

TEST_F(HttpServerUnproven, UncheckedBodiesMustComeWholeInTime) {
  // Thirty bytes of each, one every 100 ms: the checked caller's body
  // passes, the unchecked one is answered 408 when its time is up.
  constexpr int kBytes = 30;
  {
    Raw checked(port_), unchecked(port_);
    ASSERT_TRUE(continue_answered(checked, kBytes, true));
    ASSERT_TRUE(continue_answered(unchecked, kBytes));
    std::string answer;
    std::thread reader([&] { answer = unchecked.response(); });
    for (int i = 0; i < kBytes; ++i) {
      checked.send("x");
      unchecked.send("x");
      std::this_thread::sleep_for(100ms);
    }
    reader.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(checked.response().ends_with("in 30"));
  }
  {
    H2Client c(port_);
    ASSERT_TRUE(c.connected());
    const auto checked = c.post("/guarded", kBytes, {"x-allow", "1"});
    const auto unchecked = c.post("/echo", kBytes);
    for (int i = 0; i < kBytes; ++i) {
      c.send(checked, "x", i == kBytes - 1);
      if (c.stream(unchecked).status == 0) c.send(unchecked, "x");
      ASSERT_TRUE(c.sync());
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(c.pump_until([&] { return c.stream(checked).closed; }));
    EXPECT_EQ(c.stream(unchecked).status, 408);
    EXPECT_EQ(c.stream(checked).body, "in 30");
  }
}

// At the cap, a connection whose only requests are bodies that no
// credentials were checked for, still arriving, makes room as one in the
// middle of a head does; over both protocols. Two addresses holding half
// the cap each would otherwise keep everyone out.
TEST_F(HttpServerCap, UncheckedBodiesStillArrivingMakeRoom) {
  std::vector<std::unique_ptr<Raw>> h1;
  for (int i = 0; i < 2; ++i) {
    h1.push_back(std::make_unique<Raw>(port_, "127.0.0.2"));
    ASSERT_TRUE(continue_answered(*h1.back(), 100));
    h1.back()->send("{");
  }
  std::vector<std::unique_ptr<H2Client>> h2;
  for (int i = 0; i < 2; ++i) {
    h2.push_back(std::make_unique<H2Client>(port_, std::nullopt, "127.0.0.3"));
    const auto id = h2.back()->post("/echo", 100);
    h2.back()->send(id, "{");
    ASSERT_TRUE(h2.back()->sync());
  }
  Raw own(port_);
  own.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(own.response().ends_with("ok"));
  // A caller that was checked keeps its connection: with the other address
  // holding no more than its share, a newcomer is refused.
  for (auto& c : h1) c.reset();
  for (auto& c : h2) c.reset();
  std::vector<std::unique_ptr<Raw>> checked;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) checked.push_back(busy(from));
  Raw refused(port_, "127.0.0.4");
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(refused.received(), "");
}

// A JSON array of `n` empty arrays: 64 bytes of parsed document each.
std::string empty_arrays(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) text += i ? ",[]" : "[]";
  return text + "]";
}

// The bound on one parsed document stays as it was: past it, 413 naming the
// place, and nothing of the shared room kept.
TEST_F(HttpServerTest, ParsedDocumentPastItsBoundIs413) {
  const std::string text = empty_arrays(600'000);
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2);
    const auto r = http(url("/parsed"), {.method = "POST",
                                         .headers = {"Content-Type: application/json"},
                                         .body = text,
                                         .http2_prior_knowledge = h2});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body,
              "Failed to parse the request body as JSON: document larger than 33554432 bytes in memory at line 1 "
              "column 1572863");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(http(url("/parsed/used")).body, "0");
  }
}

// Room in the parse room for one small document, not two; a short wait for it.
class HttpServerParsed : public HttpServerTest {
 protected:
  HttpServerParsed() {
    options_.parsed_body_budget = 3000;
    options_.body_timeout = 1s;
  }
};

// Parsed documents share the server's parse room: a body that finds it full
// waits out the body time limit, then gets an empty 503, while the document
// holding the room keeps it; room given back while a body waits lets that
// body in; every document gives back what it held once its request is done.
TEST_F(HttpServerParsed, BodiesWaitForRoomForTheirDocuments) {
  orvane_test::LogCapture log("orvane_standalone::http=debug");
  const std::string text = empty_arrays(30);
  const std::string cost = std::to_string(orvane_core::json::document_cost(*orvane_core::json::parse(text)));
  int held = 0;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2);
    const HttpOptions post{.method = "POST",
                           .headers = {"Content-Type: application/json"},
                           .body = text,
                           .http2_prior_knowledge = h2};
    HttpOptions hold = post;
    hold.headers.push_back("x-hold: 1");
    auto holder = std::async(std::launch::async, [&] { return http(url("/parsed"), hold); });
    ASSERT_TRUE(parsed_held_.reaches(++held));
    EXPECT_EQ(http(url("/parsed/used")).body, cost);

    const auto refused = http(url("/parsed"), post);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(http(url("/parsed/used")).body, cost);

    log.clear();
    auto waiter = std::async(std::launch::async, [&] { return http(url("/parsed"), post); });
    ASSERT_TRUE(eventually([&] { return log.count("parsed body waits for room") > 0; }));
    release_parsed();
    const auto first = holder.get();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, cost);
    const auto second = waiter.get();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, cost);
    EXPECT_EQ(http(url("/parsed/used")).body, "0");
  }
}

// ---------------------------------------------------------------- bind

TEST(HttpServerBind, Errors) {
  orvane_core::Runtime runtime(1);
  auto router = std::make_shared<const Router>();
  Server first(runtime.contexts(), router);
  ASSERT_TRUE(first.bind("127.0.0.1:0").has_value());
  const std::string taken = "127.0.0.1:" + std::to_string(first.local_port());

  struct Case {
    std::string address;
    std::string error;  // empty: binds
  };
  const Case cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
      {taken, "Address already in use"},
      {"localhost:0", ""},
      {"[::1]:0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server s(runtime.contexts(), router);
    const auto r = s.bind(c.address);
    if (c.error.empty()) {
      if (!r && c.address.starts_with("[::1]") && r.error().message.find("not available") != std::string::npos) {
        continue;  // no IPv6 loopback on this machine
      }
      EXPECT_TRUE(r.has_value()) << r.error().message;
      EXPECT_NE(s.local_port(), 0);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

} // namespace
