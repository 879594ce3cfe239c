// Model-name resolution and the request rewrites of the chat road, as tables
// over hand-built snapshots; transport failures through the handler against
// loopback ports.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/closed_port.hpp"

#include "core/src/adapters/adapter.hpp"
#include "db_fixture.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/routes/v1/chat.hpp"
#include "state_fixture.hpp"

using namespace orvane_standalone;
namespace chat = orvane_standalone::routes::v1::chat;
using orvane_core::json::Json;

namespace {

// An application state over an in-memory database, its audit queue kept.
class ChatState : public ::testing::Test {
 protected:
  // The pool and the queue come first because the state is built from both. The receiver is kept
  // so that tests can take out the events the code under test sends.
  void SetUp() override {
    pool_.emplace(orvane_test::open_pool(":memory:"));
    auto [tx, rx] = orvane_core::audit::channel(100, io_.get_executor());
    rx_.emplace(std::move(rx));
    state_.emplace(orvane_test::test_state(*pool_, std::move(tx)));
  }

  // Members are destroyed in reverse order: the state goes before the receiver and the pool it was
  // built with, and the io_context goes last because the queue uses its executor.
  boost::asio::io_context io_;
  std::optional<sqlite::Pool> pool_;
  std::optional<orvane_core::audit::AuditReceiver> rx_;
  std::optional<state::AppState> state_;
};

class Resolution : public ChatState {
 protected:
  // The base SetUp has to run first, since it creates the state that is filled here.
  void SetUp() override {
    ChatState::SetUp();
    namespace a = orvane_core::adapters;
    // Resolving a name makes no request, so all of these can share one address that nothing needs
    // to answer.
    state_->adapters->store({a::build_adapter("local", "llamacpp", "http://127.0.0.1:9", {}),
                             a::build_adapter("cloud", "openai", "http://127.0.0.1:9", {}),
                             a::build_adapter("sick", "openai", "http://127.0.0.1:9", {}),
                             a::build_adapter("", "openai", "http://127.0.0.1:9", {}),
                             a::build_adapter("multi", "openai", "http://127.0.0.1:9", {})});
    state_->health->store({{"local", true}, {"cloud", true}, {"sick", false}, {"", true}, {"multi", true}});
    health::ProviderConfig local;
    local.default_model = "llama-3";
    local.available_models = {"llama-3", "org_big"};
    // The alias maps the name clients send to the name the provider uses. The disabled list holds
    // the provider's name, so a request for "org_big" is refused only if the alias is applied
    // before the check. The refusal still quotes the name the client sent.
    local.model_aliases = {{"org_big", "org/big"}};
    local.disabled_models = {"org/big", "off-model"};
    // Here the map runs the other way, from the model to the name clients may use for it.
    local.client_aliases = {{"llama-3", "my__alias"}};
    health::ProviderConfig cloud;
    cloud.available_models = {"gpt-x"};
    cloud.client_aliases = {{"gpt-x", "local"}};  // an alias equal to a backend name wins
    health::ProviderConfig multi;
    multi.available_models = {"a", "b"};
    state_->provider_configs->store({{"local", local}, {"cloud", cloud}, {"multi", multi}, {"sick", {}}});
  }

  // Turns either outcome into one line of text, so that the table can hold plain strings. A
  // refusal shows its status and body, and ends in "+audit" with the server only if it carries an
  // audit event.
  std::string resolve(const std::string& name) {
    orvane_core::audit::AuditEvent base;
    auto r = chat::resolve(*state_, name, base, std::chrono::steady_clock::now());
    if (auto* ok = std::get_if<chat::Resolved>(&r)) return ok->backend + " -> " + ok->upstream_model;
    auto& refused = std::get<chat::Refused>(r);
    return std::to_string(refused.response.status) + " " + refused.response.body +
           (refused.event ? " +audit " + refused.event->server_id : "");
  }
};

} // namespace

TEST_F(Resolution, Table) {
  // The rows follow the order of the checks: a client alias first, then a split at the first "__",
  // then the bare backend name. Backend names are case-sensitive, so "Local" is unknown. Refusals
  // for a disabled model or an unknown explicit backend carry no audit event, while an unhealthy
  // backend and an unknown bare name do.
  const std::pair<std::string, std::string> cases[] = {
      {"local__llama-3", "local -> llama-3"},
      {"local", "cloud -> gpt-x"},                 // alias "local" wins over the bare backend name
      {"my__alias", "local -> llama-3"},           // an alias containing "__" wins over the explicit form
      {"local__", "local -> llama-3"},             // empty model: the default model
      {"local__local", "local -> llama-3"},        // same as the bare name
      {"multi", "multi -> multi"},                 // no default, several models: the name itself
      {"multi__a__b", "multi -> a__b"},            // cut at the first "__"
      {"local__org_big",
       R"(403 {"error":{"code":403,"message":"Model 'org_big' is disabled on provider 'local'","type":"invalid_request_error"}})"},
      {"local__off-model",
       R"(403 {"error":{"code":403,"message":"Model 'off-model' is disabled on provider 'local'","type":"invalid_request_error"}})"},
      {"Local__llama-3",
       R"(400 {"error":{"code":400,"message":"Unknown backend 'Local'","type":"invalid_request_error"}})"},
      {"__x", " -> x"},  // the empty backend name: this table has one, healthy, without a config
      {"sick__m",
       R"(503 {"error":{"code":503,"message":"Backend 'sick' is not healthy","type":"server_error"}} +audit sick)"},
      {"unknown",
       R"(400 {"error":{"code":400,"message":"Unknown model 'unknown'. Use 'backend__model' or the bare backend name. Auto-routing to a random healthy backend is disabled.","type":"invalid_request_error"}} +audit none)"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(resolve(name), expected) << name;
  }
}

TEST(ChatRewrite, BareNameModel) {
  // A requested name that is neither empty nor the backend's own is kept. Otherwise the default is
  // used, then the provider's model if it has exactly one, and failing that the requested name
  // unchanged. An empty default counts as none, which is why the third call gives "only".
  const std::vector<std::string> one = {"only"}, two = {"a", "b"};
  EXPECT_EQ(chat::provider_model_for_bare_name("m", "b", "d", two), "m");
  EXPECT_EQ(chat::provider_model_for_bare_name("b", "b", "d", two), "d");
  EXPECT_EQ(chat::provider_model_for_bare_name("", "b", std::string(""), one), "only");
  EXPECT_EQ(chat::provider_model_for_bare_name("b", "b", std::nullopt, two), "b");
  EXPECT_EQ(chat::provider_model_for_bare_name("", "b", std::nullopt, two), "");
}

TEST(ChatRewrite, StreamUsageTable) {
  struct Case {
    const char* body;
    const char* type;
    const char* expected;
  };
  // The option is added only when stream is the JSON value true and the provider type is one of
  // the four that get it here; the string "true" doesn't count. A missing or null stream_options
  // becomes an object and an existing object keeps its other keys. A client's own include_usage,
  // even false, is respected, and a value of another type is left alone.
  const Case cases[] = {
      {R"({"stream":true})", "ollama", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":null})", "mlx", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":true,"stream_options":{"x":1}})", "llamacpp", R"({"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream":true,"stream_options":{"include_usage":false}})", "lmstudio", R"({"stream":true,"stream_options":{"include_usage":false}})"},
      {R"({"stream":true,"stream_options":"x"})", "ollama", R"({"stream":true,"stream_options":"x"})"},
      {R"({"stream":true})", "openai", R"({"stream":true})"},
      {R"({"stream":true})", "vllm", R"({"stream":true})"},
      {R"({"stream":false})", "ollama", R"({"stream":false})"},
      {R"({"stream":"true"})", "ollama", R"({"stream":"true"})"},
      {R"({})", "ollama", R"({})"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case because the call edits the body in place. The comparison is on the
    // printed text, where include_usage comes before x although it was added later.
    Json body = Json::parse(c.body);
    chat::ensure_stream_usage(body, c.type);
    EXPECT_EQ(body.dump(), c.expected) << c.body << " " << c.type;
  }
}

TEST(ChatRewrite, ClientAddress) {
  http::Headers h;
  // The first entry is the one used, with the spaces around it trimmed. It counts only when the
  // last argument says the header may be trusted.
  h.add("x-forwarded-for", " 203.0.113.9 , 10.0.0.1");
  const http::Peer peer{"127.0.0.1", 4000};
  EXPECT_EQ(chat::client_address(h, peer, false), "127.0.0.1");
  EXPECT_EQ(chat::client_address(h, peer, true), "203.0.113.9");
  http::Headers blank;
  // The first entry is blank after trimming, so the peer's address is used instead; with no peer
  // either, there is no address at all.
  blank.add("x-forwarded-for", " , ");
  EXPECT_EQ(chat::client_address(blank, peer, true), "127.0.0.1");
  EXPECT_EQ(chat::client_address(blank, std::nullopt, true), std::nullopt);
  // Only exactly "1" trusts the header.
  EXPECT_FALSE(state::trust_forwarded_for_from(nullptr));
  EXPECT_FALSE(state::trust_forwarded_for_from("true"));
  EXPECT_FALSE(state::trust_forwarded_for_from(" 1"));
  EXPECT_TRUE(state::trust_forwarded_for_from("1"));
}

// ---- transport failures --------------------------------------------------------

namespace {

class TransportFailure : public ChatState {
 protected:
  void SetUp() override {
    ChatState::SetUp();
    // The connection is accepted and then closed without a reply, a different kind of failure from
    // the refused connection that the closed port gives.
    upstream_.on("POST", "/v1/chat/completions", orvane_test::Reply::close_without_answer());
    namespace a = orvane_core::adapters;
    // The aggregate tries "refusing" first and then "closing". The two fail in different ways, so
    // the reply shows whose failure was passed on.
    state_->adapters->store({a::build_adapter("refusing", "openai", closed_.url(), {}),
                             a::build_adapter("template-box", "openai", closed_.url(), {}),
                             a::build_adapter("closing", "openai", upstream_.url(""), {}),
                             a::build_aggregate_adapter("agg", "refusing", "m", "closing", "m")});
    state_->health->store({{"refusing", true}, {"template-box", true}, {"closing", true}, {"agg", true}});
    health::ProviderConfig agg;
    agg.default_model = "virtual";
    state_->provider_configs->store({{"agg", agg}});
  }

  // The reply to one chat request, and the audit event it made.
  std::pair<http::Response, orvane_core::audit::AuditEvent> chat(const std::string& model) {
    Json body = {{"model", model}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    // co_spawn only queues the handler on the io_context; nothing runs until run() below.
    auto fut = boost::asio::co_spawn(
        io_, chat::handler(*state_, orvane_core::auth::AuthInfo{}, std::nullopt, http::Headers{}, std::move(body)),
        boost::asio::use_future);
    // run() leaves the context stopped once it has no work left, so without a restart the second
    // request of a test would never run.
    io_.restart();
    io_.run();
    // Must come after run(): the handler runs on this same thread, and waiting earlier would block
    // forever. If the handler threw, get() throws it again here.
    http::Response reply = fut.get();
    std::vector<orvane_core::audit::AuditEvent> events;
    // Up to ten are taken, though one is expected, so that an extra event shows up as a wrong
    // count.
    rx_->take_ready(events, 10);
    EXPECT_EQ(events.size(), 1u) << model;
    // An empty list gives a default event, so a missing one fails the checks instead of reading
    // the front of an empty vector.
    return {std::move(reply), events.empty() ? orvane_core::audit::AuditEvent{} : events.front()};
  }

  orvane_test::ClosedPort closed_;
  orvane_test::FakeUpstream upstream_;
};

} // namespace

// The reply keeps the client's wording; the audit class comes from the
// failure's kind, never from words in the text or the backend's name.
TEST_F(TransportFailure, RepliesKeepTheTextAndTheClassComesFromTheKind) {
  struct Case {
    std::string model;
    std::string backend;  // as the reply names it
    std::string text;     // the client's description
    std::string error_type;
  };
  const Case cases[] = {
      {"refusing__m", "refusing", "error sending request: Connection refused (connect error)", "connection_error"},
      {"template-box__m", "template-box", "error sending request: Connection refused (connect error)",
       "connection_error"},
      {"closing__m", "closing", "error sending request: connection closed before message completed", "upstream_5xx"},
      // An aggregate whose members both fail answers under its own name with
      // the fallback's failure.
      {"agg__virtual", "agg", "error sending request: connection closed before message completed", "upstream_5xx"},
  };
  for (const auto& c : cases) {
    auto [reply, event] = chat(c.model);
    EXPECT_EQ(reply.status, 502) << c.model;
    // The client sees the failure text behind a prefix naming the backend, while the audit event
    // keeps the text alone. The body is compared as printed text, so key order counts as well.
    const Json expected = {{"error", {{"code", 502}, {"message", "Backend '" + c.backend + "' error: " + c.text},
                                      {"type", "server_error"}}}};
    EXPECT_EQ(reply.body, expected.dump()) << c.model;
    EXPECT_EQ(event.status_code, 502) << c.model;
    EXPECT_EQ(event.server_id, c.backend) << c.model;
    EXPECT_EQ(event.error_message, c.text) << c.model;
    EXPECT_EQ(event.error_type, c.error_type) << c.model;
  }
}
