// Adapters, the snapshot refresh and the health monitor against a real fake
// upstream on loopback and a real SQLite file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/adapters/aggregate.hpp"
#include "core/src/adapters/openai_compat.hpp"
#include "core/src/log.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/routes/v1/models.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"

using namespace orvane_standalone;
namespace adapters = orvane_core::adapters;
using orvane_test::FakeUpstream;
using orvane_test::Reply;

namespace {

// Runs one coroutine to completion on a private io_context and returns its result. An exception
// thrown inside comes out of get(), so it fails the calling test.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// There is no value to return, but get() is still needed: it rethrows what the coroutine threw,
// which would otherwise go unnoticed.
void run_void(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  f.get();
}

// Builds the body of a model listing. The ids are pasted in without escaping, so they must not
// contain quotes or backslashes. An empty list gives "data":[].
std::string models_json(std::initializer_list<const char*> ids) {
  std::string s = R"({"object":"list","data":[)";
  bool first = true;
  for (const char* id : ids) {
    s += std::string(first ? "" : ",") + R"({"id":")" + id + R"("})";
    first = false;
  }
  return s + "]}";
}

} // namespace

TEST(Adapters, RequestsAndListing) {
  FakeUpstream up;
  // Of the four entries, two have a string id. The numeric id and the missing one are skipped
  // without failing the listing, and the repeated "a" is kept: removing duplicates is not the
  // adapter's job.
  up.on("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"a"},{"id":3},{"object":"model"},{"id":"a"}]})"));
  up.on("POST", "/v1/chat/completions", Reply::json(201, R"({"ok":true})"));
  auto a = adapters::build_adapter("b", "openai", up.url(), std::string("sk-1"));
  EXPECT_FALSE(a->transform_enabled());
  EXPECT_EQ(run(a->list_models()).value(), (std::vector<std::string>{"a", "a"}));
  auto resp = run(a->chat_completions(orvane_core::json::Json::parse(R"({"b":1,"a":{"d":2,"c":3}})")));
  ASSERT_TRUE(resp);
  // The upstream's own status comes through as it is, not flattened to 200.
  EXPECT_EQ(resp->status, 201);
  const auto sent = up.requests().back();
  // The body went in as b, a and d, c, and leaves with its keys sorted at both levels, so equal
  // requests give equal bytes.
  EXPECT_EQ(sent.body, R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  // A trailing slash is kept: plain concatenation.
  auto slash = adapters::build_adapter("s", "openai", up.url("/"), std::nullopt);
  (void)run(slash->health_check());
  // The base URL ends in a slash and the path begins with one, so both show up in the target. The
  // result of the probe is ignored, as only the request matters here.
  EXPECT_EQ(up.requests().back().target, "//v1/models");
  EXPECT_FALSE(up.requests().back().header("authorization"));

  // Registering the same route again replaces its reply. An error status yields a successful but
  // empty listing, whereas a 200 whose body is not JSON yields an error, so callers can tell the
  // two apart.
  up.on("GET", "/v1/models", Reply::json(404, R"({"error":"x"})"));
  EXPECT_EQ(run(a->list_models()).value(), std::vector<std::string>{});
  up.on("GET", "/v1/models", Reply::text(200, "<html>nope</html>", "text/html"));
  EXPECT_FALSE(run(a->list_models()));
}

// A probe judges by the status alone and within a time limit. The second half checks which
// adapters share an HTTP client and how a virtual aggregate behaves.
TEST(Adapters, HealthChecksAndClientSharing) {
  FakeUpstream up;
  auto a = adapters::build_adapter("b", "ollama", up.url(), std::nullopt);
  struct Case {
    Reply reply;
    bool healthy;
  };
  // The third reply sends its head and then stalls in the body, yet counts as healthy. The last
  // would be a 200, but it comes after six seconds, by which time the probe has given up.
  const Case cases[] = {
      {Reply::json(200, "{}"), true},
      {Reply::json(401, "{}"), false},
      {Reply::stall_after_head(200, "{\"da"), true},       // the body is never read
      {Reply::json(200, "{}").with_delay(std::chrono::seconds(6)), false},
  };
  for (const auto& c : cases) {
    up.on("GET", "/v1/models", c.reply);
    EXPECT_EQ(run(a->health_check()), c.healthy);
  }
  // Nothing is expected to listen on port 1 of loopback, so the connection is refused at once and
  // no fake upstream is needed.
  auto refused = adapters::build_adapter("r", "openai", "http://127.0.0.1:1", std::nullopt);
  EXPECT_FALSE(run(refused->health_check()));
  auto err = run(refused->chat_completions(orvane_core::json::Json::object()));
  // Failing to connect is an error with a message, unlike an HTTP error status, which is an answer
  // from the upstream.
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("Connection refused"), std::string::npos) << err.error().message;

  using adapters::openai_compat::OpenAiCompatAdapter;
  // client() belongs to the concrete class, so the pointer is cast down. The cast is unchecked and
  // holds only for types that are built as OpenAiCompatAdapter; an aggregate must not go through
  // it.
  auto same1 = std::static_pointer_cast<const OpenAiCompatAdapter>(adapters::build_adapter("x", "openai", "http://h:1", {}));
  auto same2 = std::static_pointer_cast<const OpenAiCompatAdapter>(adapters::build_adapter("y", "openai", "http://h:1", {}));
  auto other = std::static_pointer_cast<const OpenAiCompatAdapter>(adapters::build_adapter("z", "ollama", "http://h:1", {}));
  // Compares identity, not content. The names "x" and "y" differ but type and URL agree, so the
  // client is shared; with the same URL and another type it is a separate one.
  EXPECT_EQ(same1->client(), same2->client());
  EXPECT_NE(same1->client(), other->client());
  // The comparison is case-sensitive: "mlx" is a local engine, "MLX" is not.
  for (const char* t : {"mlx", "ollama", "llamacpp", "lmstudio"}) EXPECT_TRUE(adapters::is_local_engine_type(t)) << t;
  for (const char* t : {"vllm", "openai", "MLX", "aggregate"}) EXPECT_FALSE(adapters::is_local_engine_type(t)) << t;
  auto agg = adapters::build_aggregate_adapter("team", "m", "mm", "f", "fm");
  EXPECT_EQ(agg->backend_type(), "aggregate");
  // An aggregate has no upstream of its own to probe, so its own check reports false. Its real
  // health is derived from its two backings during the monitor's pass.
  EXPECT_FALSE(run(agg->health_check()));
  EXPECT_EQ(run(agg->chat_completions({})).error().message,
            "aggregate 'team' is virtual — resolve its backings in the router, do not call chat_completions directly");
}

// Checks how the outcomes of the main and the fallback attempt combine into one decision, without
// any network.
TEST(Adapters, AggregateDecisionTable) {
  namespace agg = adapters::aggregate;
  const adapters::AggregateBacking b{"main", "mm", "fb", "fm"};
  using K = agg::AggregateDecision::Kind;
  struct Case {
    agg::AttemptSummary main;
    std::optional<agg::AttemptSummary> fallback;
    K kind;
    std::optional<std::string> source;
    std::optional<std::uint16_t> main_status;
    bool fallback_flag;
  };
  // The fallback's answer is used even when it is a 400, as the third row shows. The main status
  // is recorded only if the main attempt got one and did not serve: 429 is kept, a 200 that served
  // is not. The fallback flag is also set when neither backend served, so it does not mean that
  // the fallback answered.
  const Case cases[] = {
      {{true, 200, true}, std::nullopt, K::ServedByMain, "main", std::nullopt, false},
      {{true, 503, false}, std::nullopt, K::NoServingBackend, std::nullopt, 503, true},
      {{true, std::nullopt, false}, agg::AttemptSummary{true, 400, false}, K::ServedByFallback, "fb", std::nullopt, true},
      {{true, 429, false}, agg::AttemptSummary{true, 200, true}, K::ServedByFallback, "fb", 429, true},
      {{false, std::nullopt, false}, agg::AttemptSummary{true, 200, true}, K::ServedByFallback, "fb", std::nullopt, true},
      {{true, 500, false}, agg::AttemptSummary{false, std::nullopt, false}, K::NoServingBackend, std::nullopt, 500, true},
  };
  for (const auto& c : cases) {
    auto d = agg::decide_aggregate(c.main, c.fallback, b);
    EXPECT_EQ(d.kind, c.kind);
    // The source is the name of the backend, "main" or "fb", not of the model it runs, and is
    // empty if none served.
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.main_status, c.main_status);
    EXPECT_EQ(d.fallback, c.fallback_flag);
  }
  // Tests both edges of the range: 200 to 299 count as served, 199 and 300 do not.
  EXPECT_FALSE(agg::status_counts_as_served(199));
  EXPECT_TRUE(agg::status_counts_as_served(200));
  EXPECT_TRUE(agg::status_counts_as_served(299));
  EXPECT_FALSE(agg::status_counts_as_served(300));
}

// The second value is the upstream's id, present only when the client sees a changed one. For
// "mlx" the part before the slash is dropped; for "ollama" the slash becomes an underscore.
TEST(HealthMonitor, ClientFacingIdsAndTicks) {
  EXPECT_EQ(health::client_facing_id("mlx", "org/name"), std::make_pair(std::string("name"), std::optional<std::string>("org/name")));
  EXPECT_EQ(health::client_facing_id("ollama", "org/name"), std::make_pair(std::string("org_name"), std::optional<std::string>("org/name")));
  EXPECT_EQ(health::client_facing_id("openai", "plain"), std::make_pair(std::string("plain"), std::optional<std::string>()));
  EXPECT_FALSE(health::relists(119));
  // Full listings are spaced out over the ticks: 120 and 240 are due, the neighbours 119 and 121
  // are not.
  EXPECT_TRUE(health::relists(120));
  EXPECT_FALSE(health::relists(121));
  EXPECT_TRUE(health::relists(240));
}

// Runs the monitor's pass against a real store. The refresh turns rows into adapters and configs,
// the checks write health back to the map and the rows, and the tests read both sides.
class Monitor : public orvane_test::StoreTest {
 protected:
  Monitor() : StoreTest("debug") {}

  // The order matters: the checks probe whatever the refresh has put into adapters_ and configs_,
  // so a row inserted before this call takes part in the same pass.
  void refresh_and_check(bool relist) {
    health::refresh_adapters_from_db(pool(), settings_, adapters_, configs_);
    run_void(health::run_checks(adapters_, health_, configs_, pool(), relist));
  }
  // The column text goes straight into the SQL, so it may be an expression that joins several
  // columns with ||. Neither argument is escaped.
  std::string col(const std::string& name, const std::string& column) {
    return scalar("SELECT " + column + " FROM backends WHERE name = '" + name + "'");
  }

  // These are shared handles: store() replaces the content and load() gives the current one. A
  // state that holds a copy of the handle sees later stores.
  settings::SettingsMap settings_ = settings::new_map();
  health::AdapterList adapters_ = health::new_adapter_list();
  health::HealthMap health_ = health::new_health_map();
  health::ProviderConfigMap configs_ = health::new_provider_config_map();
};

TEST_F(Monitor, PassesListModelsAndDeriveAggregates) {
  FakeUpstream good, bad;
  // The repeated "b" and the slash in "org/a" are there for the config checks below, which expect
  // one "b" and the id "org_a".
  good.on("GET", "/v1/models", Reply::json(200, models_json({"b", "org/a", "b"})));
  bad.on("GET", "/v1/models", Reply::json(500, "{}"));
  // Stored before the refresh, because that is where the adapters receive their keys. The setting
  // is found by the backend's name.
  settings_->store({{"providers.good.api_key", "sk-good"}});
  // The aggregates get their backings by name. "team" has a failing main and a working fallback,
  // while "lost" names two backends that do not exist. The cut-off array and the numeric alias
  // value are deliberate bad data that must not stop the pass.
  ASSERT_EQ(exec(
      "INSERT INTO backends (id, name, type, base_url, disabled_models, model_aliases, default_model) VALUES "
      "('1', 'good', 'openai', '" + good.url() + "', '[\"x\"', '{\"b\":2}', 'org/a'),"
      "('2', 'bad', 'openai', '" + bad.url() + "', '[]', '{}', NULL),"
      "('3', 'off', 'openai', '" + bad.url() + "', '[]', '{}', NULL),"
      "('4', 'team', 'aggregate', '__AGGREGATE__', '[]', '{}', 'v'),"
      "('5', 'lost', 'aggregate', 'anything', '[]', '{}', 'v');"
      "UPDATE backends SET aggr_main_backend = 'bad', aggr_fallback_backend = 'good' WHERE name = 'team';"
      "UPDATE backends SET aggr_main_backend = 'nope', aggr_fallback_backend = 'none' WHERE name = 'lost';"
      "UPDATE backends SET is_active = 0 WHERE name = 'off';"), "");
  refresh_and_check(true);

  auto h = health_->load();
  // "team" is healthy through its fallback alone, "lost" has nothing to lean on, and the inactive
  // "off" has no entry at all.
  EXPECT_EQ(*h, (std::map<std::string, bool>{{"bad", false}, {"good", true}, {"lost", false}, {"team", true}}));
  auto cfg = configs_->load()->at("good");
  EXPECT_EQ(cfg.available_models, (std::vector<std::string>{"b", "org_a"}));
  // Maps the id shown to clients back to the upstream's. "b" needs no entry because it was not
  // changed.
  EXPECT_EQ(cfg.model_aliases, (std::map<std::string, std::string>{{"org_a", "org/a"}}));
  EXPECT_TRUE(cfg.disabled_models.empty());  // a cut-off array counts as empty
  EXPECT_TRUE(cfg.client_aliases.empty());   // a number as a member value: empty
  // Three values joined into one text: the list, then 1 for healthy, then 1 for a check time being
  // set. The parentheses matter, since || binds tighter than IS NOT NULL.
  EXPECT_EQ(col("good", "available_models || is_healthy || (last_checked_at IS NOT NULL)"), R"(["b","org_a"]11)");
  EXPECT_EQ(col("bad", "is_healthy"), "0");
  EXPECT_EQ(col("team", "is_healthy"), "1");
  EXPECT_EQ(good.requests().front().header("authorization"), "Bearer sk-good");
  EXPECT_EQ(adapters_->load()->size(), 4u);  // the inactive row gets no adapter

  // An ordinary pass: aliases known and the row's list non-empty, so no listing.
  const auto before = good.requests().size();
  refresh_and_check(false);
  EXPECT_EQ(good.requests().size(), before + 1);  // the probe only
  EXPECT_EQ(configs_->load()->at("good").available_models, (std::vector<std::string>{"b", "org_a"}));  // carried over
}

// The probe gets a 200, but the listing does not contain the backend's own model, so something
// else has taken the port.
TEST_F(Monitor, PortServingAnotherModelIsUnhealthy) {
  FakeUpstream up;
  up.on("GET", "/v1/models", Reply::json(200, models_json({"other-model"})));
  ASSERT_EQ(exec("INSERT INTO backends (id, name, type, base_url, default_model, available_models) "
                 "VALUES ('1', 'qwen-7b', 'llamacpp', '" + up.url() + "', 'qwen-7b', '[\"qwen-7b\"]')"),
            "");
  refresh_and_check(true);
  EXPECT_FALSE(health_->load()->at("qwen-7b"));
  // The leading 0 is the health flag. The list after it is the one inserted above: what the other
  // model's server offers must not overwrite it.
  EXPECT_EQ(col("qwen-7b", "is_healthy || available_models"), R"(0["qwen-7b"])");
  EXPECT_GE(log_.count("port is serving a different model; skipping available_models update backend=qwen-7b "
                       "available=[\"other-model\"]"),
            1u);
}

TEST_F(Monitor, ModelListRoute) {
  // The system executor needs no io_context, so there is no loop to run for this channel.
  auto [tx, rx] = orvane_core::audit::channel(1, boost::asio::system_executor());
  auto st = orvane_test::test_state(pool(), std::move(tx));
  // The handles are swapped in while still empty. The stores below then reach the state, and the
  // second call of the handler sees them.
  st.adapters = adapters_;
  st.health = health_;
  st.provider_configs = configs_;
  st.settings = settings_;
  EXPECT_EQ(routes::v1::models::handler(st).body, R"({"data":[],"object":"list"})");
  adapters_->store({adapters::build_adapter("local", "llamacpp", "http://x", {}),
                    adapters::build_adapter("dark", "openai", "http://x", {}),
                    adapters::build_aggregate_adapter("team", "local", "a", "dark", "b"),
                    adapters::build_aggregate_adapter("none", "local", "a", "dark", "b")});
  // "dark" is left out on purpose: a backend without a health entry is listed as offline.
  health_->store({{"local", true}, {"team", true}});
  health::ProviderConfig local;
  local.available_models = {"a", "b", "gone", "norm"};
  local.default_model = "b";
  // "gone" is disabled by the id clients see, "norm" by its upstream id "org/off", which the alias
  // below links to it. Both ways must hide the model.
  local.disabled_models = {"gone", "org/off"};
  local.model_aliases = {{"norm", "org/off"}};
  local.client_aliases = {{"a", "my-a"}};
  health::ProviderConfig dark;
  dark.available_models = {"z"};
  health::ProviderConfig team;
  team.default_model = "v";
  configs_->store({{"local", local}, {"dark", dark}, {"team", team}, {"none", {}}});
  // Entries follow the order of the adapters. In "local", "a" appears under its client alias
  // without a prefix, and the default model "b" appears twice: as the bare backend name and as
  // "local__b". "team" offers its default model, while "none" has an empty config and adds
  // nothing.
  EXPECT_EQ(routes::v1::models::handler(st).body,
            R"({"data":[{"id":"my-a","object":"model","owned_by":"llamacpp","status":"online"},)"
            R"({"id":"local","object":"model","owned_by":"llamacpp","status":"online"},)"
            R"({"id":"local__b","object":"model","owned_by":"llamacpp","status":"online"},)"
            R"({"id":"dark__z","object":"model","owned_by":"openai","status":"offline"},)"
            R"({"id":"team__v","object":"model","owned_by":"aggregate","status":"online"}],"object":"list"})");
}
