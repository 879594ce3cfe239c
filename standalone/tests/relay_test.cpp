// Relaying backend answers: error classes, the 502 reply for an answer that
// cannot be relayed, usage capture from event streams and whole bodies, the
// audit event each relay sends exactly once, and the mlx channel-marker filter.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "standalone/src/routes/v1/relay.hpp"
#include "standalone/src/state.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"

using namespace orvane_standalone;
namespace asio = boost::asio;
namespace hc = orvane_core::http_client;
namespace audit = orvane_core::audit;
namespace chat = orvane_standalone::routes::v1::chat;

namespace {

// Scripted upstream bodies go through the relay wrappers and the marker filter, and the tests
// compare the bytes that come out with the audit event that lands in the queue. The fixture owns
// one io_context, the receiving end of that queue and the application state holding the sending
// end, and each coroutine is driven to its end on that context before the next step. A test that
// reads the event first lets go of its stream, because a relay stopped midway sends nothing until
// it is destroyed. The constant is the largest line or body, 16777216 bytes, from which the tests
// still expect counts to be read.
constexpr std::size_t kCaptureLimit = std::size_t{16} * 1024 * 1024;

using ReadItem = std::expected<std::optional<std::string>, hc::TransportError>;

// One scripted answer of the fake upstream body.
struct Step {
  // Chunk hands out the text as bytes and Fail uses it as the error description, while Hang
  // ignores it.
  enum class Kind { Chunk, Fail, Hang };
  Kind kind = Kind::Chunk;
  std::string text;
};
Step chunk(std::string s) { return {Step::Kind::Chunk, std::move(s)}; }
Step fail(std::string s) { return {Step::Kind::Fail, std::move(s)}; }
Step hang() { return {Step::Kind::Hang, {}}; }

// The upstream body: hands out its script in order, then the end. Counts its
// own destruction so tests can see that a relay let go of it.
class ScriptedBody final : public hc::BodyReader {
 public:
  // The counter may be null. It is shared with the test, so it can still be read after the body is
  // gone.
  explicit ScriptedBody(std::vector<Step> steps, std::shared_ptr<int> destroyed = nullptr)
      : steps_(std::move(steps)), destroyed_(std::move(destroyed)) {}
  ~ScriptedBody() override {
    if (destroyed_) ++*destroyed_;
  }

  // The position moves on before a step is carried out, so a failure is reported once and the
  // following call goes on to the next step. Past the last step each call reports the end again,
  // which lets a caller ask once more after the end.
  asio::awaitable<ReadItem> next() override {
    if (pos_ >= steps_.size()) co_return ReadItem(std::nullopt);
    // The reference stays valid across the wait below because the script is not changed after
    // construction. The body itself must outlive the pending call.
    const Step& s = steps_[pos_++];
    if (s.kind == Step::Kind::Chunk) co_return ReadItem(s.text);
    // The error kind is the same for each scripted failure. Tests tell failures apart by the
    // description alone.
    if (s.kind == Step::Kind::Fail) co_return ReadItem(std::unexpected(hc::TransportError{hc::TransportErrorKind::connection_reset, s.text}));
    // A backend that never answers; only cancellation ends the wait.
    auto ex = co_await asio::this_coro::executor;
    // The latest possible time point keeps the timer from expiring. Cancelling it makes the wait
    // throw out of the coroutine, so the line that reports the end is not reached in that case.
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return ReadItem(std::nullopt);
  }

 private:
  std::vector<Step> steps_;
  std::size_t pos_ = 0;
  std::shared_ptr<int> destroyed_;
};

std::shared_ptr<hc::BodyReader> body(std::vector<Step> steps, std::shared_ptr<int> destroyed = nullptr) {
  return std::make_shared<ScriptedBody>(std::move(steps), std::move(destroyed));
}

std::vector<Step> chunks(std::initializer_list<std::string> texts) {
  std::vector<Step> out;
  for (const auto& p : texts) out.push_back(chunk(p));
  return out;
}

// `text` cut into chunks of at most `size` bytes.
std::vector<Step> split(const std::string& text, std::size_t size) {
  // An empty text gives no steps at all, and the size must be above zero or the loop would not
  // advance. For example, 512 bytes cut by 100 give five chunks of 100 bytes and one of 12.
  std::vector<Step> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(chunk(text.substr(i, size)));
  return out;
}

// head + 'x' padding + tail, exactly `total` bytes long.
std::string padded(const std::string& head, std::size_t total, const std::string& tail) {
  // The total must be at least the combined length of head and tail. The subtraction is unsigned,
  // so a smaller total would wrap to a huge padding length.
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// The body holds the bytes received before the stream stopped. The error stays unset after a
// normal end, so its presence alone tells an interruption from an end.
struct Relayed {
  std::string body;
  std::optional<std::string> error;
};

// The stream is taken by value, so the coroutine keeps it alive while it is suspended. A caller
// with its own copy still holds the relay open after this returns and must reset that copy to
// destroy it.
asio::awaitable<Relayed> pull_all(std::shared_ptr<http::BodyStream> stream) {
  Relayed r;
  for (;;) {
    http::StreamItem item = co_await stream->next();
    if (item.kind == http::StreamItem::Kind::Data) {
      r.body += item.data;
      continue;
    }
    // Whatever is not data ends the loop, and the stream is not asked again after that.
    if (item.kind == http::StreamItem::Kind::Error) r.error = item.error;
    break;
  }
  co_return r;
}

// Leaves the stream in the middle of its body, which is what the drop and cancellation tests need.
// The item kind is not checked, so n must not exceed the number of chunks the script can still
// give.
asio::awaitable<std::string> pull_n(std::shared_ptr<http::BodyStream> stream, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    http::StreamItem item = co_await stream->next();
    out += item.data;
  }
  co_return out;
}

// Every chunk the filter gives out, in order; an error ends the list.
struct Filtered {
  std::vector<std::string> given;
  std::optional<std::string> error;
  bool ends_after = false;  // the call after the last item reports the end
};

// Asks the filter once more after its end or its error, to check that it has settled. A repeated
// error or a late chunk would leave ends_after false.
asio::awaitable<Filtered> pull_filter(std::shared_ptr<hc::BodyReader> filter) {
  Filtered f;
  for (;;) {
    auto item = co_await filter->next();
    if (!item) {
      f.error = item.error().description;
      break;
    }
    // The outer level has been checked for an error above. An empty inner optional is the regular
    // end, while an empty string passes this test and is recorded as a chunk.
    if (!*item) break;
    f.given.push_back(std::move(**item));
  }
  auto after = co_await filter->next();
  f.ends_after = after.has_value() && !after->has_value();
  co_return f;
}

// Stands for what a request handler has filled in before relaying starts. The error fields, the
// time to first chunk and the response text stay unset, so a test that finds one set knows the
// relay did it.
audit::AuditEvent handler_event(std::int16_t status = 200) {
  audit::AuditEvent e;
  e.model_id = "llama-3";
  e.server_id = "gpu-box";
  e.client_ip = "127.0.0.1";
  e.status_code = status;
  return e;
}

// The arguments run prompt, completion, total, but the JSON puts completion first. The blank line
// at the end closes the event, so the data line is complete and can be read at once.
std::string sse_usage(int p, int c, int t) {
  return "data: {\"usage\":{\"completion_tokens\":" + std::to_string(c) + ",\"prompt_tokens\":" + std::to_string(p) +
         ",\"total_tokens\":" + std::to_string(t) + "}}\n\n";
}

class Relay : public ::testing::Test {
 protected:
  // The sending end of the queue moves into the state, and the receiving end stays with the
  // fixture. Both members are optionals because their values exist only once the pool and the
  // channel have been made.
  void SetUp() override {
    auto pool = orvane_test::open_pool(":memory:");
    auto [tx, rx] = audit::channel(100, io_.get_executor());
    rx_.emplace(std::move(rx));
    state_.emplace(orvane_test::test_state(pool, std::move(tx)));
  }

  // Runs one coroutine to its end and returns its result, or rethrows what it threw. The context
  // runs until it has no work left, so the future is ready by the time it is read. Work that waits
  // forever would block here, so a hanging body has to be driven by hand.
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto fut = asio::co_spawn(io_, std::move(work), asio::use_future);
    // A context that ran out of work stays stopped, and a second run would return at once without
    // doing anything. Restarting it allows several calls in one test.
    io_.restart();
    io_.run();
    return fut.get();
  }

  // Everything the relays have handed to the audit queue so far.
  std::vector<audit::AuditEvent> events() {
    std::vector<audit::AuditEvent> out;
    // The count is checked before each receive, so the coroutine is not started on an empty queue.
    // Draining also means that a second call returns only the events sent since the first.
    while (rx_->queued() > 0) {
      auto e = run(rx_->receive());
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  std::shared_ptr<http::BodyStream> sse(std::shared_ptr<hc::BodyReader> inner, audit::AuditEvent e = handler_event()) {
    return chat::make_auditing_stream(std::move(inner), *state_, std::move(e), chat::Clock::now());
  }
  // With keep set, a body that parses as JSON is also stored in the event's response text. Without
  // it the relay still reads usage and the error class from the body but leaves that text unset.
  std::shared_ptr<http::BodyStream> passthrough(std::shared_ptr<hc::BodyReader> inner, bool keep = false,
                                                audit::AuditEvent e = handler_event()) {
    return chat::make_passthrough_stream(std::move(inner), *state_, std::move(e), chat::Clock::now(), keep);
  }

  // Relays the whole body, drops the wrapper and returns its single event.
  audit::AuditEvent relay_fully(std::shared_ptr<http::BodyStream> stream, Relayed* relayed = nullptr) {
    Relayed r = run(pull_all(stream));
    // Callers pass the stream as a temporary, so this releases the last reference and destroys the
    // relay. It has to happen before the queue is read, so that an event sent on destruction is
    // counted too.
    stream.reset();
    if (relayed) *relayed = std::move(r);
    auto evs = events();
    // A second event fails the test just as a missing one does. The check does not return early,
    // so the line below gives a default event instead of reading the front of an empty list.
    EXPECT_EQ(evs.size(), 1u);
    return evs.empty() ? audit::AuditEvent{} : std::move(evs.front());
  }

  // The spaces around the level keep the match to the whole word, so a longer word containing it
  // is not counted.
  std::vector<std::string> warn_lines() const { return log_.matching(" WARN "); }

  // Members are destroyed in reverse order: the state with its sender, then the receiver, then the
  // context. The context must stay declared before the other two because the queue was built on
  // its executor. The log capture comes first and so covers the lifetime of them all.
  orvane_test::LogCapture log_;
  asio::io_context io_;
  std::optional<audit::AuditReceiver> rx_;
  std::optional<state::AppState> state_;
};

} // namespace

// ---- error classes -----------------------------------------------------------

TEST(RelayClassify, RulesOrderAndStatusFallbacks) {
  struct Case {
    std::uint16_t status;
    std::optional<hc::TransportErrorKind> transport;
    // No body and an empty body are different inputs. An empty one still takes the place of the
    // transport kind, so 503 with a name resolution failure and "" falls through to the status
    // class.
    std::optional<std::string_view> body;
    std::optional<std::string> expected;
  };
  const std::optional<std::string> none;
  using K = hc::TransportErrorKind;
  // The rules are tried in the order template, model, schema, timeout, connection, and the status
  // decides only when none matches. "OOM while compiling grammar" holds a model word and a schema
  // word and comes out as model_error. Text rules also apply below 400: 399 with "Jinja" is a
  // template error, though 302 with no text has no class.
  const Case cases[] = {
      // 2xx is never an error, whatever the text says.
      {200, std::nullopt, "template not found", none},
      {299, K::timed_out, std::nullopt, none},
      // One row per word of each rule.
      {500, std::nullopt, "bad FilterExpression", "template_error"},
      {500, std::nullopt, "Jinja failed", "template_error"},
      {500, std::nullopt, "chat template", "template_error"},
      {500, std::nullopt, "slot unavailable", "model_error"},
      {500, std::nullopt, "model not found", "model_error"},
      {400, std::nullopt, "OOM", "model_error"},
      {500, std::nullopt, "out of memory", "model_error"},
      {400, std::nullopt, "context length exceeded", "model_error"},
      {404, std::nullopt, R"({"error":{"code":"model_not_found"}})", "model_error"},
      {400, std::nullopt, "bad grammar", "schema_error"},
      {400, std::nullopt, "json schema", "schema_error"},
      {422, std::nullopt, R"({"detail":"unresolved $ref"})", "schema_error"},
      {504, std::nullopt, "upstream timed out", "timeout"},
      {504, std::nullopt, "timeout", "timeout"},
      {504, std::nullopt, "deadline exceeded", "timeout"},
      // A transport failure by its kind.
      {502, K::timed_out, std::nullopt, "timeout"},
      {502, K::connection_refused, std::nullopt, "connection_error"},
      {502, K::name_resolution, std::nullopt, "connection_error"},
      {502, K::connect_failed, std::nullopt, "connection_error"},
      {502, K::tls, std::nullopt, "upstream_5xx"},
      {502, K::connection_reset, std::nullopt, "upstream_5xx"},
      {502, K::protocol, std::nullopt, "upstream_5xx"},
      {502, K::out_of_resources, std::nullopt, "upstream_5xx"},
      {502, K::invalid_request, std::nullopt, "upstream_5xx"},
      {502, K::other, std::nullopt, "upstream_5xx"},
      {500, std::nullopt, "upstream Connection refused", "connection_error"},
      {500, std::nullopt, "dns error: no such host", "connection_error"},
      {500, std::nullopt, "connect error", "connection_error"},
      {500, std::nullopt, "network unreachable", "connection_error"},
      // Earlier rules win.
      {500, std::nullopt, "Jinja: model not found", "template_error"},
      {500, std::nullopt, "OOM while compiling grammar", "model_error"},
      {500, std::nullopt, "schema deadline", "schema_error"},
      {500, std::nullopt, "timed out: Connection refused", "timeout"},
      // Case-sensitive.
      {400, std::nullopt, "oom", "upstream_4xx"},
      {502, std::nullopt, "connection refused", "upstream_5xx"},
      // The body, even empty, hides the transport kind; the two never combine.
      {503, K::name_resolution, "", "upstream_5xx"},
      {500, K::timed_out, "all good", "upstream_5xx"},
      // Status alone.
      {404, std::nullopt, std::nullopt, "upstream_4xx"},
      {400, std::nullopt, "", "upstream_4xx"},
      {499, std::nullopt, std::nullopt, "upstream_4xx"},
      {500, std::nullopt, std::nullopt, "upstream_5xx"},
      {65535, std::nullopt, std::nullopt, "upstream_5xx"},
      {302, std::nullopt, std::nullopt, none},
      {399, std::nullopt, "Jinja", "template_error"},
      {100, std::nullopt, std::nullopt, none},
      {0, std::nullopt, std::nullopt, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::classify_error(c.status, c.transport, c.body), c.expected)
        << c.status << " transport=" << (c.transport ? static_cast<int>(*c.transport) : -1)
        << " body=" << c.body.value_or("<none>");
  }
}

TEST(RelayBuildError, AnswersBadGatewayAndLogs) {
  // The capture has to exist before the call, or the line logged by it would be missed.
  orvane_test::LogCapture log;
  auto r = chat::relay_build_error("invalid header value \"x\"");
  const auto lines = log.lines();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The whole body is compared as text, so key order matters as well as content. The quotes in the
  // reason are escaped here, while the log line below carries them as they came.
  EXPECT_EQ(r.body,
            R"({"error":{"code":502,"message":"Upstream response could not be relayed: invalid header value \"x\"","type":"server_error"}})");
  EXPECT_EQ(r.stream, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR orvane_standalone::routes::v1::chat: could not build response from upstream — "
                          "likely an invalid header value (CR/LF) error=invalid header value \"x\""),
            std::string::npos)
      << lines[0];
}

TEST(RelayReadI32, LowBitsOfSixtyFourBitIntegers) {
  using orvane_core::json::Json;
  struct Case {
    const char* json;
    std::int32_t expected;
  };
  // Integers that fit 64 bits keep their low 32 bits: 4294967303 is 2^32 + 7 and reads 7. Values
  // of another type read 0, including 2.0, which is a whole number but not written as an integer.
  const Case cases[] = {
      {"7", 7},
      {"-3", -3},
      {"4294967303", 7},             // 2^32 + 7
      {"2147483648", INT32_MIN},     // 2^31 wraps
      {"9223372036854775807", -1},   // largest that fits 64 bits
      {"9223372036854775808", 0},    // too large
      {"-9223372036854775808", 0},   // low 32 bits are all zero
      {"1.5", 0},
      {"2.0", 0},
      {"\"12\"", 0},
      {"null", 0},
      {"true", 0},
  };
  for (const auto& c : cases) {
    // The value comes from the real parser rather than being built by hand, so the reader meets
    // the number type that the parser chooses for each text.
    auto v = orvane_core::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(chat::read_i32(&*v), c.expected) << c.json;
  }
  // A null pointer stands for a missing key and reads 0, the same as a value of the wrong type.
  EXPECT_EQ(chat::read_i32(nullptr), 0);
}

// The usage counts a whole answer gives, read from a document of it: what
// the passthrough relay read before it stopped building one.
std::optional<std::array<std::int32_t, 3>> usage_from_document(const std::string& body,
                                                               const std::array<std::int32_t, 3>& before) {
  auto doc = orvane_core::json::parse(body);
  // No result means that the text is not valid JSON, which is the case where read_usage has to
  // return false.
  if (!doc) return std::nullopt;
  // A valid document without a usage key at the top level keeps the earlier counts. A usage key
  // nested deeper does not count.
  if (!doc->is_object() || !doc->contains("usage")) return before;
  const auto& usage = (*doc)["usage"];
  // Once a usage key is present, whatever cannot be read becomes zero instead of keeping the old
  // count. A null usage therefore turns 11, 12, 13 into 0, 0, 0.
  auto count = [&](const char* key) {
    if (!usage.is_object()) return std::int32_t{0};
    auto it = usage.find(key);
    return it == usage.end() ? std::int32_t{0} : chat::read_i32(&*it);
  };
  return std::array<std::int32_t, 3>{count("prompt_tokens"), count("completion_tokens"), count("total_tokens")};
}

TEST(RelayReadUsage, AgreesWithADocumentOfTheBody) {
  // Two objects around 127 arrays make 129 levels of nesting, and the next text has 128. That
  // second text also puts total_tokens beside usage rather than inside it, so that count must not
  // be picked up.
  const std::string too_deep = "{\"usage\":{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}}";
  const std::string deep_enough = "{\"usage\":{\"x\":" + std::string(126, '[') + std::string(126, ']') +
                                  "},\"total_tokens\":1}";
  const std::string bodies[] = {
      R"({"id":"c","choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}})",
      R"({"usage":{"total_tokens":3}})",
      R"({"usage":{"prompt_tokens":4294967303,"completion_tokens":2147483648,"total_tokens":9223372036854775807}})",
      R"({"usage":{"prompt_tokens":9223372036854775808,"completion_tokens":-3,"total_tokens":-9223372036854775808}})",
      R"({"usage":{"prompt_tokens":1.0,"completion_tokens":"2","total_tokens":true}})",
      R"({"usage":{"prompt_tokens":1e2,"completion_tokens":null,"total_tokens":[3]}})",
      R"({"usage":{"prompt_tokens":{"n":1},"total_tokens":5}})",
      R"({"usage":{"prompt_tokens":123456789012345678901234567890}})",
      R"({"usage":null})",
      R"({"usage":7})",
      R"({"usage":[{"total_tokens":5}]})",
      R"({"id":"no usage"})",
      R"({"choices":[{"usage":{"total_tokens":5}}],"x":{"usage":{"total_tokens":6}}})",
      R"([{"usage":{"total_tokens":5}}])",
      R"("usage")",
      R"({"usage":{"total_tokens":1,"prompt_tokens":2},"usage":{"completion_tokens":3}})",
      R"({"usage":{"total_tokens":1},"usage":null})",
      R"({"usage":{"total_tokens":1,"total_tokens":"x"}})",
      R"({"usage":{"total_tokens":"x","total_tokens":4}})",
      too_deep,
      deep_enough,
      "",
      "not json",
      R"({"usage":{"total_tokens":3}} trailing)",
      R"({"usage":{"total_tokens":3})",
      R"({"usage":{"total_tokens":03}})",
      "{\"usage\":{\"total_tokens\":3},\"note\":\"\xc3\x28\"}",
      R"({"usage":{"total_tokens":3},"note":"\udc00"})",
      R"({"\u0075sage":{"total_tokens":8}})",
      "{\"usage\":{\"total_tokens\":3}}\r\n",
  };
  // Three different nonzero values show apart the possible mistakes: a count wrongly cleared, one
  // wrongly kept, and two that were swapped.
  const std::array<std::int32_t, 3> before = {11, 12, 13};
  for (const auto& body : bodies) {
    audit::AuditEvent event;
    event.prompt_tokens = before[0];
    event.completion_tokens = before[1];
    event.total_tokens = before[2];
    const auto expected = usage_from_document(body, before);
    // The return value says whether the body is valid JSON, not whether it held any usage. A body
    // with only an id returns true and leaves the counts alone.
    EXPECT_EQ(chat::read_usage(body, event), expected.has_value()) << body;
    const std::array<std::int32_t, 3> got = {event.prompt_tokens, event.completion_tokens, event.total_tokens};
    // After a failed read the event must be untouched, even when the usage object came before the
    // broken part, as in the row with trailing text.
    EXPECT_EQ(got, expected.value_or(before)) << body;
  }
}

// ---- event streams -------------------------------------------------------------

TEST_F(Relay, SseUsageCaptureTable) {
  struct Case {
    const char* name;
    std::vector<Step> in;
    // Expected counts in the order prompt, completion, total.
    std::int32_t p, c, t;
  };
  const std::string big = "4294967303";  // 2^32 + 7
  // Usage counts only when its total reads as nonzero, and then it replaces what came before.
  // Timings fill in only while no such usage has been seen, and their total is the sum: prompt 12
  // and predicted 30 give 42. A total of 2.0 reads 0, so the whole usage object is passed over and
  // its prompt count of 1 is lost too.
  const Case cases[] = {
      {"usage", chunks({"data: {\"choices\":[]}\n\n", sse_usage(3, 4, 7)}), 3, 4, 7},
      {"zero usage total, then timings",
       chunks({sse_usage(0, 0, 0), "data: {\"timings\":{\"predicted_n\":30,\"prompt_n\":12}}\n\n"}), 12, 30, 42},
      {"usage null, timings in the same event",
       chunks({"data: {\"timings\":{\"predicted_n\":1,\"prompt_n\":1},\"usage\":null}\n\n"}), 1, 1, 2},
      {"later usage replaces timings",
       chunks({"data: {\"timings\":{\"predicted_n\":30,\"prompt_n\":12}}\n\n", sse_usage(5, 6, 11)}), 5, 6, 11},
      {"later usage replaces usage", chunks({sse_usage(1, 1, 2), sse_usage(5, 6, 11)}), 5, 6, 11},
      {"later zero total keeps usage", chunks({sse_usage(5, 6, 11), sse_usage(0, 0, 0)}), 5, 6, 11},
      {"timings after usage ignored",
       chunks({sse_usage(5, 6, 11), "data: {\"timings\":{\"predicted_n\":30,\"prompt_n\":12}}\n\n"}), 5, 6, 11},
      {"timings summing to zero ignored", chunks({"data: {\"timings\":{\"predicted_n\":0,\"prompt_n\":0}}\n\n"}), 0,
       0, 0},
      {"line split over chunks", chunks({"data: {\"usage\":{\"prompt_tok", "ens\":2,\"total_tokens\":9}}", "\n\n"}),
       2, 0, 9},
      {"CRLF line ends", chunks({"data: {\"usage\":{\"total_tokens\":4}}\r\n\r\n"}), 0, 0, 4},
      {"several lines in one chunk, last unterminated",
       chunks({sse_usage(1, 2, 3) + ": keep-alive\nevent: message\n" + "data: {\"usage\":{\"total_tokens\":8}}"}), 1,
       2, 3},
      {"[DONE] ignored", chunks({sse_usage(1, 2, 3), "data: [DONE]\n\n"}), 1, 2, 3},
      {"data without blank ignored", chunks({"data:{\"usage\":{\"total_tokens\":4}}\n\n"}), 0, 0, 0},
      {"non-JSON data ignored", chunks({"data: {\"usage\":\n", "data: hello\n"}), 0, 0, 0},
      {"32-bit readings",
       chunks({"data: {\"usage\":{\"completion_tokens\":-3,\"prompt_tokens\":" + big + ",\"total_tokens\":9}}\n"}), 7,
       -3, 9},
      {"fraction reads 0", chunks({"data: {\"usage\":{\"prompt_tokens\":1.5,\"total_tokens\":2}}\n"}), 0, 0, 2},
      {"fractional total is no total", chunks({"data: {\"usage\":{\"prompt_tokens\":1,\"total_tokens\":2.0}}\n"}), 0,
       0, 0},
      // A line that is not UTF-8 is relayed unread; the next line is read.
      {"invalid UTF-8 line skipped alone",
       chunks({"data: {\"usage\":{\"total_", "\xff\xfe\n", "data: {\"usage\":{\"total_tokens\":5}}\n"}), 0, 0, 5},
  };
  for (const auto& c : cases) {
    std::string sent;
    for (const auto& s : c.in) sent += s.text;
    Relayed r;
    auto e = relay_fully(sse(body(c.in)), &r);
    // The client gets exactly the upstream bytes, including lines that the reader skips or cannot
    // parse.
    EXPECT_EQ(r.body, sent) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(e.prompt_tokens, c.p) << c.name;
    EXPECT_EQ(e.completion_tokens, c.c) << c.name;
    EXPECT_EQ(e.total_tokens, c.t) << c.name;
    // What the handler set stays; nothing is marked as an error.
    EXPECT_EQ(e.status_code, 200) << c.name;
    EXPECT_EQ(e.server_id, "gpu-box") << c.name;
    EXPECT_EQ(e.client_ip, "127.0.0.1") << c.name;
    EXPECT_FALSE(e.error_type) << c.name;
    EXPECT_FALSE(e.error_message) << c.name;
    EXPECT_FALSE(e.response_raw) << c.name;
    // This check stops the test on failure because the lines below read the value. The first chunk
    // cannot come later than the end, so the latency is at least as large.
    ASSERT_TRUE(e.ttft_ms) << c.name;
    EXPECT_GE(*e.ttft_ms, 0) << c.name;
    EXPECT_GE(e.latency_ms, *e.ttft_ms) << c.name;
  }
  // Covers all rows together: lines that are not JSON or not UTF-8 are skipped without a warning.
  EXPECT_TRUE(warn_lines().empty());
}

// A character of several bytes split between two reads, at every position:
// the usage event after it is always counted.
TEST_F(Relay, SseMultiByteCharacterSplitAnywhereKeepsUsage) {
  // The content holds characters of two, three and four bytes. A cut inside one leaves each chunk
  // invalid as UTF-8 on its own, so the check has to be made on the joined line and not on the
  // chunk.
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\"}}]}\n\n" +
                           sse_usage(3, 4, 7);
  // Cuts run from 1 to one below the length, so neither chunk is empty. They also fall inside the
  // usage line and between the two line feeds that end an event.
  for (std::size_t at = 1; at < text.size(); ++at) {
    Relayed r;
    auto e = relay_fully(sse(body(chunks({text.substr(0, at), text.substr(at)}))), &r);
    EXPECT_EQ(r.body, text) << at;
    EXPECT_EQ(e.total_tokens, 7) << at;
    EXPECT_EQ(e.prompt_tokens, 3) << at;
  }
}

TEST_F(Relay, SseEmptyBodyHasNoTimeToFirstChunk) {
  // The first read already reports the end, yet relay_fully still requires one event for the
  // request.
  auto e = relay_fully(sse(body({})));
  EXPECT_FALSE(e.ttft_ms);
  EXPECT_EQ(e.total_tokens, 0);
  // Even an empty first chunk counts as the first one.
  auto e2 = relay_fully(sse(body(chunks({""}))));
  EXPECT_TRUE(e2.ttft_ms);
}

TEST_F(Relay, SseErrorAfterBytesMarksTheEventAndLogsTwice) {
  // Colons fill the text up to 512 bytes, which makes six chunks with the last one 12 bytes long.
  // The usage line is complete before the padding starts, so it has been read by the time the
  // failure arrives.
  auto steps = split(sse_usage(2, 3, 5) + std::string(512 - sse_usage(2, 3, 5).size(), ':'), 100);
  steps.push_back(fail("connection reset by peer"));
  Relayed r;
  auto e = relay_fully(sse(body(steps)), &r);
  EXPECT_EQ(r.body.size(), 512u);
  // The client side sees the transport description, while the event's message gives the number of
  // bytes already relayed. The event's status also changes from 200 to 502.
  EXPECT_EQ(r.error, "connection reset by peer");
  EXPECT_EQ(e.status_code, 502);
  EXPECT_EQ(e.error_type, "stream_error");
  EXPECT_EQ(e.error_message, "Stream interrupted after 512 bytes");
  EXPECT_EQ(e.total_tokens, 5);  // what was captured before the break still counts
  EXPECT_TRUE(e.ttft_ms);
  const auto warns = warn_lines();
  // The list is indexed below, so a wrong count has to stop the test here. The first line carries
  // the cause and the second names the backend.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("WARN orvane_standalone::routes::v1::chat: SSE stream error "
                          "error=connection reset by peer bytes=512"),
            std::string::npos)
      << warns[0];
  EXPECT_NE(warns[1].find("WARN orvane_standalone::routes::v1::chat: streaming response interrupted "
                          "backend=gpu-box bytes=512"),
            std::string::npos)
      << warns[1];
}

TEST_F(Relay, SseDroppedMidStreamSendsOneUnmarkedEvent) {
  auto destroyed = std::make_shared<int>(0);
  // This line has no line feed. The chunk that would end it is third in the script and is not
  // pulled, so a total of 50 in the event would mean that an unfinished line was read.
  const std::string unfinished = "data: {\"usage\":{\"total_tokens\":50}}";
  auto stream = sse(body(chunks({sse_usage(1, 2, 3), unfinished, "\n\n"}), destroyed));
  EXPECT_EQ(run(pull_n(stream, 2)), sse_usage(1, 2, 3) + unfinished);
  // Two chunks have been relayed and the stream is still held, so nothing may be in the queue yet.
  EXPECT_TRUE(events().empty());
  stream.reset();  // the client went away
  // Exactly one destruction shows that the relay held the last reference to the upstream body and
  // released it together with itself.
  EXPECT_EQ(*destroyed, 1);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].status_code, 200);
  EXPECT_FALSE(evs[0].error_type);
  EXPECT_FALSE(evs[0].error_message);
  EXPECT_EQ(evs[0].total_tokens, 3);  // the unfinished line was never read
  EXPECT_TRUE(evs[0].ttft_ms);
  EXPECT_TRUE(warn_lines().empty());
}

TEST_F(Relay, CancelledWaitPassesThroughThenDropSendsTheEvent) {
  for (bool event_stream : {true, false}) {
    auto inner = body({chunk("data: {}\n\n"), hang()});
    auto stream = event_stream ? sse(inner) : passthrough(inner);
    // Drops the test's own reference, so that from here on the relay alone keeps the upstream body
    // alive.
    inner.reset();
    run(pull_n(stream, 1));

    asio::cancellation_signal cancel;
    // The coroutine starts only when it is spawned below. The stream is held by the test
    // throughout, because the pending read works on it.
    auto pending = stream->next();
    auto fut = asio::co_spawn(io_, std::move(pending),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    io_.restart();
    // Polling runs the handlers that are ready and then returns. A full run would block here,
    // since the timer in the hanging body does not expire.
    io_.poll();  // runs until the upstream read waits
    cancel.emit(asio::cancellation_type::terminal);
    // Delivers the cancellation to the waiting coroutine. Without it the future would not become
    // ready and reading it would block.
    io_.run();
    EXPECT_THROW(fut.get(), boost::system::system_error) << event_stream;
    // A cancelled read alone is not the end of a relay, so no event may be sent until the stream
    // is destroyed.
    EXPECT_TRUE(events().empty()) << event_stream;

    stream.reset();
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u) << event_stream;
    EXPECT_EQ(evs[0].status_code, 200);
    EXPECT_FALSE(evs[0].error_type);
    EXPECT_FALSE(evs[0].error_message);
  }
  EXPECT_TRUE(warn_lines().empty());
}

TEST_F(Relay, SseLongLineIsDroppedAndReadingResumes) {
  // A usage line past the limit is not read; the next line is, so its timings
  // count (they would not after a captured usage total).
  const std::string usage_head = "data: {\"usage\":{\"prompt_tokens\":50,\"total_tokens\":99},\"pad\":\"";
  const std::string rest = "data: {\"timings\":{\"predicted_n\":2,\"prompt_n\":1}}\n\n";
  struct Case {
    std::size_t line_bytes;  // without its line feed
    std::int32_t p, c, t;
  };
  // A line of 16777216 bytes is still read and gives its usage total of 99. One byte more and the
  // line is skipped, so the timings after it apply: prompt 1 plus predicted 2 gives 3.
  const Case cases[] = {
      {kCaptureLimit, 50, 0, 99},
      {kCaptureLimit + 1, 1, 2, 3},
  };
  for (const auto& c : cases) {
    // The extra byte is the line feed in the tail, which does not count towards the limit.
    const std::string sent = padded(usage_head, c.line_bytes + 1, "\"}\n") + rest;
    Relayed r;
    auto e = relay_fully(sse(body(split(sent, 1 << 20))), &r);
    EXPECT_EQ(r.body.size(), sent.size());
    // Comparing to a plain truth value keeps a failure from printing two texts of 16 MiB each.
    EXPECT_TRUE(r.body == sent);
    EXPECT_EQ(e.prompt_tokens, c.p) << c.line_bytes;
    EXPECT_EQ(e.completion_tokens, c.c) << c.line_bytes;
    EXPECT_EQ(e.total_tokens, c.t) << c.line_bytes;
  }
}

// ---- passthrough ---------------------------------------------------------------

TEST_F(Relay, PassthroughReadsTheWholeBodyTable) {
  struct Case {
    const char* name;
    std::int16_t status;
    bool keep;
    std::vector<Step> in;
    std::int32_t p, c, t;
    std::optional<std::string> error_type;
    std::optional<std::string> response_raw;
  };
  const std::optional<std::string> none;
  // The error class comes from the status and the body text together. Usage follows the 32-bit
  // reading, so 4294967303 gives 7, and a body kept for the event is written again without spaces
  // and with sorted keys.
  const Case cases[] = {
      {"usage split over chunks", 200, false,
       chunks({"{\"id\":\"x\",\"usage\":{\"prompt_tok", "ens\":4294967303,\"completion_tokens\":2,\"total_tokens\":9}}"}),
       7, 2, 9, none, none},
      {"500 body names a missing model", 500, false,
       chunks({R"({"error":{"message":"model not found","type":"invalid_request_error"}})"}), 0, 0, 0, "model_error",
       none},
      {"400 body without rule words", 400, false, chunks({R"({"error":"bad input"})"}), 0, 0, 0, "upstream_4xx",
       none},
      {"usage null reads zero", 200, false, chunks({R"({"usage":null})"}), 0, 0, 0, none, none},
      {"kept compact and sorted", 200, true,
       chunks({"{ \"usage\": {\"total_tokens\": 3},\n  \"b\": [1, 2],", " \"a\": {\"y\": true, \"x\": null} }"}), 0, 0,
       3, none, R"({"a":{"x":null,"y":true},"b":[1,2],"usage":{"total_tokens":3}})"},
      {"kept error body", 503, true, chunks({R"({"error": "busy"})"}), 0, 0, 0, "upstream_5xx",
       R"({"error":"busy"})"},
  };
  for (const auto& c : cases) {
    auto pre = handler_event(c.status);
    pre.error_type = "set by handler";  // replaced by the classification
    std::string sent;
    for (const auto& s : c.in) sent += s.text;
    Relayed r;
    auto e = relay_fully(passthrough(body(c.in), c.keep, pre), &r);
    // The client gets the original spacing and key order. Only the copy in the event is rewritten.
    EXPECT_EQ(r.body, sent) << c.name;
    EXPECT_EQ(e.status_code, c.status) << c.name;
    EXPECT_EQ(e.prompt_tokens, c.p) << c.name;
    EXPECT_EQ(e.completion_tokens, c.c) << c.name;
    EXPECT_EQ(e.total_tokens, c.t) << c.name;
    // In the rows with status 200 the expected class is none, so a class set earlier has to be
    // cleared and not just replaced by another one.
    EXPECT_EQ(e.error_type, c.error_type) << c.name;
    EXPECT_EQ(e.response_raw, c.response_raw) << c.name;
    EXPECT_FALSE(e.error_message) << c.name;
    EXPECT_TRUE(e.ttft_ms) << c.name;
  }
}

TEST_F(Relay, PassthroughNonJsonBodyChangesNothing) {
  auto pre = handler_event(500);
  pre.prompt_tokens = 1;
  pre.completion_tokens = 2;
  pre.total_tokens = 3;
  pre.error_type = "upstream_5xx";
  pre.response_raw = "kept";
  Relayed r;
  // The text contains the word template, which would give template_error if it were classified.
  // The class staying upstream_5xx shows that a body that is not JSON skips classification along
  // with the counts.
  auto e = relay_fully(passthrough(body(chunks({"Internal ", "Server Error: template"})), true, pre), &r);
  EXPECT_EQ(r.body, "Internal Server Error: template");
  EXPECT_EQ(e.prompt_tokens, 1);
  EXPECT_EQ(e.completion_tokens, 2);
  EXPECT_EQ(e.total_tokens, 3);
  EXPECT_EQ(e.error_type, "upstream_5xx");
  EXPECT_EQ(e.response_raw, "kept");
  EXPECT_EQ(e.status_code, 500);
}

TEST_F(Relay, PassthroughInterruptionCountsBytesWithoutLogging) {
  auto steps = chunks({std::string(60, 'a'), std::string(40, 'b')});
  steps.push_back(fail("timed out reading body"));
  Relayed r;
  // Keeping is switched on, yet no response text may be stored for a body that broke off. The two
  // chunks of 60 and 40 bytes give the 100 in the message.
  auto e = relay_fully(passthrough(body(steps), true), &r);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.error, "timed out reading body");
  EXPECT_EQ(e.status_code, 502);
  EXPECT_EQ(e.error_type, "stream_error");
  EXPECT_EQ(e.error_message, "Response interrupted after 100 bytes");
  EXPECT_FALSE(e.response_raw);
  // An interrupted event stream logs two warnings, but here the log must hold no line at any
  // level.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Relay, PassthroughDroppedMidBodySendsOneUnmarkedEvent) {
  auto destroyed = std::make_shared<int>(0);
  // The second chunk is not pulled, so the relay has captured only the opening part of the JSON
  // when it is dropped.
  auto stream = passthrough(body(chunks({"{\"usage\":{\"total_tokens\":", "5}}"}), destroyed), true);
  run(pull_n(stream, 1));
  stream.reset();
  EXPECT_EQ(*destroyed, 1);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].status_code, 200);
  EXPECT_EQ(evs[0].total_tokens, 0);  // half a document does not parse
  EXPECT_FALSE(evs[0].error_type);
  EXPECT_FALSE(evs[0].error_message);
  EXPECT_FALSE(evs[0].response_raw);
}

TEST_F(Relay, PassthroughStopsCapturingPastTheLimit) {
  // The padding falls inside the string that this opens, so the text is valid JSON at either
  // length. Only the size can make the two results differ.
  const std::string head = "{\"usage\":{\"total_tokens\":7},\"pad\":\"";
  // Exactly at the limit the body is still read.
  auto at = relay_fully(passthrough(body(split(padded(head, kCaptureLimit, "\"}"), 1 << 20)), true));
  EXPECT_EQ(at.total_tokens, 7);
  EXPECT_TRUE(at.response_raw);

  // One byte more: relayed whole, but no usage, class or response text.
  const std::string over = padded(head, kCaptureLimit + 1, "\"}");
  // If this body were classified, status 500 would replace the handler's class. Finding that class
  // unchanged shows that the step was skipped.
  auto pre = handler_event(500);
  pre.error_type = "set by handler";
  Relayed r;
  auto e = relay_fully(passthrough(body(split(over, 1 << 20)), true, pre), &r);
  EXPECT_TRUE(r.body == over);
  EXPECT_EQ(e.total_tokens, 0);
  EXPECT_EQ(e.error_type, "set by handler");
  EXPECT_FALSE(e.response_raw);

  // An interruption still counts every byte relayed.
  auto steps = split(over, 1 << 20);
  steps.push_back(fail("reset"));
  auto broken = relay_fully(passthrough(body(steps)));
  // The expected count is 16777217, one more than the capture limit, so counting has to go on
  // after capturing has stopped.
  EXPECT_EQ(broken.error_message, "Response interrupted after " + std::to_string(kCaptureLimit + 1) + " bytes");
}

// ---- channel markers -----------------------------------------------------------

TEST(RelayStripChannelTokens, Cases) {
  struct Case {
    std::string in, out;
  };
  // Four markers are removed, with a bar allowed on either side, both or neither, and the match is
  // case-sensitive. Removal repeats until none is left: "a<|cha<|chan<channel>nel|>nnel|>b"
  // becomes "a<|cha<|channel|>nnel|>b", then "a<|channel|>b", then "ab".
  const Case cases[] = {
      {"plain text, no markers", "plain text, no markers"},
      {"<|channel|>word", "word"},
      {"a<|channel|>b<channel|>c<|channel>d<channel>e", "abcde"},
      {"{\"content\":\"<channel>hi\"}", "{\"content\":\"hi\"}"},
      {"x <|channel", "x <|channel"},         // cut short at the end
      {"1 < 2 <b> <Channel>", "1 < 2 <b> <Channel>"},
      {"<<|channel|>", "<"},
      {"<|channel|><|channel|>", ""},
      // Removing one marker must not leave another behind.
      {"<|chan<channel>nel|>", ""},
      {"a<|cha<|chan<channel>nel|>nnel|>b", "ab"},
      {"<<channel>channel>x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::strip_channel_tokens(c.in), c.out) << c.in;
}

TEST_F(Relay, ChannelFilterTable) {
  struct Case {
    const char* name;
    std::vector<Step> in;
    std::vector<std::string> out;
    std::optional<std::string> error;
  };
  // Each upstream chunk gives one item, holding back an ending that could still grow into a
  // marker. "a<|chan" gives "a"; the rest joins "<channel>nel|>z", where removing the inner marker
  // completes the outer one and leaves "z". A chunk that is held or removed whole gives an empty
  // string. Bytes still held at the end come out as one extra item, but after an error they are
  // dropped.
  const Case cases[] = {
      {"marker inside one chunk goes at once", chunks({"hi<|channel|>there, world!"}), {"hithere, world!"}, {}},
      {"marker at the very end of a chunk", chunks({"ab<|channel|>", "cd"}), {"ab", "cd"}, {}},
      {"marker split across chunks",
       chunks({"0123456789<|chan", "nel|>0123456789abcdef"}),
       {"0123456789", "0123456789abcdef"},
       {}},
      {"marker split near a short next chunk", chunks({"xxxxxxxxxxxx<|chan", "nel|>y"}), {"xxxxxxxxxxxx", "y"}, {}},
      {"marker spread over many chunks", chunks({"a<", "|chan", "nel", "|", ">z"}), {"a", "", "", "", "z"}, {}},
      {"marker formed by removing another", chunks({"a<|chan", "<channel>nel|>z"}), {"a", "z"}, {}},
      {"prefix that does not become a marker", chunks({"see <chan", "ge>"}), {"see ", "<change>"}, {}},
      {"cut short at the end of the body", chunks({"hello <|chan"}), {"hello ", "<|chan"}, {}},
      {"lone < held and then given out", chunks({"a <", " b"}), {"a ", "< b"}, {}},
      {"no markers passes through", chunks({"{\"a\":1}\n", "1 < 2\n"}), {"{\"a\":1}\n", "1 < 2\n"}, {}},
      {"error drops the held bytes", {chunk("ab<|ch"), fail("connection reset")}, {"ab"}, "connection reset"},
      {"empty body", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto f = run(pull_filter(chat::mlx_channel_filter(body(c.in))));
    EXPECT_EQ(f.given, c.out) << c.name;
    EXPECT_EQ(f.error, c.error) << c.name;
    EXPECT_TRUE(f.ends_after) << c.name;
  }
}

// Whatever the chunk boundaries, the filter gives out what stripping the
// whole text at once gives, and never a marker: each text is cut at every
// pair of byte positions into three chunks.
TEST_F(Relay, ChannelFilterMatchesTheWholeTextAtEveryCut) {
  const std::string texts[] = {
      "a<|channel|>b", "a<channel|>b", "a<|channel>b", "a<channel>b",
      // A marker that appears only once an inner one is removed.
      "x<|chan<channel>nel|>y", "<|chan<chan<channel>nel>nel|>", "<<channel>channel>!",
      "a<|cha<|chan<channel>nel|>nnel|>b",
      // Prefixes that come to nothing.
      "1 < 2 <chan ge> <|channel x", "<<<|<chan",
  };
  for (const auto& text : texts) {
    const std::string want = chat::strip_channel_tokens(text);
    // The bounds include 0 and the full length, and j may equal i, so empty chunks occur in each
    // of the three places. A text of 13 bytes gives 105 combinations.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        // Each cut needs a new filter, because a filter carries held bytes from one chunk to the
        // next.
        auto f = run(pull_filter(chat::mlx_channel_filter(
            body(chunks({text.substr(0, i), text.substr(i, j - i), text.substr(j)})))));
        std::string got;
        for (const auto& piece : f.given) got += piece;
        ASSERT_EQ(got, want) << text << " cut at " << i << " and " << j;
      }
    }
  }
  // The case a one-chunk look-back missed: the first prefix must wait too.
  auto f = run(pull_filter(chat::mlx_channel_filter(body(chunks({"<|chan<chan", "nel>nel|>z"})))));
  // The whole first chunk is held and gives an empty item. Joined with the second it is
  // "<|chan<channel>nel|>z", which loses the inner marker, then the outer one, and leaves "z".
  EXPECT_EQ(f.given, (std::vector<std::string>{"", "z"}));
}

TEST_F(Relay, ChannelFilterReleasesUpstreamAfterItsLastChunk) {
  auto destroyed = std::make_shared<int>(0);
  auto filter = chat::mlx_channel_filter(body(chunks({"ab<|chan"}), destroyed));
  auto f = run(pull_filter(filter));
  EXPECT_EQ(f.given, (std::vector<std::string>{"ab", "<|chan"}));
  // The test still holds the filter here, so the count can only come from the filter letting go of
  // the upstream body by itself once it has reached the end.
  EXPECT_EQ(*destroyed, 1);
}

TEST_F(Relay, ChannelFilterFeedsTheEventStreamRelay) {
  // The filter is itself a body reader, so it can stand between the upstream and the relay. The
  // first marker is split over two chunks inside a JSON string, and the relay reads its lines
  // after the markers are gone.
  auto inner = chat::mlx_channel_filter(body(
      chunks({"data: {\"choices\":[{\"delta\":{\"content\":\"<|chan", "nel|>hi<channel>\"}}]}\n\n", sse_usage(2, 1, 3)})));
  Relayed r;
  auto e = relay_fully(sse(inner), &r);
  EXPECT_EQ(r.body, "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n" + sse_usage(2, 1, 3));
  EXPECT_EQ(e.total_tokens, 3);
}
