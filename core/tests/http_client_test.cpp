/*
 * Runs one set of HTTP exchanges through both transports of the client, then checks the URL
 * splitter and the failure wording without a server. A test scripts answers on a loopback server,
 * builds a client through the fixture and drives its coroutines on an io_context, which has to run
 * for a transfer to advance. A send gives either the response head or a transport error; the body
 * is then pulled in chunks, or read whole, until an empty optional marks its end. What the server
 * recorded, such as requests seen and connections opened and closed, shows effects that the
 * client's own results cannot.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/http_client/client.hpp"
#include "core/src/http_client/errors.hpp"
#include "core/src/http_client/plain.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/closed_port.hpp"

namespace asio = boost::asio;
namespace hc = orvane_core::http_client;
using namespace std::chrono_literals;
using orvane_test::FakeUpstream;
using orvane_test::Gate;
using orvane_test::Reply;
using orvane_test::sse_data;

namespace {

// Proxies from the environment would route loopback traffic elsewhere; set
// before main, while the process has a single thread.
const bool no_proxy_for_tests = [] {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // The value only turns the two calls into the initialiser of a namespace-scope constant, which
  // is what runs them. A lone "*" is libcurl's notation for using no proxy for any host.
  return true;
}();

using Chunk = std::expected<std::optional<std::string>, hc::TransportError>;

// Every test runs on both transports: the built-in HTTP/1.1 client (which
// serves these plain http:// exchanges to 127.0.0.1) and libcurl.
class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
  // The test parameter overwrites builtin_plain_http in this copy of the settings, so a test that
  // sets the field itself has no effect on the transport it gets.
  std::shared_ptr<hc::Client> make_client(hc::ClientSettings settings = {}) {
    settings.builtin_plain_http = GetParam();
    return hc::Client::create(settings);
  }

  // Runs the test's io_context until one operation completes. Transfers
  // still under way stay pending on the context (their sockets are watched by
  // its reactor), so running it "until out of work" would wait for them too.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // The result sits in an optional because there is one only when the coroutine returns
    // normally; when it throws, the exception is kept instead.
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    // The handler writes to locals by reference, which holds because the loop below does not
    // return before the handler has run. It sets `done` on success and on failure alike, or a
    // throwing coroutine would leave the loop waiting for ever.
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
      done = true;
    });
    // A context that ran out of work in an earlier call stays stopped, and run_one on a stopped
    // context returns at once without running anything. Without the restart the loop would spin
    // and `done` would never be set.
    io_.restart();
    while (!done) io_.run_one();
    // Rethrown here, the exception surfaces in the test that called run(). Past this line `out` is
    // known to hold a value.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Runs what is ready on the context now.
  void settle() {
    // poll() runs the handlers that are ready and does not wait for others, so a transfer stalled
    // by the server cannot hold the test up. The restart is needed for the same reason as in
    // run().
    io_.restart();
    io_.poll();
  }

  // Completes when the head is in or the request has failed, and leaves the body to the caller.
  // The client is taken by reference and has to live until then.
  std::expected<hc::Response, hc::TransportError> send(hc::Client& client, hc::Request request) {
    return run(client.send(std::move(request)));
  }

  // The rest of a body; "error: …" when it fails, "stalled" when it has not
  // ended within `limit`.
  std::string rest_within(hc::BodyReader& body, std::chrono::milliseconds limit) {
    // The coroutine reaches its captures through the lambda object, which is a temporary. It lives
    // to the end of this return expression, and run() has finished the coroutine by then; storing
    // the awaitable and running it later would leave the captures dangling.
    return run([&]() -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(io_, limit);
      // The operator cancels whichever side loses, so a read that is still waiting is called off
      // when the timer fires. A read that fails returns an error value and does not throw, so it
      // too wins the race, as index 0, and its description is reported.
      auto race = body.read_all() || timer.async_wait(asio::use_awaitable);
      auto outcome = co_await std::move(race);
      if (outcome.index() == 1) co_return "stalled";
      auto& rest = std::get<0>(outcome);
      co_return rest ? *rest : "error: " + rest.error().description;
    }());
  }

  // Fills in the URL alone; a test that needs another method, headers, a body or a time-out sets
  // them on the result.
  static hc::Request get(std::string url) {
    hc::Request r;
    r.url = std::move(url);
    return r;
  }

  // Clients and responses are locals of the test bodies, so they are normally gone before this
  // context is destroyed. The opposite order has a test of its own with a separate context.
  asio::io_context io_;
  FakeUpstream upstream_;
};

// Each line is 15 digits and a newline, 16 bytes, and no number repeats, so a lost, doubled or
// swapped piece changes the text. The last line is cut to fit: 4 MiB + 7 bytes gives 262144 whole
// lines and then the first 7 digits of the next one.
std::string numbered_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  char line[32];
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "%015zu\n", i);
    out += line;
  }
  out.resize(bytes);
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

} // namespace

TEST_P(HttpClient, JsonAnswerKeepsStatusHeadersAndBody) {
  const std::string answer = R"({"id":"chatcmpl-1","object":"chat.completion"})";
  upstream_.on("POST", "/v1/chat/completions",
               Reply::json(201, answer).with_header("X-Request-Id", "abc-123").with_header("X-Multi", "one"));
  auto client = make_client();

  hc::Request request;
  request.method = "POST";
  request.url = upstream_.url("/v1/chat/completions?trace=1");
  // A tab is the one control character these tests expect to pass inside a header value;
  // UnsafeHeadersAreRefusedWithoutSending lists others that are refused.
  request.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}, {"X-Tab", "a\tb"}};
  request.body = R"({"model":"m","messages":[]})";
  auto response = send(*client, request);

  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 201);
  // The lookup ignores case in the name it is given, as the next line shows with another spelling
  // of the same field.
  EXPECT_EQ(response->header("x-request-id"), "abc-123");
  EXPECT_EQ(response->header("X-Request-Id"), "abc-123");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->header("content-length"), std::to_string(answer.size()));
  EXPECT_FALSE(response->header("x-absent"));
  // Names are stored in lower case whatever the server sent, so code that walks the list can
  // compare them directly. The lambda lowers a copy of each name and expects no difference.
  for (const auto& [name, value] : response->headers) {
    EXPECT_EQ(name, [&] {
      std::string l = name;
      std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
      return l;
    }()) << name;
  }
  auto body = run(response->body->read_all());
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(*body, answer);

  const auto seen = upstream_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // The target is the request line's form with the query, while the path has it cut off; a client
  // that dropped "?trace=1" would pass the path check and fail here.
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-tab"), "a\tb");
  // libcurl can add this header to a POST by itself and then hold the body back for an interim
  // answer. The client must send it only when the caller asks, as InterimHeadsAreSkipped does.
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_EQ(seen[0].body, request.body);
}

// The error side of the result is kept for exchanges that did not complete. A 404 or 500 comes
// back as a response, with its body still to be read, because that body usually says what went
// wrong.
TEST_P(HttpClient, ErrorStatusesAreResponsesNotFailures) {
  upstream_.on("POST", "/v1/broken", Reply::json(500, R"({"error":"boom"})"));
  auto client = make_client();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // Nothing is registered for "/nowhere", so the first row relies on the fake server's own 404
  // answer and its fixed body.
  for (const auto& c : std::vector<Case>{{"GET", "/nowhere", 404, R"({"error":"not found"})"},
                                         {"POST", "/v1/broken", 500, R"({"error":"boom"})"}}) {
    hc::Request request = get(upstream_.url(c.path));
    request.method = c.method;
    auto response = send(*client, request);
    ASSERT_TRUE(response) << c.path << ": " << response.error().description;
    EXPECT_EQ(response->status, c.status) << c.path;
    auto body = run(response->body->read_all());
    ASSERT_TRUE(body) << c.path;
    EXPECT_EQ(*body, c.body) << c.path;
  }
}

// Covers two kinds of empty answer: a 200 whose body has no bytes, and a 204, which by the rules
// of HTTP has no body at all. A client that waited for bytes after the 204 head would hang.
TEST_P(HttpClient, EmptyBodyGivesTheHeadThenTheEnd) {
  upstream_.on("GET", "/empty", Reply::text(200, ""));
  upstream_.on("DELETE", "/gone", Reply::text(204, ""));
  auto client = make_client();
  for (const auto& [method, path, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"GET", "/empty", 200}, {"DELETE", "/gone", 204}}) {
    hc::Request request = get(upstream_.url(path));
    request.method = method;
    auto response = send(*client, request);
    ASSERT_TRUE(response) << path << ": " << response.error().description;
    EXPECT_EQ(response->status, status);
    // The result has two layers. The outer one says whether the read worked, the inner one whether
    // there were bytes; success with an empty inner optional is the end of the body.
    auto chunk = run(response->body->next());
    ASSERT_TRUE(chunk) << chunk.error().description;
    EXPECT_FALSE(*chunk) << "unexpected bytes: " << **chunk;
    // The end stays the end.
    auto again = run(response->body->next());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST_P(HttpClient, MethodsAndBodiesReachTheServer) {
  // The server echoes the method and the body, so one comparison of the answer shows that both
  // arrived unchanged.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}) {
    upstream_.on_request(method, "/echo", [](const orvane_test::RecordedRequest& r) {
      return Reply::text(200, r.method + ":" + r.body);
    });
  }
  auto client = make_client();
  struct Case {
    std::string method;
    std::string body;
    std::string answer;
  };
  // More than a socket takes at once: the request goes out in several writes.
  const std::string big = numbered_lines(4 * 1024 * 1024 + 7);
  // The handler returns "HEAD:" for HEAD as well, but an answer to HEAD carries no body, so the
  // expected text is empty. The client must not wait for bytes that the head may announce. The
  // POST with an empty body checks that it still goes out as a POST.
  for (const auto& c : std::vector<Case>{{"GET", "", "GET:"},
                                         {"POST", big, "POST:" + big},
                                         {"POST", R"({"a":1})", R"(POST:{"a":1})"},
                                         {"POST", "", "POST:"},
                                         {"PUT", "put-body", "PUT:put-body"},
                                         {"PATCH", "patch-body", "PATCH:patch-body"},
                                         {"DELETE", "", "DELETE:"},
                                         {"HEAD", "", ""}}) {
    hc::Request request = get(upstream_.url("/echo"));
    request.method = c.method;
    request.body = c.body;
    auto response = send(*client, request);
    ASSERT_TRUE(response) << c.method << ": " << response.error().description;
    EXPECT_EQ(response->status, 200) << c.method;
    auto body = run(response->body->read_all());
    ASSERT_TRUE(body) << c.method << ": " << body.error().description;
    EXPECT_EQ(*body, c.answer) << c.method;
  }
  // A body without a content type gets none, not libcurl's form type.
  for (const auto& r : upstream_.requests()) EXPECT_FALSE(r.header("content-type")) << r.method;
}

TEST_P(HttpClient, InterimHeadsAreSkipped) {
  // The fake answers "Expect: 100-continue" with a 100 head before the real one.
  upstream_.on("POST", "/v1/x", Reply::json(200, "{}").with_header("X-Final", "yes"));
  auto client = make_client();
  hc::Request request = get(upstream_.url("/v1/x"));
  request.method = "POST";
  request.headers = {{"Expect", "100-continue"}, {"Content-Type", "application/json"}};
  request.body = "{}";
  auto response = send(*client, request);
  ASSERT_TRUE(response) << response.error().description;
  // A client that took the first head for the answer would report status 100 here and miss
  // X-Final, which is only on the second head.
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("x-final"), "yes");
  EXPECT_EQ(run(response->body->read_all()).value_or("?"), "{}");
}

TEST_P(HttpClient, SseEventsArriveOneByOneBeforeTheStreamEnds) {
  // The gate is shared because the scripted reply holds on to it while the test keeps its own
  // reference to open it later.
  auto gate = std::make_shared<Gate>();
  const std::vector<std::string> events = {sse_data(R"({"n":1})"), sse_data(R"({"n":2})"), sse_data("[DONE]")};
  upstream_.on("POST", "/v1/chat/completions", Reply::sse(events).held_by(gate, 1));
  auto client = make_client();
  hc::Request request = get(upstream_.url("/v1/chat/completions"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"stream":true})";
  auto response = send(*client, request);
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("content-type"), "text/event-stream");

  // The server holds everything after the first event until the gate opens.
  auto first = run(response->body->next());
  ASSERT_TRUE(first) << first.error().description;
  ASSERT_TRUE(*first);
  // The gate is still shut here, so the first event must have been handed over as soon as it came.
  // A client that waited for a fuller buffer or for the end of the stream would hang in the read
  // above.
  EXPECT_EQ(**first, events[0]);

  gate->open();
  std::string rest;
  // The two remaining events may come as one chunk or be split anywhere, since chunks follow the
  // arrival of bytes and not the events. That is why only the joined text is compared.
  for (;;) {
    auto chunk = run(response->body->next());
    ASSERT_TRUE(chunk) << chunk.error().description;
    if (!*chunk) break;
    rest += **chunk;
  }
  EXPECT_EQ(rest, events[1] + events[2]);
}

// After a read that emptied the socket the client waits for readiness
// instead of trying the socket first. Bytes that arrive while no read is
// waiting, and whose readiness the context has already taken in, must still
// be read by the next pull.
TEST_P(HttpClient, BytesThatArriveBetweenPullsAreRead) {
  auto gate = std::make_shared<Gate>();
  const std::vector<std::string> events = {sse_data(R"({"n":1})"), sse_data(R"({"n":2})"), sse_data("[DONE]")};
  upstream_.on("GET", "/stream", Reply::sse(events).held_by(gate, 1));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/stream")));
  ASSERT_TRUE(response) << response.error().description;
  auto first = run(response->body->next());
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().description);

  gate->open();
  // The context runs with no read waiting while the rest arrives.
  run([this]() -> asio::awaitable<bool> {
    // The pause has to be a timer on the context. Putting the thread to sleep would leave the
    // socket's readiness untaken, and the next pull would meet it fresh, which is not the case
    // under test.
    asio::steady_timer pause(io_, 150ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return true;
  }());
  // If the readiness was lost, the read would wait without end; the limit turns that into the
  // result "stalled" and a failed comparison.
  EXPECT_EQ(rest_within(*response->body, 30s), events[1] + events[2]);
}

TEST_P(HttpClient, SseWithDelaysArrivesCompleteAndInOrder) {
  std::vector<std::string> events;
  std::string all;
  for (int i = 0; i < 20; ++i) {
    events.push_back(sse_data(R"({"n":)" + std::to_string(i) + "}"));
    all += events.back();
  }
  // The 5 ms between events spreads the stream over many small arrivals, so read_all has to go
  // back to waiting many times and still join the pieces in order.
  upstream_.on("GET", "/stream", Reply::sse(events, 5ms));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/stream")));
  ASSERT_TRUE(response) << response.error().description;
  auto body = run(response->body->read_all());
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(*body, all);
}

TEST_P(HttpClient, BackPressureKeepsALargeBodyCompleteAndInOrder) {
  const std::string big = numbered_lines(8 * 1024 * 1024 + 123);
  upstream_.on("GET", "/big", Reply::text(200, big, "application/octet-stream"));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/big")));
  ASSERT_TRUE(response) << response.error().description;

  // A slow reader: it lets the transfer run ahead before each of its first
  // pulls. Whatever piles up meanwhile must stay bounded.
  auto read_slowly = [&]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
    std::string out;
    std::size_t largest = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0;; ++i) {
      // Only the first 20 pulls are delayed, by 100 ms and then 19 times 5 ms, about 195 ms in
      // total. That is long enough for the sender to run ahead, and the rest of the 8 MiB is read
      // at full speed.
      if (i < 20) {
        timer.expires_after(i == 0 ? 100ms : 5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto chunk = co_await response->body->next();
      if (!chunk) co_return std::pair{"error: " + chunk.error().description, largest};
      if (!*chunk) break;
      // The largest single chunk stands for how much had piled up between two pulls.
      largest = std::max(largest, (*chunk)->size());
      out += **chunk;
    }
    co_return std::pair{std::move(out), largest};
  };
  auto [received, largest] = run(read_slowly());
  // On failure `received` holds a short error text instead of the body, so the start of it is
  // printed. The size is checked first because it tells missing bytes apart from bytes in the
  // wrong order.
  ASSERT_EQ(received.size(), big.size()) << received.substr(0, 200);
  // Compared through a bool, since EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(received == big) << "bytes out of order";
  // The body is eight times this bound, so a client that kept reading without regard to the reader
  // could hand over a far larger chunk.
  EXPECT_LE(largest, 1024u * 1024u);
}

TEST_P(HttpClient, RefusedConnectionSaysSo) {
  orvane_test::ClosedPort closed;
  auto client = make_client();
  auto response = send(*client, get("http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/models"));
  ASSERT_FALSE(response);
  // The kind is what code can branch on and the description is the text for people; the two are
  // checked apart, because either could change without the other.
  EXPECT_EQ(response.error().kind, hc::TransportErrorKind::connection_refused);
  EXPECT_TRUE(contains(response.error().description, "Connection refused")) << response.error().description;
  EXPECT_TRUE(contains(response.error().description, "connect error")) << response.error().description;
}

TEST_P(HttpClient, UnresolvableHostIsADnsError) {
  auto client = make_client();
  // Names under ".invalid" are reserved and do not resolve in the public DNS. A host name is not
  // an address literal, so libcurl serves this request in both runs of the test.
  auto response = send(*client, get("http://orvane-upstream.invalid/v1/models"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, hc::TransportErrorKind::name_resolution);
  EXPECT_TRUE(contains(response.error().description, "dns error")) << response.error().description;
}

TEST_P(HttpClient, RequestTimeoutOnAStalledServer) {
  upstream_.on("GET", "/stall", Reply::stall_before_head());
  auto client = make_client();  // the default total time-out is long
  hc::Request request = get(upstream_.url("/stall"));
  // The request's own time-out has to win over the client's longer one, or the stalled server
  // would hold the test for that whole time.
  request.timeout = 200ms;
  auto response = send(*client, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, hc::TransportErrorKind::timed_out);
  EXPECT_TRUE(contains(response.error().description, "timed out")) << response.error().description;
  // The connection must be closed and not kept for reuse: an answer that came late on it would be
  // taken for the answer to the next request.
  EXPECT_TRUE(upstream_.wait_for_closed_connections(1));
}

TEST_P(HttpClient, TotalTimeoutMidBody) {
  upstream_.on("GET", "/half", Reply::stall_after_head(200, sse_data("first")));
  hc::ClientSettings settings;
  // The clock runs from the start of the request through the body. The head arrives well inside
  // the 300 ms, so send succeeds and the time-out shows up in a later pull.
  settings.total_timeout = 300ms;
  auto client = make_client(settings);
  auto response = send(*client, get(upstream_.url("/half")));
  ASSERT_TRUE(response) << response.error().description;
  std::string got;
  std::optional<hc::TransportError> failure;
  // The bytes that came before the stall are delivered first and the failure follows them, so the
  // time-out costs the caller nothing that had already arrived. The loop accepts them in any
  // number of chunks.
  for (;;) {
    auto chunk = run(response->body->next());
    if (!chunk) {
      failure = chunk.error();
      break;
    }
    ASSERT_TRUE(*chunk) << "the stalled body cannot end normally";
    got += **chunk;
  }
  EXPECT_EQ(got, sse_data("first"));
  EXPECT_EQ(failure->kind, hc::TransportErrorKind::timed_out);
  EXPECT_TRUE(contains(failure->description, "timed out")) << failure->description;
}

TEST_P(HttpClient, ResetMidBodyIsAnErrorFromNext) {
  auto gate = std::make_shared<Gate>();
  // The gate holds the reset back until the first part has been read, which fixes the order: good
  // bytes first, then the failure.
  upstream_.on("POST", "/v1/chat/completions", Reply::reset_mid_body(200, R"({"partial":)").held_by(gate));
  auto client = make_client();
  hc::Request request = get(upstream_.url("/v1/chat/completions"));
  request.method = "POST";
  auto response = send(*client, request);
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  auto first = run(response->body->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, R"({"partial":)");

  gate->open();
  auto after = run(response->body->next());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, hc::TransportErrorKind::connection_reset);
  EXPECT_TRUE(contains(after.error().description, "connection reset")) << after.error().description;
  // The connection had been made, so the text must not use the words kept for failures to connect.
  EXPECT_FALSE(contains(after.error().description, "connect error"));
  // The failure stays.
  EXPECT_FALSE(run(response->body->next()));
}

// A reset that comes in together with the bytes before it raises no
// readiness of its own once those bytes are read: the next pull must still
// see it rather than wait.
TEST_P(HttpClient, AResetThatComesWithTheLastBytesIsAnError) {
  auto gate = std::make_shared<Gate>();
  upstream_.on("GET", "/reset", Reply::reset_mid_body(200, "", "partial").held_by(gate));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/reset")));
  ASSERT_TRUE(response) << response.error().description;
  gate->open();
  // The thread sleeps without running the context, so the bytes and the reset wait together in the
  // socket. Running the context here would let the client take them in separately.
  std::this_thread::sleep_for(100ms);  // the bytes and the reset are both in before the next read
  // A client that only waits for new readiness gives "stalled" here. The seven bytes of "partial"
  // do not show in the outcome, because read_all returns either the whole body or an error.
  const std::string outcome = rest_within(*response->body, 30s);
  EXPECT_TRUE(outcome.starts_with("error: ") && contains(outcome, "connection reset")) << outcome;
}

TEST_P(HttpClient, ClosedWithoutAnswerIsAnError) {
  upstream_.on("GET", "/close", Reply::close_without_answer());
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/close")));
  ASSERT_FALSE(response);
  // A close before any byte of the answer counts as connection_reset. This connection is new; on a
  // kept one the same close leads to a second try, as
  // AKeptConnectionClosedWithoutAnswerIsRetriedOnANewOne shows.
  EXPECT_EQ(response.error().kind, hc::TransportErrorKind::connection_reset);
  EXPECT_TRUE(contains(response.error().description, "error sending request")) << response.error().description;
}

TEST_P(HttpClient, DroppingTheReaderFreesTheTransfer) {
  upstream_.on("GET", "/half", Reply::stall_after_head(200, sse_data("first")));
  upstream_.on("GET", "/ok", Reply::json(200, "{}"));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/half")));
  ASSERT_TRUE(response) << response.error().description;
  auto first = run(response->body->next());
  ASSERT_TRUE(first && *first);

  // The server stalls after the first event and does not close by itself, so the close awaited
  // below can only come from dropping the reader.
  response->body.reset();
  settle();  // the abort runs on the context
  EXPECT_TRUE(upstream_.wait_for_closed_connections(1));
  // The client carries on.
  auto again = send(*client, get(upstream_.url("/ok")));
  // Ending one transfer must leave the client usable: a new request on the same client still gets
  // its answer.
  ASSERT_TRUE(again) << again.error().description;
  EXPECT_EQ(run(again->body->read_all()).value_or("?"), "{}");
}

TEST_P(HttpClient, DroppingAPausedReaderFreesTheTransfer) {
  // Nothing of this body is pulled, so the transfer is held up by its missing reader when that
  // reader goes. It must then be ended at once, not left waiting for a pull that cannot come.
  upstream_.on("GET", "/big", Reply::text(200, numbered_lines(4 * 1024 * 1024)));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/big")));
  ASSERT_TRUE(response) << response.error().description;
  response->body.reset();
  settle();  // the abort runs on the context
  EXPECT_TRUE(upstream_.wait_for_closed_connections(1));
}

TEST_P(HttpClient, CancelledSendAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  upstream_.on("GET", "/stall", Reply::stall_before_head());
  auto client = make_client();
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto send = client->send(get(upstream_.url("/stall")));
    // When the timer wins, the operator cancels the send, and that cancellation is the only thing
    // that ends this transfer, since the server never answers. Index 1 is the timer.
    auto winner = co_await (std::move(send) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run(race()), 1u);
  EXPECT_TRUE(upstream_.wait_for_closed_connections(1));
}

TEST_P(HttpClient, DestroyingTheClientAbortsTransfersInFlight) {
  upstream_.on("GET", "/stall", Reply::stall_before_head());
  upstream_.on("GET", "/half", Reply::stall_after_head(200));
  auto client = make_client();

  // A body being read when the client goes.
  auto response = send(*client, get(upstream_.url("/half")));
  ASSERT_TRUE(response) << response.error().description;

  // A request still waiting for its head.
  std::optional<std::expected<hc::Response, hc::TransportError>> pending;
  // Spawned directly and not through run(), which would not return before the head came. The
  // handler stores the result in `pending`, where it can be examined after the client is gone.
  asio::co_spawn(io_, client->send(get(upstream_.url("/stall"))),
                 [&](std::exception_ptr, std::expected<hc::Response, hc::TransportError> r) { pending = std::move(r); });
  io_.restart();
  io_.poll();  // starts the transfer
  // Waiting until the server has seen both requests makes sure that the second is really under way
  // and was not merely queued when the client is destroyed.
  ASSERT_TRUE(upstream_.wait_for_requests(2));

  client.reset();
  io_.restart();
  // run() returns only when the context has no work left, so getting past this line also shows
  // that neither transfer is still waiting on it.
  io_.run();
  ASSERT_TRUE(pending);
  ASSERT_FALSE(*pending);
  EXPECT_FALSE(pending->error().description.empty());
  EXPECT_EQ(pending->error().kind, hc::TransportErrorKind::shut_down);

  // The reader outlives its client. It must report shut_down from its next pull, and neither hang
  // nor present the cut as a normal end of the body.
  auto chunk = run(response->body->next());
  ASSERT_FALSE(chunk);
  EXPECT_FALSE(chunk.error().description.empty());
  EXPECT_EQ(chunk.error().kind, hc::TransportErrorKind::shut_down);
  EXPECT_TRUE(upstream_.wait_for_closed_connections(2));
}

TEST_P(HttpClient, ReadAllStopsAtItsLimit) {
  upstream_.on("GET", "/k", Reply::text(200, std::string(1000, 'k')));
  auto client = make_client();
  auto response = send(*client, get(upstream_.url("/k")));
  ASSERT_TRUE(response);
  // The body is 1000 bytes and the limit 100. Going past the limit is an error and not a shortened
  // text, so a caller cannot take part of a body for the whole.
  auto body = run(response->body->read_all(100));
  ASSERT_FALSE(body);
  EXPECT_FALSE(body.error().description.empty());
  EXPECT_EQ(body.error().kind, hc::TransportErrorKind::body_too_large);
}

TEST_P(HttpClient, UnsafeHeadersAreRefusedWithoutSending) {
  auto client = make_client();
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  // The length 3 keeps the zero byte in "a\0b", where a plain C string would end after the first
  // letter. The literal "a\x01" "b" is split because a hex escape takes every hex digit that
  // follows, and "\x01b" would be the single character 0x1b.
  const std::vector<Case> cases = {
      {"X-Key", "a\r\nX-Injected: 1", "builder error: invalid header value"},
      {"X-Key", "a\nb", "builder error: invalid header value"},
      {"X-Key", "a\rb", "builder error: invalid header value"},
      {"X-Key", std::string("a\0b", 3), "builder error: invalid header value"},
      {"X-Key", "a\x01" "b", "builder error: invalid header value"},
      {"X-Key", "a\x7f", "builder error: invalid header value"},
      {"Bad Name", "v", "builder error: invalid header name"},
      {"Bad:Name", "v", "builder error: invalid header name"},
      {"", "v", "builder error: invalid header name"},
  };
  for (const auto& c : cases) {
    hc::Request request = get(upstream_.url("/v1/models"));
    // A good header carrying a key goes ahead of the bad one, so the check further down can show
    // that the error text does not quote the request's headers.
    request.headers = {{"Authorization", "Bearer secret-key"}, {c.name, c.value}};
    auto response = send(*client, request);
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().description, c.error);
    EXPECT_EQ(response.error().kind, hc::TransportErrorKind::invalid_request);
    EXPECT_FALSE(contains(response.error().description, "secret-key"));
  }
  // Headers are checked before anything is opened: after all nine cases the server has not
  // accepted a single connection.
  EXPECT_EQ(upstream_.connections_accepted(), 0u);
}

TEST_P(HttpClient, OnlyHttpAndHttpsUrlsAreAccepted) {
  auto client = make_client();
  const std::string port = std::to_string(upstream_.port());
  // Besides foreign schemes the list has an address without a scheme, an empty string, a space in
  // the path and a URL without a host. All have to fail before a connection is made, which the
  // count after the loop confirms.
  for (const std::string& url : {"ftp://127.0.0.1:" + port + "/x", std::string("file:///etc/passwd"),
                                "gopher://127.0.0.1:" + port + "/", "ws://127.0.0.1:" + port + "/",
                                "127.0.0.1:" + port + "/x", std::string(""), "http://127.0.0.1:" + port + "/a b",
                                std::string("http://")}) {
    auto response = send(*client, get(url));
    ASSERT_FALSE(response) << url;
    EXPECT_TRUE(response.error().description.starts_with("builder error: invalid URL"))
        << url << ": " << response.error().description;
    EXPECT_EQ(response.error().kind, hc::TransportErrorKind::invalid_request) << url;
  }
  EXPECT_EQ(upstream_.connections_accepted(), 0u);

  upstream_.on("GET", "/upper", Reply::json(200, "{}"));
  // Schemes do not depend on case, so the check must let the upper-case form through as well.
  auto upper = send(*client, get("HTTP://127.0.0.1:" + port + "/upper"));
  ASSERT_TRUE(upper) << upper.error().description;
  EXPECT_EQ(upper->status, 200);
}

TEST_P(HttpClient, IdleConnectionsFollowTheSettings) {
  struct Case {
    std::size_t max_idle;
    std::size_t connections;
  };
  // With room for 16 idle connections the second request reuses the first one's, so one is opened.
  // With room for none the first is closed after its answer and the second request needs its own,
  // so two are opened.
  for (const auto& c : std::vector<Case>{{16, 1}, {0, 2}}) {
    // A server for each row starts the connection and request counts from zero.
    FakeUpstream upstream;
    upstream.on("GET", "/v1/models", Reply::json(200, R"({"data":[]})"));
    hc::ClientSettings settings;
    settings.max_idle_per_host = c.max_idle;
    auto client = make_client(settings);
    for (int i = 0; i < 2; ++i) {
      auto response = send(*client, get(upstream.url("/v1/models")));
      ASSERT_TRUE(response) << response.error().description;
      // Reading to the end matters as much as the comparison: a connection can serve the next
      // request only once the whole answer has been taken from it.
      EXPECT_EQ(run(response->body->read_all()).value_or("?"), R"({"data":[]})");
    }
    EXPECT_EQ(upstream.connections_accepted(), c.connections) << "max_idle_per_host " << c.max_idle;
    EXPECT_EQ(upstream.requests().size(), 2u);
  }
}

// A cached connection is closed once it has been idle for the idle time-out
// even when no later request comes to make libcurl look at its cache.
TEST_P(HttpClient, IdleConnectionsCloseWithoutFurtherTraffic) {
  upstream_.on("GET", "/v1/models", Reply::json(200, "{}"));
  hc::ClientSettings settings;
  settings.idle_timeout = 300ms;
  auto client = make_client(settings);
  auto first = send(*client, get(upstream_.url("/v1/models")));
  ASSERT_TRUE(first) << first.error().description;
  ASSERT_TRUE(run(first->body->read_all()));
  // Nothing is sent; the context only runs what comes to it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (upstream_.connections_closed() < 1 && std::chrono::steady_clock::now() < give_up) {
    // The context runs in 20 ms slices so that the loop can look at the server's count in between.
    // The 20 seconds above are only an upper bound for a slow machine; the loop ends as soon as
    // the close is seen.
    io_.restart();
    io_.run_for(20ms);
  }
  EXPECT_EQ(upstream_.connections_closed(), 1u);
  // The client goes on with a new connection.
  auto second = send(*client, get(upstream_.url("/v1/models")));
  ASSERT_TRUE(second) << second.error().description;
  EXPECT_EQ(run(second->body->read_all()).value_or("?"), "{}");
  EXPECT_EQ(upstream_.connections_accepted(), 2u);
}

// Waves of concurrent requests reuse the connections the first wave opened
// (the cache's bound follows the load instead of closing connections while
// transfers still need them), and once the load is over the connections
// beyond the few kept are closed without waiting for the full idle time.
TEST_P(HttpClient, ABurstsConnectionsAreReusedThenClosed) {
  // The delay keeps all 12 requests of a wave open at the same time, so none of the first wave can
  // take over a connection that another has finished with.
  upstream_.on("GET", "/slow", Reply::json(200, "{}").with_delay(100ms));
  hc::ClientSettings settings;
  settings.max_idle_per_host = 2;
  settings.burst_idle_timeout = 300ms;
  auto client = make_client(settings);
  constexpr int kConcurrent = 12;
  for (int wave = 0; wave < 3; ++wave) {
    // The coroutines hold these counters by reference, which is allowed because the loop below
    // leaves the wave only after all 12 have finished.
    int done = 0, ok = 0;
    for (int i = 0; i < kConcurrent; ++i) {
      // The lambda itself is passed, not the awaitable it would return, so co_spawn keeps the
      // closure alive for as long as the coroutine runs.
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        auto response = co_await client->send(get(upstream_.url("/slow")));
        if (response && (co_await response->body->read_all()).value_or("?") == "{}") ++ok;
        // Counted whether or not the answer was good, so that a failed request shows as a lower
        // `ok` and does not leave the wave waiting.
        ++done;
      }, asio::detached);
    }
    io_.restart();
    while (done < kConcurrent) io_.run_one();
    EXPECT_EQ(ok, kConcurrent) << "wave " << wave;
  }
  // Three waves of 12 make 36 requests on 12 connections. The count of closed ones must still be
  // zero, although max_idle_per_host is only 2: trimming to that number between waves would force
  // later waves to connect again.
  EXPECT_EQ(upstream_.connections_accepted(), std::size_t{kConcurrent});
  EXPECT_EQ(upstream_.connections_closed(), 0u);

  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (upstream_.connections_closed() < kConcurrent && std::chrono::steady_clock::now() < give_up) {
    io_.restart();
    io_.run_for(20ms);
  }
  EXPECT_EQ(upstream_.connections_closed(), std::size_t{kConcurrent});

  // A single request afterwards keeps its connection for the idle time.
  auto one = send(*client, get(upstream_.url("/slow")));
  ASSERT_TRUE(one) << one.error().description;
  ASSERT_TRUE(run(one->body->read_all()));
  io_.restart();
  // 600 ms is twice the burst time-out, so if a lone connection fell under the burst rule, it
  // would be counted here as a thirteenth close.
  io_.run_for(600ms);
  EXPECT_EQ(upstream_.connections_accepted(), std::size_t{kConcurrent} + 1);
  EXPECT_EQ(upstream_.connections_closed(), std::size_t{kConcurrent});
}

TEST_P(HttpClient, TwoClientsNeverShareConnections) {
  upstream_.on("GET", "/v1/models", Reply::json(200, "{}"));
  // If the clients shared a cache, the second would find the first one's idle connection to the
  // same server, and the count below would be 1.
  auto a = make_client();
  auto b = make_client();
  for (auto* client : {a.get(), b.get()}) {
    auto response = send(*client, get(upstream_.url("/v1/models")));
    ASSERT_TRUE(response) << response.error().description;
    ASSERT_TRUE(run(response->body->read_all()));
  }
  EXPECT_EQ(upstream_.connections_accepted(), 2u);
}

// A kept connection the server closed without answering is not an error of
// the request: it goes again on a new connection.
TEST_P(HttpClient, AKeptConnectionClosedWithoutAnswerIsRetriedOnANewOne) {
  // The steps are used up in order: the first request gets its answer on connection one, the
  // second arrives on that same connection and is closed on, and its repeat on connection two gets
  // the last reply. The caller sees only the two answers.
  upstream_.on_sequence("POST", "/v1/chat/completions",
                        {Reply::json(200, R"({"n":1})"), Reply::close_without_answer(), Reply::json(200, R"({"n":2})")});
  auto client = make_client();
  for (const char* expected : {R"({"n":1})", R"({"n":2})"}) {
    hc::Request request = get(upstream_.url("/v1/chat/completions"));
    request.method = "POST";
    request.body = "{}";
    auto response = send(*client, request);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(run(response->body->read_all()).value_or("?"), expected);
  }
  EXPECT_EQ(upstream_.connections_accepted(), 2u);
  // Three requests for two calls: the repeat is a whole new request, so the client must still have
  // the POST body at hand until an answer comes.
  EXPECT_EQ(upstream_.requests().size(), 3u);
}

// A server on loopback that answers each connection with fixed bytes once
// the request head is in, then closes it.
class CannedServer {
 public:
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
  // back. A connection is queued from listen() on, so a client may connect before the thread
  // reaches accept. A fatal assertion cannot be used in a constructor, so a failed set-up is
  // recorded with ADD_FAILURE.
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "canned server: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and the answer are in place. One thread serves the connections
    // one after another, and it ends when accept fails, which the destructor brings about.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the answer goes out, so a client that has read its answer also finds the
        // connection in accepted().
        ++accepted_;
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the request head; a request body is not awaited. If
        // the client goes away earlier, the loop ends and the answer is sent regardless, with
        // MSG_NOSIGNAL so that a broken connection does not raise SIGPIPE.
        while (got.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting down the listening socket wakes the accept in the thread, which then returns. The
    // join has to follow, because destroying a std::thread that is still joinable ends the
    // process.
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int accepted() const { return accepted_.load(); }

 private:
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the server thread and read by the test's, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Bodies that end with the connection, chunked bodies with extensions and
// trailers, answers cut short and answers that are not HTTP.
TEST_P(HttpClient, AnswersFramedEveryWay) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> body;  // none: reading fails
    // Left empty where only the failure itself is required, as for the bad chunk size.
    std::optional<hc::TransportErrorKind> kind = std::nullopt;
  };
  // In the chunked row "5;x=y" announces five bytes, "hello", with an extension to be ignored; six
  // more bytes, " world", follow, and the zero chunk ends the body, so the trailer X-T must not
  // appear in it. The short answer promises 10 bytes and closes after 3, which must not pass for a
  // complete body.
  const std::vector<Case> cases = {
      {"ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", "hello world"},
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nold", "old"},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       "hello world"},
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt,
       hc::TransportErrorKind::connection_reset},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", std::nullopt},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    auto response = send(*client, get(server.url("/x")));
    // A broken answer may be noticed while sending or while reading, so both outcomes are folded
    // into one result and the cases need not say which.
    std::expected<std::string, hc::TransportError> body =
        response ? run(response->body->read_all()) : std::unexpected(response.error());
    if (c.body) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().description;
      EXPECT_EQ(*body, *c.body) << c.name;
      EXPECT_EQ(response->status, 200) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name << ": " << *body;
      if (c.kind) {
        EXPECT_EQ(body.error().kind, *c.kind) << c.name << ": " << body.error().description;
      }
    }
    // A connection its answer closes is never used again.
    auto again = send(*client, get(server.url("/x")));
    // The outcome is not checked, since half the point of some rows is that it fails; reading only
    // brings the exchange to its end.
    if (again) (void)run(again->body->read_all());
    // Two calls, two connections. Fewer would mean that a closed connection was used again, and
    // more that a failure on a new connection had been retried.
    EXPECT_EQ(server.accepted(), 2) << c.name;
  }
}

// A single field may take most of the answer's head: a value past 64 KiB
// (well within the head limit) arrives whole, like any other.
TEST_P(HttpClient, AFieldLongerThan64KibArrivesWhole) {
  // 70 KiB is 71680 bytes, past the 65536 of a 64 KiB buffer.
  const std::string big(70 * 1024, 'v');
  CannedServer server("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto client = make_client();
  auto response = send(*client, get(server.url("/x")));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("x-big"), big);
  auto body = run(response->body->read_all());
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(*body, "ok");
}

// Fields keep the order they arrived in, a repeated one included.
TEST_P(HttpClient, RepeatedFieldsKeepTheirArrivalOrder) {
  CannedServer server(
      "HTTP/1.1 200 OK\r\nX-Multi: one\r\nContent-Type: text/plain\r\nx-multi: two\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\nok");
  auto client = make_client();
  auto response = send(*client, get(server.url("/x")));
  ASSERT_TRUE(response) << response.error().description;
  // The two x-multi fields are neither joined nor moved next to each other. Names come out in
  // lower case, and the fields that only steer the connection are listed with the rest.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x-multi", "one"}, {"content-type", "text/plain"}, {"x-multi", "two"}, {"content-length", "2"},
      {"connection", "close"}};
  EXPECT_EQ(response->headers, expected);
  auto body = run(response->body->read_all());
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(*body, "ok");
}

TEST_P(HttpClient, AnswerThatIsNotHttpFails) {
  CannedServer server("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  auto client = make_client();
  auto response = send(*client, get(server.url("/x")));
  ASSERT_FALSE(response);
  // The test asks for a failure with some description and leaves its kind open.
  EXPECT_FALSE(response.error().description.empty());
}

TEST(HttpClientPlainOrigin, AddressLiteralsOverPlainHttpOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> endpoint;  // address and port, when served by the built-in client
    std::string host;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/chat/completions", "127.0.0.1:8080", "127.0.0.1:8080", "/v1/chat/completions"},
      {"HTTP://127.0.0.1:8080/x?y=1", "127.0.0.1:8080", "127.0.0.1:8080", "/x?y=1"},
      {"http://10.0.0.7/v1", "10.0.0.7:80", "10.0.0.7", "/v1"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000", "127.0.0.1:9000", "/"},
      {"http://127.0.0.1:9000?a=b", "127.0.0.1:9000", "127.0.0.1:9000", "/?a=b"},
      {"http://[::1]:8080/v1", "[::1]:8080", "[::1]:8080", "/v1"},
      {"http://[::1]/v1", "[::1]:80", "[::1]", "/v1"},
      // Everything else stays with libcurl.
      {"https://127.0.0.1:8080/v1", std::nullopt, "", ""},
      {"http://localhost:8080/v1", std::nullopt, "", ""},
      {"http://example.test/v1", std::nullopt, "", ""},
      {"http://user:pw@127.0.0.1:8080/v1", std::nullopt, "", ""},
      {"http://127.1:8080/v1", std::nullopt, "", ""},
      {"http://0x7f.0.0.1/v1", std::nullopt, "", ""},
      {"http://127.0.0.1:0/v1", std::nullopt, "", ""},
      {"http://127.0.0.1:65536/v1", std::nullopt, "", ""},
      {"http://127.0.0.1:/v1", std::nullopt, "", ""},
      {"http://127.0.0.1:80a/v1", std::nullopt, "", ""},
      {"http://[fe80::1%eth0]:80/v1", std::nullopt, "", ""},
      {"http://[::1/v1", std::nullopt, "", ""},
      {"http://127.0.0.1/v1#part", std::nullopt, "", ""},
      {"http://256.0.0.1/v1", std::nullopt, "", ""},
      {"http://", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto origin = hc::detail::plain_origin(c.url);
    if (!c.endpoint) {
      EXPECT_FALSE(origin) << c.url;
      continue;
    }
    ASSERT_TRUE(origin) << c.url;
    const auto& ep = origin->endpoint;
    // to_string writes an IPv6 address without brackets; they are added to match the table, where
    // they keep the port apart from the address.
    const std::string address = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    EXPECT_EQ(address + ":" + std::to_string(ep.port()), *c.endpoint) << c.url;
    EXPECT_EQ(origin->host, c.host) << c.url;
    EXPECT_EQ(origin->target, c.target) << c.url;
  }
}

TEST(HttpClientErrors, KindsComeFromTheResultCode) {
  using hc::detail::failure_kind;
  using K = hc::TransportErrorKind;
  struct Case {
    CURLcode code;
    long os_errno;
    K expected;
  };
  // For CURLE_COULDNT_CONNECT the system error decides: ECONNREFUSED is a refusal, ETIMEDOUT a
  // time-out, anything else here a plain connect failure. A TLS code keeps its kind even with
  // ECONNRESET beside it.
  const std::vector<Case> cases = {
      {CURLE_URL_MALFORMAT, 0, K::invalid_request},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, K::invalid_request},
      {CURLE_COULDNT_RESOLVE_HOST, 0, K::name_resolution},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, K::name_resolution},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, K::connection_refused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, K::connect_failed},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, K::connect_failed},
      {CURLE_COULDNT_CONNECT, 0, K::connect_failed},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, K::timed_out},
      {CURLE_OPERATION_TIMEDOUT, 0, K::timed_out},
      {CURLE_PEER_FAILED_VERIFICATION, 0, K::tls},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, K::tls},
      {CURLE_SSL_CACERT_BADFILE, 0, K::tls},
      {CURLE_RECV_ERROR, ECONNRESET, K::connection_reset},
      {CURLE_SEND_ERROR, EPIPE, K::connection_reset},
      {CURLE_GOT_NOTHING, 0, K::connection_reset},
      {CURLE_PARTIAL_FILE, 0, K::connection_reset},
      {CURLE_WEIRD_SERVER_REPLY, 0, K::protocol},
      {CURLE_HTTP2, 0, K::protocol},
      {CURLE_HTTP2_STREAM, 0, K::protocol},
      {CURLE_BAD_CONTENT_ENCODING, 0, K::protocol},
      {CURLE_OUT_OF_MEMORY, 0, K::out_of_resources},
      {CURLE_ABORTED_BY_CALLBACK, 0, K::cancelled},
      {CURLE_WRITE_ERROR, 0, K::cancelled},
      {CURLE_FAILED_INIT, 0, K::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_kind(c.code, c.os_errno), c.expected) << c.code << " errno " << c.os_errno;
    // The pair carries the same kind and the same text.
    const auto both = hc::detail::transport_failure(c.code, c.os_errno, false);
    EXPECT_EQ(both.kind, c.expected) << c.code;
    EXPECT_EQ(both.description, hc::detail::describe_failure(c.code, c.os_errno, false)) << c.code;
  }
}

TEST(HttpClientErrors, DescriptionsNameTheirKind) {
  using hc::detail::describe_failure;
  struct Case {
    CURLcode code;
    long os_errno;
    // Selects the wording for a failure after the response head: the same time-out reads
    // "operation timed out" without it and "error decoding response body: operation timed out"
    // with it.
    bool head;
    std::string expected;
  };
  const std::vector<Case> exact = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, "error sending request: Connection refused (connect error)"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, "error sending request: dns error: failed to resolve host"},
      {CURLE_OPERATION_TIMEDOUT, 0, false, "operation timed out"},
      {CURLE_OPERATION_TIMEDOUT, 0, true, "error decoding response body: operation timed out"},
      {CURLE_URL_MALFORMAT, 0, false, "builder error: invalid URL"},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, false, "builder error: invalid URL"},
      {CURLE_RECV_ERROR, ECONNRESET, true, "error decoding response body: connection reset"},
      {CURLE_GOT_NOTHING, 0, false, "error sending request: connection closed before message completed"},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(describe_failure(c.code, c.os_errno, c.head), c.expected) << c.code;
  }

  const auto unreachable = describe_failure(CURLE_COULDNT_CONNECT, ENETUNREACH, false);
  // Only the opening is fixed for this error, as the words after it are not part of what the test
  // asks for.
  EXPECT_TRUE(unreachable.starts_with("error sending request: connect error: ")) << unreachable;
  EXPECT_FALSE(contains(unreachable, "Connection refused"));

  // Detail text from the TLS library may span lines. The inner line break becomes one space and
  // the trailing one is dropped, so the description stays on a single line.
  const auto tls = describe_failure(CURLE_PEER_FAILED_VERIFICATION, 0, false,
                                    "SSL certificate problem:\nself-signed certificate\r\n");
  EXPECT_EQ(tls, "error sending request: tls handshake failed: SSL certificate problem: self-signed certificate");
  const auto tls_plain = describe_failure(CURLE_SSL_CONNECT_ERROR, 0, false);
  EXPECT_TRUE(tls_plain.starts_with("error sending request: tls handshake failed: ")) << tls_plain;

  // No kind borrows another's words.
  for (CURLcode code : {CURLE_RECV_ERROR, CURLE_SEND_ERROR, CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING,
                        CURLE_WEIRD_SERVER_REPLY, CURLE_HTTP2, CURLE_COULDNT_RESOLVE_HOST}) {
    // Seven codes, each before and after the head, make 14 texts. ECONNRESET goes in with all of
    // them, even the DNS failure, so an error number that does not belong to the code must not
    // bring in another kind's words.
    for (bool head : {false, true}) {
      const auto text = describe_failure(code, ECONNRESET, head);
      EXPECT_FALSE(contains(text, "connect error")) << text;
      EXPECT_FALSE(contains(text, "timed out")) << text;
      EXPECT_FALSE(contains(text, "Connection refused")) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

TEST_P(HttpClient, ABodyMayOutliveTheContextThatStartedIt) {
  // The context goes first (a test's own, or the runtime's at exit); the
  // reader dropped afterwards must not touch what died with it.
  upstream_.on("GET", "/half", Reply::stall_after_head(200, sse_data("first")));
  auto client = make_client();
  std::shared_ptr<hc::BodyReader> body;
  {
    // The context dies at the closing brace while the transfer is still open, since the server
    // stalls after the first event. The client and `body` are declared outside the block so that
    // both outlive it.
    asio::io_context own;
    std::optional<std::expected<hc::Response, hc::TransportError>> response;
    asio::co_spawn(own, client->send(get(upstream_.url("/half"))),
                   [&](std::exception_ptr, std::expected<hc::Response, hc::TransportError> r) { response = std::move(r); });
    while (!response) own.run_one();
    ASSERT_TRUE(*response) << (*response).error().description;
    // Copies the shared pointer. The response goes at the end of the block, and this copy keeps
    // the reader alive past it, to be dropped when its context no longer exists.
    body = (**response).body;
  }
  EXPECT_TRUE(upstream_.wait_for_closed_connections(1));  // the context's shutdown ended the transfer
  body.reset();
  client.reset();
}

TEST_P(HttpClient, OneClientServesContextsOnSeveralThreads) {
  // Each context drives its own transfers; they never wait for each other.
  upstream_.on("GET", "/v1/models", Reply::json(200, R"({"data":[]})"));
  auto client = make_client();
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread runs a context of its own, and only the client and the server are shared
      // between them. The captured locals stay valid because every thread is joined before the
      // test ends.
      asio::io_context io;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          auto op = client->send(get(upstream_.url("/v1/models")));
          auto response = co_await std::move(op);
          // A failed request is skipped and not reported on the spot; it shows in the total, which
          // has to reach 4 times 20, or 80.
          if (!response) continue;
          auto read = response->body->read_all();
          auto text = co_await std::move(read);
          if (text && *text == R"({"data":[]})") ++good;
        }
      }, asio::detached);
      io.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// The suffix names the transport in a test's full name, for example
// Transports/HttpClient.ReadAllStopsAtItsLimit/Builtin, so a filter can pick one of them. The
// suites written with plain TEST take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Transports, HttpClient, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Builtin" : "Libcurl"; });
