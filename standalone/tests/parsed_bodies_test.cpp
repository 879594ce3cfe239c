// Parsed request bodies on the real router and server, with a parse room
// for one chat body at a time, a real SQLite file and a fake upstream: the
// routes that stream an answer let their document go when the stream
// starts, not when it ends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/auth/auth.hpp"
#include "core/src/json.hpp"
#include "core/src/runtime.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/routes/table.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/http_client.hpp"

using namespace orvane_standalone;
using orvane_core::json::Json;
using orvane_test::FakeUpstream;
using orvane_test::Reply;

namespace {

constexpr const char* kKey = "sk-orvane-parsed-test";
constexpr const char* kKeyId = "0f0e0d0c-0b0a-4909-8807-0605040302bb";

// Each chat body carries this many empty arrays: about 128 KB of parsed
// document, so the room below holds one body and not two.
constexpr std::size_t kPadding = 2000;
constexpr std::size_t kRoom = 200 * 1024;

Json padding() {
  Json extra = Json::array();
  for (std::size_t i = 0; i < kPadding; ++i) extra.push_back(Json::array());
  return extra;
}

std::string chunk(const std::string& content, bool last) {
  Json delta = last ? Json::object() : Json{{"content", content}};
  return Json{{"id", "c1"},
              {"object", "chat.completion.chunk"},
              {"created", 1},
              {"model", "m"},
              {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", last ? Json("stop") : Json()}}})}}
      .dump();
}

class ParsedBodies : public orvane_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(exec(std::string("INSERT INTO api_keys (id, name, key_hash) VALUES ('") + kKeyId + "', 'k', '" +
                   orvane_core::auth::sha256_hex(kKey) + "')"),
              "");
    auto [tx, rx] = orvane_core::audit::channel(1000, io_.get_executor());
    rx_.emplace(std::move(rx));
    state_.emplace(orvane_test::test_state(pool(), std::move(tx)));
    http::ServerOptions options;
    options.parsed_body_budget = kRoom;
    // Long enough never to pass while the room comes back, however slow
    // the machine.
    options.body_timeout = std::chrono::seconds(10);
    auto router = std::make_shared<http::Router>(routes::build(*state_));
    server_ = std::make_unique<http::Server>(runtime_.contexts(), router, options);
    ASSERT_TRUE(server_->bind("127.0.0.1:0"));
    server_->start();
    runtime_.start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_port());

    up_.on("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"m"}]})"));
    // A streamed answer waits at its second event for the test's gate.
    up_.on_request("POST", "/v1/chat/completions", [this](const orvane_test::RecordedRequest& r) {
      const auto body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("stream", false)) {
        return Reply::sse({orvane_test::sse_data(chunk("he", false)), orvane_test::sse_data(chunk("llo", false)),
                           orvane_test::sse_data(chunk("", true)), orvane_test::sse_data("[DONE]")})
            .held_by(gate_, 1);
      }
      return Reply::json(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
                              R"({"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
    });
    const std::string backend = Json{{"name", "up"}, {"type", "openai"}, {"base_url", up_.url("")}}.dump();
    const auto created = orvane_test::http(
        base_ + "/api/backends", {.method = "POST", .headers = {"Content-Type: application/json"}, .body = backend});
    ASSERT_EQ(created.status, 200) << created.body;
  }

  void TearDown() override {
    gate_->open();
    server_->shutdown_and_wait();
    runtime_.stop();
  }

  orvane_core::Runtime runtime_{2};
  boost::asio::io_context& io_ = runtime_.io();
  std::optional<orvane_core::audit::AuditReceiver> rx_;
  std::optional<state::AppState> state_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::shared_ptr<orvane_test::Gate> gate_ = std::make_shared<orvane_test::Gate>();
  FakeUpstream up_;
};

} // namespace

// With room for one body, a second request on the same route gets in while
// the first one's answer is still streaming: the first route let its
// document go when it handed over the stream.
TEST_F(ParsedBodies, AStreamedAnswerKeepsNoRoom) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  struct Case {
    const char* path;
    Json body;
    std::vector<std::string> headers;
    const char* streamed_text;  // a piece of the whole streamed answer
  };
  const Case cases[] = {
      {"/v1/chat/completions",
       {{"model", "up__m"}, {"messages", messages}, {"extra", padding()}},
       {std::string("Authorization: Bearer ") + kKey},
       "llo"},
      {"/v1/messages",
       {{"model", "up__m"}, {"max_tokens", 5}, {"messages", messages}, {"extra", padding()}},
       {std::string("x-api-key: ") + kKey},
       "llo"},
      {"/api/chat/completions", {{"model", "up__m"}, {"messages", messages}, {"extra", padding()}}, {}, "llo"},
  };
  std::size_t upstream_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_GT(orvane_core::json::document_cost(c.body), kRoom / 2);
    gate_ = std::make_shared<orvane_test::Gate>();
    auto headers = c.headers;
    headers.push_back("Content-Type: application/json");
    Json streamed = c.body;
    streamed["stream"] = true;
    auto first = std::async(std::launch::async, [&] {
      return orvane_test::http(base_ + c.path, {.method = "POST", .headers = headers, .body = streamed.dump()});
    });
    ASSERT_TRUE(up_.wait_for_requests(++upstream_requests));

    const auto second =
        orvane_test::http(base_ + c.path, {.method = "POST", .headers = headers, .body = c.body.dump()});
    EXPECT_EQ(second.status, 200) << second.body;
    ++upstream_requests;

    gate_->open();
    const auto whole = first.get();
    EXPECT_EQ(whole.status, 200) << whole.body;
    EXPECT_NE(whole.body.find(c.streamed_text), std::string::npos) << whole.body;
  }
}
