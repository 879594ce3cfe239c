// The provider routes of the console on the real router and server, a real
// SQLite file and a fake upstream: every write is followed by a /v1 request
// that must see it at once. No health monitor runs here, so what the
// snapshots hold is exactly what the console routes put there.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <regex>
#include <thread>

#include "core/src/auth/auth.hpp"
#include "core/src/crypto/master_key.hpp"
#include "core/src/log.hpp"
#include "core/src/runtime.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/backends.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/routes/table.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/http_client.hpp"

using namespace orvane_standalone;
using orvane_core::json::Json;
using orvane_test::FakeUpstream;
using orvane_test::Reply;
namespace backends = orvane_standalone::console::backends;

namespace {

// This plain key is what chat() sends in x-api-key. SetUp stores only its SHA-256 hex in api_keys,
// so the row and the header must both come from this one constant or each chat would be refused.
constexpr const char* kKey = "sk-orvane-console-test";
constexpr const char* kKeyId = "0f0e0d0c-0b0a-4909-8807-0605040302aa";

// An upstream that answers every chat with the model and key it was sent.
void script_echo(FakeUpstream& up, const std::string& models_body = R"({"data":[{"id":"m"}]})") {
  // With the default body a probe of the upstream finds exactly one model, "m". A test that needs
  // another list passes its own body or scripts the same path again later, as the refresh test
  // does.
  up.on("GET", "/v1/models", Reply::json(200, models_body));
  up.on_request("POST", "/v1/chat/completions", [](const orvane_test::RecordedRequest& r) {
    // The third argument turns exceptions off: a body that is not JSON gives a discarded value,
    // is_object() is then false, and the model is echoed as an empty string instead of an
    // exception leaving the handler.
    auto body = Json::parse(r.body, nullptr, false);
    // "auth" is not part of a chat completion. It carries the authorization header back through
    // the router, so a test can tell from the client's side which provider key was used. No header
    // at all comes back as an empty string.
    Json out = {{"id", "c1"},
                {"object", "chat.completion"},
                {"model", body.is_object() ? body.value("model", "") : ""},
                {"auth", r.header("authorization").value_or("")},
                {"choices", Json::array()}};
    return Reply::json(200, out.dump());
  });
}

// Fixture for the whole path: api() writes through a console route, the route updates the SQLite
// row and the snapshots in state_, and chat() or routed() sends a /v1 request that the router
// resolves from those snapshots. The tests hold state_ too, so they can seed the settings map or
// health entries directly and read back what a route published. The small readers below each look
// at one snapshot: adapters, health or provider configs.
class ConsoleBackends : public orvane_test::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the insert below and pool() need the test database to be
    // there.
    StoreTest::SetUp();
    ASSERT_EQ(exec(std::string("INSERT INTO api_keys (id, name, key_hash) VALUES ('") + kKeyId +
                                            "', 'k', '" + orvane_core::auth::sha256_hex(kKey) + "')"),
              "");
    // The sending half moves into the state, while the receiving half stays in rx_. That member is
    // declared before state_ and so is destroyed after it, which keeps the channel's other end in
    // place for as long as requests can run.
    auto [tx, rx] = orvane_core::audit::channel(1000, io_.get_executor());
    rx_.emplace(std::move(rx));
    state_.emplace(orvane_test::test_state(pool(), std::move(tx)));
    // Provider keys are stored sealed.
    std::array<std::uint8_t, 32> key_bytes{};
    // A fixed key rather than a random one. Tests that need a sealed value encrypt with
    // state_->master_key, the same object the routes use, so what they write to settings can be
    // opened by the code under test.
    key_bytes.fill(7);
    state_->master_key = std::make_shared<const orvane_core::crypto::MasterKey>(key_bytes);

    // The router is built from the state once the master key is in place. Routes and tests share
    // the snapshot holders behind its pointers, which is why a later state_->settings->store(...)
    // in a test is seen by the next request.
    auto router = std::make_shared<http::Router>(routes::build(*state_));
    server_ = std::make_unique<http::Server>(runtime_.contexts(), router);
    // Port 0 asks the system for a free port, so test runs do not collide. The real number is
    // known only after the bind, so base_ is put together further down from local_port().
    ASSERT_TRUE(server_->bind("127.0.0.1:0"));
    server_->start();
    runtime_.start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_port());
    script_echo(up_);
  }

  void TearDown() override {
    // The server works on the runtime's contexts, so it is shut down while these still run. In the
    // reverse order the wait could be left with no thread to finish its work.
    server_->shutdown_and_wait();
    runtime_.stop();
  }

  orvane_test::HttpResult api(const std::string& method, const std::string& path,
                              std::optional<std::string> body = std::nullopt,
                              std::vector<std::string> headers = {"Content-Type: application/json"}) {
    // Console calls carry no client key. The default header suits JSON bodies; callers pass {} for
    // headers on requests without a body, such as DELETE and refresh, and the body reader test
    // uses it to send no content type.
    return orvane_test::http(base_ + path, {.method = method, .headers = std::move(headers), .body = std::move(body)});
  }

  // Creates a backend and returns its id.
  std::string create(const std::string& name, const std::string& type, const std::string& base_url,
                     const std::string& extra = "") {
    Json body = {{"name", name}, {"type", type}, {"base_url", base_url}};
    // Members of extra are merged over the three basic ones, so a member with the same name would
    // replace the basic value. The aggregate tests use this to add the four aggr_ values.
    if (!extra.empty()) body.update(Json::parse(extra));
    auto r = api("POST", "/api/backends", body.dump());
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void. After a failure the test goes on with an empty id, so later failures in the same test
    // may just follow from this one.
    EXPECT_EQ(r.status, 200) << name << " " << r.body;
    auto v = Json::parse(r.body, nullptr, false);
    return v.is_object() ? v.value("id", "") : "";
  }

  orvane_test::HttpResult chat(const std::string& model) {
    Json body = {{"model", model}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    // This goes through the real /v1 route with the client key, so a model string such as
    // "keyed__m" is split into backend and model by the router, not by the test.
    return orvane_test::http(base_ + "/v1/chat/completions",
                             {.method = "POST",
                              .headers = {"Content-Type: application/json", std::string("x-api-key: ") + kKey},
                              .body = body.dump()});
  }

  // The model and key the upstream saw for a chat that was answered 200.
  std::pair<std::string, std::string> routed(const std::string& model) {
    auto r = chat(model);
    // For any other status the pair holds the status and the body, for example {"status 503",
    // "..."}. A comparison with the expected model then fails with the reason in its output,
    // instead of throwing on a member that is not there.
    if (r.status != 200) return {"status " + std::to_string(r.status), r.body};
    auto v = Json::parse(r.body);
    return {v["model"].get<std::string>(), v["auth"].get<std::string>()};
  }

  std::string sql(const std::string& q) { return scalar(q); }

  std::vector<std::string> logged(const std::string& needle) { return log_.matching(needle); }

  // Compares the pointer within the same expression that loads the snapshot. The snapshot is only
  // sure to live until that expression ends, so the adapter pointer must not be kept.
  bool has_adapter(const std::string& name) { return health::find_adapter(*state_->adapters->load(), name) != nullptr; }
  // Three results, and the tests rely on the difference. nullopt means the backend has no health
  // entry, as after removal or deactivation, and EXPECT_FALSE(health_of(...)) checks for that,
  // because it tests the optional and not the bool. EXPECT_EQ(health_of(...), false) instead
  // demands an entry that says unhealthy.
  std::optional<bool> health_of(const std::string& name) {
    auto m = state_->health->load();
    auto it = m->find(name);
    return it == m->end() ? std::nullopt : std::optional<bool>(it->second);
  }
  bool has_config(const std::string& name) { return state_->provider_configs->load()->contains(name); }
  std::vector<std::string> adapter_names() {
    std::vector<std::string> out;
    for (const auto& a : *state_->adapters->load()) out.push_back(a->name());
    return out;
  }

  // Declaration order matters here. io_ is a reference taken from runtime_, so runtime_ must be
  // built first, and since members are destroyed in reverse, the server goes before the state and
  // the runtime it uses.
  orvane_core::Runtime runtime_{2};
  boost::asio::io_context& io_ = runtime_.io();
  std::optional<orvane_core::audit::AuditReceiver> rx_;
  std::optional<state::AppState> state_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  FakeUpstream up_;
};

} // namespace

// ---- the shared body reader ----------------------------------------------------

TEST_F(ConsoleBackends, BodyReaderTable) {
  const std::string prefix422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string text;  // exact, or a prefix when it ends with "*"
  };
  const std::vector<std::string> json_ct = {"Content-Type: application/json"};
  // The rows show the order of the checks. The content type comes first: the first row has a
  // complete body and still gets 415. Then the JSON must parse, else 400. Then the members are
  // checked, with 422. The row with a null type also lacks "name", yet the type is reported, so a
  // wrong type outranks a missing member. With several missing, "name" is reported before
  // "base_url".
  const Case cases[] = {
      {{}, R"({"name":"a","type":"llamacpp","base_url":"http://h"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {{"Content-Type: text/plain"}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {json_ct, R"({"name":)", 400, "Failed to parse the request body as JSON: *"},
      {json_ct, "", 400, "Failed to parse the request body as JSON: *"},
      {json_ct, "{}", 422, prefix422 + "missing field `name`"},
      {json_ct, R"({"type":"llamacpp"})", 422, prefix422 + "missing field `name`"},
      {json_ct, R"({"name":"a","type":"llamacpp"})", 422, prefix422 + "missing field `base_url`"},
      {json_ct, R"({"name":5,"type":"llamacpp","base_url":"http://h"})", 422,
       prefix422 + "name: invalid type: integer, expected a string"},
      {json_ct, R"({"base_url":"http://h","type":null})", 422, prefix422 + "type: invalid type: null, expected a string"},
      {json_ct, R"({"name":"a","type":"llamacpp","base_url":"http://h","aggr_main_model":null})", 422,
       prefix422 + "aggr_main_model: invalid type: null, expected a string"},
      {json_ct, R"({"name":"a","name":"b","type":"llamacpp","base_url":"http://h"})", 422,
       prefix422 + "duplicate field `name`*"},
      {json_ct, R"(["name"])", 422, prefix422 + "invalid type: sequence, expected an object"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", "/api/backends", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Rows ending in a star have a tail that comes from the JSON parser or follows the fixed part,
    // so only the text before the star is compared. The other rows pin the body to the last
    // character.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.text.substr(0, c.text.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  // None of the refused bodies may have left a row. This must be checked before create() below
  // adds the first one.
  EXPECT_EQ(sql("SELECT count(*) FROM backends"), "0");

  // The other bodies of the module: nulls of optional members, lists, required members.
  const std::string id = create("b", "llamacpp", up_.url());
  // The four calls below pick these rows by index, and each goes to a different route: row 0 to
  // the backend update, rows 1 and 2 to the model edit, row 3 to the alias edit. Reordering the
  // rows sends bodies to the wrong route.
  const std::pair<std::string, std::string> others[] = {
      {R"({"is_active":"yes"})", prefix422 + "is_active: invalid type: string, expected a boolean"},
      {R"({"disabled_models":["a",1]})", prefix422 + "disabled_models[1]: invalid type: integer, expected a string"},
      {R"({"disabled_models":null})", prefix422 + "disabled_models: invalid type: null, expected a sequence"},
      {R"({"model":"m"})", prefix422 + "missing field `alias`"},
  };
  EXPECT_EQ(api("PUT", "/api/backends/" + id, others[0].first).body, others[0].second);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/models", others[1].first).body, others[1].second);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/models", others[2].first).body, others[2].second);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/model-alias", others[3].first).body, others[3].second);
  // Unknown members are ignored, and so is is_active on a create.
  auto r = api("POST", "/api/backends", R"({"name":"c","type":"openai","base_url":"http://127.0.0.1:9","is_active":false,"x":[1]})");
  EXPECT_EQ(r.status, 200);
  // The body asked for is_active false, and the stored 1 shows that the value was dropped. The
  // create also succeeds though its base URL is not the scripted upstream: a backend need not be
  // reachable to be saved.
  EXPECT_EQ(sql("SELECT is_active FROM backends WHERE name = 'c'"), "1");
}

TEST(ConsoleCommon, ReaderAndKeyHelpers) {
  // "big" is 2^64 - 1. The JSON library can hold it as an unsigned number, but it is above the
  // largest signed 64-bit value, 9223372036854775807, so the reader has to refuse it although it
  // is an integer in the text.
  auto doc = Json::parse(R"({"s":"x","b":true,"i":7,"n":null,"l":["a"],"big":18446744073709551615})");
  http::ObjectReader r(doc);
  EXPECT_EQ(r.string("s"), "x");
  EXPECT_TRUE(r.boolean("b"));
  EXPECT_EQ(r.integer("i"), 7);
  // A nullable member that is present and null reads as nullopt and is no error, just like an
  // absent optional one two lines down. That is why ok() still holds after both.
  EXPECT_EQ(r.nullable_string("n"), std::nullopt);
  EXPECT_EQ(r.string_list("l"), std::vector<std::string>{"a"});
  EXPECT_EQ(r.optional_string("absent"), std::nullopt);
  EXPECT_TRUE(r.ok());
  (void)r.string("missing1");
  (void)r.integer("big");
  // The missing member was asked for first, so a reader that kept its first error would report
  // "missing1" here.
  EXPECT_EQ(r.error(), "big: invalid type: integer, expected an integer");  // a type error wins over a missing member

  namespace common = console::common;
  // A settings key belongs to a backend only if exactly one segment follows the prefix.
  // "providers.a.b.api_key" starts with "providers.a." too, but what follows is "b.api_key", which
  // makes it a key of a backend named "a.b". Letter case counts as well. Renaming and removal
  // depend on this to leave a neighbour's rows alone.
  EXPECT_TRUE(common::is_provider_field_key("providers.a.api_key", "providers.a."));
  EXPECT_FALSE(common::is_provider_field_key("providers.a.b.api_key", "providers.a."));
  EXPECT_FALSE(common::is_provider_field_key("providers.A.api_key", "providers.a."));
  EXPECT_EQ(common::like_literal(R"(a%b_c\d)"), R"(a\%b\_c\\d)");
}

TEST(ConsoleDb, UniqueViolationsAreKnownByTheirResultCode) {
  // A database in memory with a table of its own, so this test needs neither the fixture nor the
  // schema. The CHECK on n gives a second kind of constraint failure to compare with.
  auto pool = orvane_test::open_pool(":memory:");
  ASSERT_EQ(orvane_test::exec(pool, "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT UNIQUE, n INTEGER CHECK (n > 0))"), "");
  auto insert = [&](const char* id, const char* name, int n) {
    return pool.run([&](sqlite::Connection& conn) { return conn.execute("INSERT INTO t VALUES (?1, ?2, ?3)", id, name, n); });
  };
  ASSERT_TRUE(insert("1", "a", 1));
  // The id is new and only the name repeats, so the failure comes from the UNIQUE column and not
  // from the primary key.
  auto taken = insert("2", "a", 1);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_unique_violation()) << taken.error().display();
  // Both id and name are free and n is 0, so only the CHECK fails. It is a constraint error too,
  // and must not be taken for a duplicate, which would tell a client that a name is taken when it
  // is not.
  auto checked = insert("3", "b", 0);
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().is_unique_violation()) << checked.error().display();
  // The message plays no part.
  EXPECT_FALSE((sqlite::DbError{1, "UNIQUE constraint failed: t.name"}.is_unique_violation()));

  // A transaction that fails is rolled back; one that succeeds is kept.
  auto failed = pool.transaction([&](sqlite::Connection& conn) -> sqlite::DbResult<std::int64_t> {
    // This insert succeeds by itself; the next one repeats the name 'a' and fails. The count
    // staying at 1 afterwards shows that the first insert was undone as well.
    auto r = conn.execute("INSERT INTO t VALUES ('4', 'c', 1)");
    if (!r) return r;
    return conn.execute("INSERT INTO t VALUES ('5', 'a', 1)");
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_unique_violation());
  EXPECT_EQ(orvane_test::scalar(pool, "SELECT count(*) FROM t"), "1");
  // The same row as in the failed transaction. It would clash with itself had the rollback left it
  // behind, so its success is a second proof, and the count of 2 shows that a successful
  // transaction is committed.
  ASSERT_TRUE(pool.transaction([&](sqlite::Connection& conn) { return conn.execute("INSERT INTO t VALUES ('4', 'c', 1)"); }));
  EXPECT_EQ(orvane_test::scalar(pool, "SELECT count(*) FROM t"), "2");
}

// ---- create -----------------------------------------------------------------------

// A provider that echoes the credential in its error text: the key never
// reaches the client.
TEST_F(ConsoleBackends, ProviderKeyInAnUpstreamErrorIsRedacted) {
  // A separate upstream, since the fixture's own echoes the key inside a 200 answer and does not
  // redact it. This one repeats the key in an error.
  FakeUpstream echoing;
  echoing.on("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"m"}]})"));
  echoing.on("POST", "/v1/chat/completions",
             Reply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-up-secret. sk-up-secret!"}})"));
  // store() replaces the whole settings map, so the test starts with just this key. It is placed
  // in the live map directly, in plain form, and no settings row is written.
  state_->settings->store({{"providers.keyed.api_key", Json("sk-up-secret")}});
  ASSERT_EQ(api("POST", "/api/backends", Json{{"name", "keyed"}, {"type", "openai"}, {"base_url", echoing.url()}}.dump())
                .status,
            200);
  // The upstream's 401 passes through unchanged. The key occurs twice in the text, once before a
  // full stop and once before an exclamation mark; both are replaced and the punctuation stays.
  const auto r = chat("keyed__m");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":{"message":"Incorrect API key provided: [redacted]. [redacted]!"}})");
}

TEST_F(ConsoleBackends, CreateIsRoutableAtOnceAndListedAsStored) {
  state_->settings->store({{"providers.keyed.api_key", Json("sk-up")}});
  auto r = api("POST", "/api/backends", Json{{"name", "keyed"}, {"type", "openai"}, {"base_url", up_.url()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The id must have the shape of a random UUID: a 4 opens the third group, and 8, 9, a or b the
  // fourth. The answer shows the row as it was inserted, unhealthy and without models, even though
  // the probe has already run by then; its result is seen in the health snapshot and in the list
  // below. As the whole body must match, the order of the members is pinned too.
  const std::regex created(
      R"(\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","name":"keyed","type":"openai","base_url":"http://127\.0\.0\.1:\d+","is_active":true,"is_healthy":false,"available_models":\[\],"disabled_models":\[\],"default_model":null,"aggr_main_backend":"","aggr_main_model":"","aggr_fallback_backend":"","aggr_fallback_model":""\})");
  EXPECT_TRUE(std::regex_match(r.body, created)) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");

  // Routed at once, with the provider key from the settings map.
  EXPECT_EQ(routed("keyed__gpt-x"), (std::pair<std::string, std::string>{"gpt-x", "Bearer sk-up"}));
  EXPECT_EQ(health_of("keyed"), true);

  // The backend was probed before the answer: the list shows that check
  // (and the models it found), not a backend waiting for its first check.
  auto list = api("GET", "/api/servers");
  ASSERT_EQ(list.status, 200);
  // The id goes into the next pattern as it is. That works because the first pattern has shown it
  // to be hex digits and hyphens, none of which needs escaping there.
  const std::string id = Json::parse(r.body)["id"];
  // Unlike the answer to the create, a list entry has last_checked_at and model_aliases. A healthy
  // flag together with a time stamp and the model "m" can only come from a finished probe.
  const std::regex listed(R"(\[\{"id":")" + id + R"(","name":"keyed","type":"openai","base_url":"http://127\.0\.0\.1:\d+",)"
                          R"("is_active":true,"is_healthy":true,"last_checked_at":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",)"
                          R"("available_models":\["m"\],"disabled_models":\[\],"default_model":null,"model_aliases":\{\},)"
                          R"("aggr_main_backend":"","aggr_main_model":"","aggr_fallback_backend":"","aggr_fallback_model":""\}\])");
  EXPECT_TRUE(std::regex_match(list.body, listed)) << list.body;

  // The companion's body again, in another letter case: taken.
  EXPECT_EQ(api("POST", "/api/backends", Json{{"name", "KEYED"}, {"type", "llamacpp"}, {"base_url", up_.url()}}.dump()).status,
            409);
  // The refused "KEYED" must not have reached the adapters. Being refused as taken is also a
  // normal outcome, so no "create failed" event is logged for it.
  EXPECT_EQ(adapter_names(), std::vector<std::string>{"keyed"});
  EXPECT_TRUE(logged("create failed").empty());
}

TEST_F(ConsoleBackends, CreateValidationTable) {
  const std::string ok_url = "http://127.0.0.1:9";
  struct Case {
    std::string name, type, base_url;
    long status;
  };
  // Lengths are tested on both sides of the limit: 64 characters pass and 65 do not for names, 256
  // bytes pass and 257 do not for URLs. The two bytes in "caf\xc3\xa9" are one UTF-8 letter
  // outside ASCII. The type must match exactly, so "OpenAI" is refused, while the URL scheme may
  // be in capitals. A path is allowed in the URL; user info, a query or a fragment is not.
  const Case cases[] = {
      {std::string(64, 'n'), "llamacpp", ok_url, 200},
      {std::string(65, 'n'), "llamacpp", ok_url, 422},
      {"", "llamacpp", ok_url, 422},
      {"a/b", "llamacpp", ok_url, 422},
      {"a:b", "llamacpp", ok_url, 422},
      {"a b", "llamacpp", ok_url, 422},
      {"caf\xc3\xa9", "llamacpp", ok_url, 422},
      {"Mixed.Case_1-2", "OpenAI", ok_url, 422},
      {"kind", "", ok_url, 422},
      {"empty-url", "openai", "", 422},
      {"long-url", "openai", "http://h/" + std::string(248, 'p'), 422},       // 257 bytes
      {"max-url", "openai", "http://h/" + std::string(247, 'p'), 200},        // 256 bytes
      {"ftp", "openai", "ftp://h/", 422},
      {"file", "openai", "file:///etc/passwd", 422},
      {"nohost", "openai", "http://", 422},
      {"nohost2", "openai", "http:///v1", 422},
      {"port", "openai", "http://h:99999", 422},
      {"space", "openai", "http://h /x", 422},
      {"newline", "openai", "http://h\r\nX: y", 422},
      {"query", "openai", "http://h/?a=b", 422},
      {"fragment", "openai", "http://h/#x", 422},
      {"relative", "openai", "127.0.0.1:8080", 422},
      {"https", "openai", "HTTPS://api.example.com/v1", 200},
      {"v6", "vllm", "http://[::1]:8080", 200},
      {"userinfo", "openai", "http://u:p@h:8080/base", 422},
      {"path", "openai", "http://h:8080/base", 200},
      {"a__b", "openai", ok_url, 422},  // could never be routed as backend__model
      {"__", "openai", ok_url, 422},
      {"a_b", "openai", ok_url, 200},
  };
  for (const auto& c : cases) {
    auto r = api("POST", "/api/backends", Json{{"name", c.name}, {"type", c.type}, {"base_url", c.base_url}}.dump());
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.base_url;
    // Refusals have an empty body, except for names containing "__", which get an explanation.
    // That text is checked separately after the loop.
    if (c.status != 200 && c.name.find("__") == std::string::npos) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
  // The six rows expected as 200: the name of 64 characters, max-url, https, v6, path and a_b.
  // Adding an accepted row to the table means raising this number and the adapter count below.
  EXPECT_EQ(sql("SELECT count(*) FROM backends"), "6");
  const auto refused = api("POST", "/api/backends", Json{{"name", "a__b"}, {"type", "openai"}, {"base_url", ok_url}}.dump());
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("must not contain \"__\""), std::string::npos) << refused.body;
  EXPECT_EQ(state_->adapters->load()->size(), 6u);
}

// An aggregate has no upstream of its own: it names a main and a fallback backend with a model for
// each. The test covers what pairing is accepted, how the first health value is derived from the
// backings, and which backing answers a request.
TEST_F(ConsoleBackends, AggregatePairingAndHealth) {
  FakeUpstream fallback;
  script_echo(fallback);
  create("main", "openai", up_.url());
  create("spare", "llamacpp", fallback.url());

  // Incomplete pairing, or a backing that is not a row: refused and logged.
  const std::string pairs[] = {
      R"({"aggr_main_backend":"main","aggr_main_model":"a","aggr_fallback_backend":"spare"})",
      R"({"aggr_main_backend":"main","aggr_main_model":"a","aggr_fallback_backend":"ghost","aggr_fallback_model":"b"})",
      R"({"aggr_main_backend":"main","aggr_main_model":"","aggr_fallback_backend":"spare","aggr_fallback_model":"b"})",
  };
  for (const auto& p : pairs) {
    // The three pairs fail for different reasons: the fallback model is absent, the backend
    // "ghost" has no row, and the main model is empty. The members common to all three are merged
    // in here.
    Json body = Json::parse(p);
    body.update({{"name", "team"}, {"type", "aggregate"}, {"base_url", ""}});
    EXPECT_EQ(api("POST", "/api/backends", body.dump()).status, 422) << p;
  }
  EXPECT_EQ(logged("WARN orvane_standalone::console::backends: rejected aggregate: pairing incomplete or backing "
                   "provider not registered name=team")
                .size(),
            3u);
  // Without base_url the body reader refuses it first.
  EXPECT_EQ(api("POST", "/api/backends", R"({"name":"team","type":"aggregate"})").status, 422);

  // Both backings unhealthy: the new aggregate is unhealthy.
  state_->health->update([](auto& m) {
    // Both backings were probed at creation and their upstreams answer, so their entries have to
    // be set to false by hand to get the unhealthy case.
    m["main"] = false;
    m["spare"] = false;
  });
  // "ignored" would be refused as a URL for a plain backend. An aggregate takes any base_url and
  // stores the marker in its place, as the answer and the row show.
  auto r = api("POST", "/api/backends",
               R"({"name":"team","type":"aggregate","base_url":"ignored","aggr_main_backend":"main","aggr_main_model":"big",)"
               R"("aggr_fallback_backend":"spare","aggr_fallback_model":"small"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["base_url"], "__AGGREGATE__");
  EXPECT_EQ(health_of("team"), false);
  EXPECT_EQ(sql("SELECT base_url FROM backends WHERE name = 'team'"), "__AGGREGATE__");

  // One backing healthy: healthy; a backing without an entry counts as healthy.
  // Backing names are checked against the rows without regard to case.
  state_->health->update([](auto& m) { m["spare"] = true; });
  // At this point main is false and spare is true, so one healthy backing is enough for true.
  // "MAIN" finds the row "main".
  create("team2", "aggregate", "", R"({"aggr_main_backend":"MAIN","aggr_main_model":"big","aggr_fallback_backend":"spare","aggr_fallback_model":"small"})");
  EXPECT_EQ(health_of("team2"), true);
  state_->health->update([](auto& m) { m.erase("spare"); });
  // spare now has no entry while main is still false. The result is true, so it is the missing
  // entry that counts as healthy: not yet checked is not the same as failed.
  create("team3", "aggregate", "", R"({"aggr_main_backend":"main","aggr_main_model":"big","aggr_fallback_backend":"spare","aggr_fallback_model":"small"})");
  EXPECT_EQ(health_of("team3"), true);

  // Routed through its virtual model, to the main backing's model; when the
  // main backing is gone, the fallback answers.
  const std::string id = Json::parse(r.body)["id"];
  // The aggregate was recorded as unhealthy when it was created, and a backend in that state is
  // answered with 503, so its entry must be set before it can be routed.
  state_->health->update([](auto& m) {
    m["team"] = true;
    m["spare"] = true;
  });
  // The default model gives the aggregate a virtual model name. After this, both the bare name
  // "team" and "team__team-model" reach it, and the two requests below use one form each.
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/models", R"({"default_model":"team-model"})").status, 200);
  EXPECT_EQ(routed("team").first, "big");
  // Taking the adapter out of the snapshot makes the main backing disappear without touching its
  // row. The same aggregate then answers with "small" from the fallback's upstream.
  state_->adapters->update([](auto& list) { std::erase_if(list, [](const auto& a) { return a->name() == "main"; }); });
  EXPECT_EQ(routed("team__team-model").first, "small");
  EXPECT_EQ(fallback.requests().back().path, "/v1/chat/completions");
}

// ---- update and rename --------------------------------------------------------------

TEST_F(ConsoleBackends, RenameMovesOnlyItsOwnSettings) {
  // The backends are named so that their settings are easy to confuse: "providers.a." is also a
  // prefix of the keys of "a.b", and "B2" differs from the requested "b2" only in case.
  const std::string id = create("a", "openai", up_.url());
  create("a.b", "openai", up_.url());
  create("B2", "openai", up_.url());
  // Sealed with the state's own key and stored as JSON text. The check after the rename compares
  // the value character by character, so it shows that the row was moved as it was.
  const std::string sealed = orvane_core::json::dump(*state_->master_key->encrypt("sk-a"));
  // Only the first two rows belong to "a" and may move. Three are neighbours that a loose prefix
  // or a comparison without case would catch. The last is a leftover under the target name: no
  // backend "b" exists yet, so the rename must replace its value instead of failing on the
  // duplicate key.
  ASSERT_EQ(orvane_test::exec(pool(),
                              "INSERT INTO settings (key, value) VALUES "
                              "('providers.a.api_key', '" + sealed + "'), "
                              "('providers.a.default_params', '{\"temperature\":0.5}'), "
                              "('providers.a.b.api_key', 'kept-1'), ('providers.ab.api_key', 'kept-2'), "
                              "('providers.A.api_key', 'kept-3'), ('providers.b.api_key', 'overwritten')"),
            "");
  // The live map holds the key under the old name until its next reload.
  state_->settings->store({{"providers.a.api_key", Json("sk-a")}});

  // A taken name (any letter case): 409 and nothing moves.
  EXPECT_EQ(api("PUT", "/api/backends/" + id, R"({"name":"b2"})").status, 409);
  // "providers.a." has 12 characters. The three matches are the two rows of "a" and the one of
  // "a.b"; "providers.A." is not counted, since = compares case here.
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE substr(key, 1, 12) = 'providers.a.'"), "3");

  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"name":"b"})").status, 200);
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key = 'providers.b.api_key'"), sealed);
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key = 'providers.b.default_params'"), R"({"temperature":0.5})");
  // Six keys became five, because the moved api_key took the place of the leftover one. The sort
  // is by byte, which puts the capital A first.
  EXPECT_EQ(sql("SELECT group_concat(key, ' ') FROM (SELECT key FROM settings ORDER BY key)"),
            "providers.A.api_key providers.a.b.api_key providers.ab.api_key providers.b.api_key providers.b.default_params");
  EXPECT_EQ(sql("SELECT name FROM backends WHERE id = '" + id + "'"), "b");

  // Routed by the new name at once, still with its key; the old name is gone everywhere.
  EXPECT_EQ(routed("b__m"), (std::pair<std::string, std::string>{"m", "Bearer sk-a"}));
  // 400 means that the name is unknown, not that the backend is down, which would be 503. The next
  // three checks make sure that no snapshot still holds an entry under the old name.
  EXPECT_EQ(chat("a__m").status, 400);
  EXPECT_FALSE(has_adapter("a"));
  EXPECT_FALSE(has_config("a"));
  EXPECT_FALSE(health_of("a"));
  EXPECT_EQ(health_of("b"), true);

  // A change of letter case is a rename: one adapter, re-keyed settings.
  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"name":"B"})").status, 200);
  // If the rename had added "B" without dropping "b", both would be listed here.
  EXPECT_EQ(adapter_names(), (std::vector<std::string>{"B", "B2", "a.b"}));
  // SQLite's LIKE ignores ASCII case, so by itself it would also count rows left under
  // "providers.b.". "providers." is 10 characters long, so character 11 is the first of the name,
  // and comparing it with = demands the capital.
  EXPECT_EQ(sql("SELECT count(*) FROM settings WHERE key LIKE 'providers.B.%' AND substr(key, 11, 1) = 'B'"), "2");
  EXPECT_EQ(routed("B__m").first, "m");
}

// A provider saved through the console as the web console saves it (the
// backend, then its key): the very next request carries the key, and the
// list shows a real check of the backend instead of waiting for the monitor.
TEST_F(ConsoleBackends, ASavedProviderKeyTakesEffectBeforeTheWriteAnswers) {
  // This upstream lists its models only for the new key, so the outcome of a probe tells whether
  // the probe itself used the key that was just saved.
  FakeUpstream keyed;
  keyed.on_request("GET", "/v1/models", [](const orvane_test::RecordedRequest& r) {
    return r.header("authorization") == "Bearer sk-new" ? Reply::json(200, R"({"data":[{"id":"m"}]})")
                                                       : Reply::json(401, R"({"error":"no key"})");
  });
  keyed.on_request("POST", "/v1/chat/completions", [](const orvane_test::RecordedRequest& r) {
    return Reply::json(200, Json{{"id", "c1"}, {"model", "m"}, {"auth", r.header("authorization").value_or("")},
                                 {"choices", Json::array()}}.dump());
  });
  // Reads the state of the first row only, which is enough with a single backend. "never checked"
  // is kept apart from "unhealthy", because both have is_healthy false and only the time stamp
  // shows whether a probe has run.
  auto healthy_in_list = [&]() -> std::string {
    auto rows = Json::parse(api("GET", "/api/servers").body);
    if (!rows.is_array() || rows.empty()) return "no row";
    if (rows[0]["last_checked_at"].is_null()) return "never checked";
    return rows[0]["is_healthy"].get<bool>() ? "healthy" : "unhealthy";
  };

  create("cloud", "openai", keyed.url());
  EXPECT_EQ(healthy_in_list(), "unhealthy");  // checked at once, refused without a key
  // With no key saved the upstream gets no authorization header, which it echoes as an empty
  // string.
  EXPECT_EQ(routed("cloud__m").second, "");

  ASSERT_EQ(api("PUT", "/api/settings/providers.cloud.api_key", R"({"value":"sk-new"})").status, 200);
  // Two effects of the one settings write are checked: the request carries the new key, and the
  // backend has been probed again with it, so both the list and the live health entry have turned
  // healthy.
  EXPECT_EQ(routed("cloud__m").second, "Bearer sk-new");
  EXPECT_EQ(healthy_in_list(), "healthy");
  EXPECT_EQ(health_of("cloud"), true);

  // Any setting reaches requests at once, not at the next reload.
  ASSERT_EQ(api("PUT", "/api/settings/providers.cloud.default_params", R"({"value":{"temperature":0.25}})").status, 200);
  ASSERT_EQ(chat("cloud__m").status, 200);
  // chat() sends no temperature, so the value the upstream received can only come from the saved
  // default_params. 0.25 is exact in binary, which makes the plain comparison reliable.
  EXPECT_EQ(Json::parse(keyed.requests().back().body)["temperature"], 0.25);

  // Removal has to reach the live map as well: the next request must go out without the key.
  ASSERT_EQ(api("DELETE", "/api/settings/providers.cloud.api_key").status, 200);
  EXPECT_EQ(routed("cloud__m").second, "");
}

// Text the console stores from outside has a length limit; past it, 422.
TEST_F(ConsoleBackends, StoredTextHasLengthLimits) {
  auto r = api("POST", "/api/backends", Json{{"name", "b"}, {"type", "openai"}, {"base_url", up_.url()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = Json::parse(r.body)["id"];
  // One string exactly at the limit for model names and one just past it.
  const std::string m256(256, 'm'), m257(257, 'm');
  struct Case {
    std::string method, path;
    Json body;
    long status;
  };
  // The same limit is tried at each place where a model name enters: the default model, a single
  // entry of the disabled list, and the aggregate's model on both update and create. For settings,
  // a value of 70 * 1024 = 71680 characters and a key of 257 are refused; the last row writes the
  // same setting with a short value, so it was the length that was refused and not the name.
  const Case cases[] = {
      {"PUT", "/api/backends/" + id + "/models", Json{{"default_model", m256}}, 200},
      {"PUT", "/api/backends/" + id + "/models", Json{{"default_model", m257}}, 422},
      {"PUT", "/api/backends/" + id + "/models", Json{{"disabled_models", {"a", m257}}}, 422},
      {"PUT", "/api/backends/" + id, Json{{"aggr_main_model", m257}}, 422},
      {"PUT", "/api/backends/" + id, Json{{"base_url", "http://h/" + std::string(300, 'p')}}, 422},
      {"POST", "/api/backends",
       Json{{"name", "agg"}, {"type", "aggregate"}, {"base_url", ""}, {"aggr_main_backend", "b"},
            {"aggr_main_model", m257}, {"aggr_fallback_backend", "b"}, {"aggr_fallback_model", "m"}},
       422},
      {"PUT", "/api/settings/fallback_enabled", Json{{"value", std::string(70 * 1024, 'v')}}, 422},
      {"PUT", "/api/settings/" + std::string(257, 'k'), Json{{"value", 1}}, 422},
      {"PUT", "/api/settings/fallback_enabled", Json{{"value", true}}, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api(c.method, c.path, c.body.dump()).status, c.status) << c.method << " " << c.path << " " << c.body.dump().substr(0, 80);
  }
  // The refused aggregate left no row, and the default model still has the 256 characters of the
  // first case, so the refused edits after it changed nothing.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM backends"), "1");
  EXPECT_EQ(sql("SELECT length(default_model) FROM backends"), "256");
}

TEST_F(ConsoleBackends, UpdateTable) {
  const std::string id = create("loc", "llamacpp", up_.url());
  struct Case {
    std::string path_id, body;
    long status;
  };
  // The first three rows hold nothing to change: an empty object, a null that counts as absent,
  // and a member the route does not know. All give 400, not a silent success. Each refused row
  // must leave the backend untouched, because the later rows and the checks below use the same
  // one.
  const Case cases[] = {
      {id, "{}", 400},
      {id, R"({"name":null})", 400},
      {id, R"({"unknown":1})", 400},
      {"no-such-id", R"({"name":"bad name"})", 422},  // validation comes before the lookup
      {"no-such-id", R"({"is_active":true})", 404},
      {id, R"({"type":"Ollama"})", 422},
      {id, R"({"base_url":"gopher://h"})", 422},
      {id, R"({"base_url":""})", 422},
      {id, R"({"base_url":"__AGGREGATE__"})", 422},  // only an aggregate keeps the marker
      {id, R"({"name":"lo__c"})", 422},  // could never be routed as backend__model
      {id, R"({"type":"aggregate"})", 422},
      {id, R"({"is_active":true})", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api("PUT", "/api/backends/" + c.path_id, c.body).status, c.status) << c.body;
  }
  // Just one case asks for the switch to an aggregate, without naming its backings, and it must
  // leave one log event that carries the id.
  EXPECT_EQ(logged("rejected switch to aggregate: pairing incomplete or backing not registered id=" + id).size(), 1u);
  EXPECT_EQ(sql("SELECT base_url FROM backends WHERE id = '" + id + "'"), up_.url());

  // The companion points the backend at a new server: the next request goes there.
  FakeUpstream moved;
  script_echo(moved);
  ASSERT_EQ(api("PUT", "/api/backends/" + id, Json{{"base_url", moved.url()}}.dump()).status, 200);
  // Taken after the save and before the chat, so a request that still went to the old server would
  // raise the count.
  const auto before = up_.requests().size();
  EXPECT_EQ(routed("loc__m").first, "m");
  EXPECT_EQ(up_.requests().size(), before);
  // The save probed the new server (health and model list) before it answered.
  std::size_t chats = 0;
  // Probes also reach the new server, so the total number of requests says little. Only the chats
  // are counted, and there must be exactly the one sent above.
  for (const auto& r : moved.requests()) chats += r.path == "/v1/chat/completions" ? 1 : 0;
  EXPECT_EQ(chats, 1u);
  EXPECT_EQ(moved.requests().front().path, "/v1/models");
}

TEST_F(ConsoleBackends, DeactivateReactivateAndSwitchKinds) {
  const std::string id = create("cloud", "openai", up_.url());
  create("other", "openai", up_.url());
  // Model settings are stored before the backend is switched off, to see later that they survive
  // in the row while the snapshots lose them.
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/models", R"({"disabled_models":["x"],"default_model":"m"})").status, 200);

  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"is_active":false})").status, 200);
  // Deactivation removes the backend from all three snapshots, so a request for it gets the 400 of
  // an unknown name. The row itself stays, with is_active 0.
  EXPECT_FALSE(has_adapter("cloud"));
  EXPECT_FALSE(has_config("cloud"));
  EXPECT_FALSE(health_of("cloud"));
  EXPECT_EQ(chat("cloud__m").status, 400);
  EXPECT_EQ(sql("SELECT is_active FROM backends WHERE id = '" + id + "'"), "0");

  // Back on: routable entries again; probed before the answer, so healthy
  // at once when its upstream answers.
  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"is_active":true})").status, 200);
  EXPECT_TRUE(has_adapter("cloud"));
  EXPECT_EQ(health_of("cloud"), true);
  EXPECT_EQ(chat("cloud__m").status, 200);
  // Off and on again while its upstream does not answer: unhealthy until a
  // probe succeeds.
  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"is_active":false})").status, 200);
  // One update both switches the backend on and points it to an address where the test expects no
  // answer. The probe before the reply therefore fails, and the entry is there with the value
  // false.
  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"is_active":true,"base_url":"http://127.0.0.1:9"})").status, 200);
  EXPECT_EQ(health_of("cloud"), false);
  auto refused = chat("cloud__m");
  // 503 and not 400: the backend is known again but may not be used. The message names it, so the
  // client can tell the two apart.
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Backend 'cloud' is not healthy"), std::string::npos) << refused.body;
  // "0 1" means unhealthy with a check time, that is, a probe ran and failed. A backend that was
  // never checked would give "0 0".
  EXPECT_EQ(sql("SELECT is_healthy || ' ' || (last_checked_at IS NOT NULL) FROM backends WHERE id = '" + id + "'"), "0 1");
  // Its stored model settings came back with it.
  EXPECT_EQ(state_->provider_configs->load()->at("cloud").default_model, "m");
  EXPECT_EQ(state_->provider_configs->load()->at("cloud").disabled_models, std::vector<std::string>{"x"});

  // To an aggregate: needs all four values; the base URL becomes the marker.
  ASSERT_EQ(api("PUT", "/api/backends/" + id,
                R"({"type":"aggregate","base_url":"http://ignored","aggr_main_backend":"other","aggr_main_model":"m",)"
                R"("aggr_fallback_backend":"other","aggr_fallback_model":"m"})")
                .status,
            200);
  EXPECT_EQ(sql("SELECT base_url || ' ' || type FROM backends WHERE id = '" + id + "'"), "__AGGREGATE__ aggregate");
  // Switching kinds has to replace the adapter as well as the row; otherwise requests would still
  // be handled as for the old kind. Position 0 is "cloud", which stands before "other" in the
  // list.
  EXPECT_TRUE(state_->adapters->load()->at(0)->as_aggregate());
  // Back to a plain kind without a base URL: the marker stays (and an aggregate resave may send it).
  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"type":"openai"})").status, 200);
  EXPECT_EQ(sql("SELECT base_url FROM backends WHERE id = '" + id + "'"), "__AGGREGATE__");
  EXPECT_EQ(health::find_adapter(*state_->adapters->load(), "cloud")->backend_type(), "openai");
}

// ---- removal -----------------------------------------------------------------------

TEST_F(ConsoleBackends, RemovalDeletesOnlyItsOwnSettingsWhateverTheWildcards) {
  // Maps each name to its id. The names hold characters that mean something in LIKE: _ matches any
  // single character and % any run of them.
  std::map<std::string, std::string> ids;
  // "team" comes last because it names "a_b" and "x" as its backings, and an aggregate is refused
  // unless both have rows.
  for (const char* n : {"a_b", "a-b", "x", "a_b.c", "team"}) {
    ids[n] = std::string(n) == "team"
                 ? create(n, "aggregate", "",
                          R"({"aggr_main_backend":"a_b","aggr_main_model":"m","aggr_fallback_backend":"x","aggr_fallback_model":"m"})")
                 : create(n, "openai", up_.url());
  }
  // The console refuses such a name, but a row written by other means may hold one.
  ids["%"] = "pct";
  ASSERT_EQ(exec("INSERT INTO backends (id, name, type, base_url) VALUES ('pct', '%', 'openai', 'http://h')"),
            "");
  // With the wildcards left active, a pattern made from "a_b" would also match the keys of "a-b",
  // "aXb" and, through the longer tail, "aYb.c", and one made from "%" would match every row here.
  // The values k1 to k8 tell the rows apart after they have moved.
  ASSERT_EQ(exec("INSERT INTO settings (key, value) VALUES "
                                      "('providers.a_b.api_key', 'k1'), ('providers.A_B.default_params', '{}'), "
                                      "('providers.a-b.api_key', 'k2'), ('providers.aXb.api_key', 'k3'), "
                                      "('providers.%.api_key', 'k4'), ('providers.x.api_key', 'k5'), "
                                      "('providers.a_b.c.api_key', 'k6'), ('providers.ab.api_key', 'k7'), "
                                      "('providers.aYb.c.api_key', 'k8')"),
            "");
  auto keys = [&] { return sql("SELECT group_concat(key, ' ') FROM (SELECT key FROM settings ORDER BY key)"); };

  // Two rows go: "providers.a_b.api_key" and also "providers.A_B.default_params", so removal does
  // not regard letter case. The keys of "a_b.c" stay, since they have one segment more.
  ASSERT_EQ(api("DELETE", "/api/backends/" + ids["a_b"], std::nullopt, {}).status, 200);
  EXPECT_EQ(keys(), "providers.%.api_key providers.a-b.api_key providers.aXb.api_key providers.aYb.c.api_key "
                    "providers.a_b.c.api_key providers.ab.api_key providers.x.api_key");
  // Only the row whose name is literally "%" goes; the six others are still there.
  ASSERT_EQ(api("DELETE", "/api/backends/" + ids["%"], std::nullopt, {}).status, 200);
  EXPECT_EQ(keys(), "providers.a-b.api_key providers.aXb.api_key providers.aYb.c.api_key providers.a_b.c.api_key "
                    "providers.ab.api_key providers.x.api_key");
  // Renames with wildcards in either name move only the backend's own rows.
  ASSERT_EQ(api("PUT", "/api/backends/" + ids["a-b"], R"({"name":"a_c"})").status, 200);
  // The old name has both an underscore and a dot. "providers.aYb.c.api_key" fits it as a pattern
  // and must stay; the value k6 checked below shows that the right row was moved.
  ASSERT_EQ(api("PUT", "/api/backends/" + ids["a_b.c"], R"({"name":"abc"})").status, 200);
  EXPECT_EQ(keys(), "providers.aXb.api_key providers.aYb.c.api_key providers.a_c.api_key providers.ab.api_key "
                    "providers.abc.api_key providers.x.api_key");
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key = 'providers.abc.api_key'"), "k6");

  // Gone from every snapshot; requests naming it are no longer routed.
  EXPECT_FALSE(has_adapter("a_b"));
  // Removal has to clear the configs and the health entry along with the adapter, so that a
  // backend created later under the same name does not start with stale values.
  EXPECT_FALSE(has_config("a_b"));
  EXPECT_FALSE(health_of("a_b"));
  auto r = chat("a_b__m");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Unknown backend 'a_b'"), std::string::npos);
  EXPECT_EQ(routed("x__m").first, "m");
  // The aggregate that named it stays as it was.
  EXPECT_EQ(sql("SELECT aggr_main_backend FROM backends WHERE name = 'team'"), "a_b");
  EXPECT_TRUE(has_adapter("team"));

  EXPECT_EQ(logged("INFO orvane_standalone::console::backends: backend deleted and in-memory router snapshots purged "
                   "backend=a_b id=" + ids["a_b"])
                .size(),
            1u);
  const auto before = logged("").size();
  // A second removal of the same id is 404 like an id that never existed; it is not treated as
  // done already.
  EXPECT_EQ(api("DELETE", "/api/backends/" + ids["a_b"], std::nullopt, {}).status, 404);
  EXPECT_EQ(api("DELETE", "/api/backends/nope", std::nullopt, {}).status, 404);
  EXPECT_EQ(logged("").size(), before);
}

// ---- models and aliases -------------------------------------------------------------

TEST_F(ConsoleBackends, ModelListAndDefaultModel) {
  // A server that answers chats but not yet its model list: the probe at
  // creation lists nothing, so the stored list is what the model edit uses.
  FakeUpstream loading;
  loading.on("GET", "/v1/models", Reply::json(503, R"({"error":"loading"})"));
  loading.on_request("POST", "/v1/chat/completions", [](const orvane_test::RecordedRequest& r) {
    auto body = Json::parse(r.body, nullptr, false);
    return Reply::json(200, Json{{"id", "c1"}, {"model", body.is_object() ? body.value("model", "") : ""},
                                 {"auth", ""}, {"choices", Json::array()}}.dump());
  });
  const std::string id = create("loc", "llamacpp", loading.url());
  // Written straight to the row, so the config snapshot does not know of this list yet. The model
  // edit below has to read the row again to publish it.
  ASSERT_EQ(exec("UPDATE backends SET available_models = '[\"m\",\"n\"]' WHERE id = '" + id + "'"), "");

  // The companion's body: the bare name reaches the default model.
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/models", R"({"disabled_models":[],"default_model":"n"})").status, 200);
  // A request that gives just the backend's name, without "__", is sent to its default model.
  EXPECT_EQ(routed("loc").first, "n");
  EXPECT_EQ(state_->provider_configs->load()->at("loc").available_models, (std::vector<std::string>{"m", "n"}));
  EXPECT_TRUE(logged("default_model just set").empty());

  // The list is stored as sent, with the repeated entry, and a default model that is not among the
  // available ones is accepted: the edit answers 200 and leaves only a warning. The model "m" is
  // now disabled, so asking for it gives 403.
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/models", R"({"disabled_models":["m","m"],"default_model":"zz"})").status, 200);
  EXPECT_EQ(sql("SELECT disabled_models || ' ' || default_model FROM backends WHERE id = '" + id + "'"), R"(["m","m"] zz)");
  EXPECT_EQ(chat("loc__m").status, 403);
  EXPECT_EQ(logged("WARN orvane_standalone::console::backends: default_model just set is not in available_models — "
                   "bare-backend requests will hit an unknown model backend=loc default_model=zz available=[\"m\", \"n\"]")
                .size(),
            1u);

  // This edit replaces both values. Members left out are reset, to an empty list and to NULL, and
  // not kept as before. The query needs quote(), because joining a NULL with || would make the
  // whole result NULL.
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/models", "{}").status, 200);
  EXPECT_EQ(sql("SELECT disabled_models || ' ' || quote(default_model) FROM backends WHERE id = '" + id + "'"), "[] NULL");
  EXPECT_EQ(state_->provider_configs->load()->at("loc").default_model, std::nullopt);
  EXPECT_EQ(routed("loc__m").first, "m");

  EXPECT_EQ(api("PUT", "/api/backends/nope/models", R"({"disabled_models":[],"default_model":"m"})").status, 404);
}

TEST_F(ConsoleBackends, AliasTable) {
  const std::string id = create("loc", "llamacpp", up_.url());
  const std::string other = create("cloud", "openai", up_.url());
  // Gives the other backend an alias first, so that the table can run into it.
  ASSERT_EQ(api("PUT", "/api/backends/" + other + "/model-alias", R"({"model":"gpt","alias":"taken"})").status, 200);
  const std::string a64(64, 'a');
  struct Case {
    std::string path_id, body;
    long status;
  };
  // The rows build on each other. "m" goes from "fast" to "loc" and back to "fast" in the last
  // row, the two 409s in between leave it alone, and "n" and "o" keep theirs. The spaces around
  // the first alias are trimmed, but one inside an alias is refused. 64 characters pass, 65 do
  // not.
  const Case cases[] = {
      {id, R"({"model":"m","alias":"  fast  "})", 200},
      {id, R"({"model":"n","alias":"fast"})", 200},        // the same alias on another model of this backend
      {id, R"({"model":"m","alias":"loc"})", 200},         // its own name
      {id, R"({"model":"m","alias":"CLOUD"})", 409},       // another backend's name
      {id, R"({"model":"m","alias":"taken"})", 409},       // another active backend's alias
      {id, Json{{"model", "o"}, {"alias", a64}}.dump(), 200},
      {id, Json{{"model", "o"}, {"alias", a64 + "a"}}.dump(), 422},
      {id, R"({"model":"m","alias":"a b"})", 422},
      {id, R"({"model":"m","alias":"a/b"})", 422},
      {id, R"({"model":"m","alias":"a__b"})", 422},
      {id, R"({"model":"m","alias":"caf\u00e9"})", 422},
      {"nope", R"({"model":"m","alias":"bad alias"})", 422},  // checked before the row is read
      {"nope", R"({"model":"m","alias":"x"})", 404},
      {id, R"({"model":"m","alias":"fast"})", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(api("PUT", "/api/backends/" + c.path_id + "/model-alias", c.body).status, c.status) << c.body;

  auto stored = Json::parse(sql("SELECT model_aliases FROM backends WHERE id = '" + id + "'"));
  EXPECT_EQ(stored, Json::parse(R"({"m":"fast","n":"fast","o":")" + a64 + R"("})"));
  // Two models of this backend share the alias, and "m" is the one that answers. Once its alias is
  // removed below, the same request reaches "n".
  EXPECT_EQ(routed("fast").first, "m");

  // White space only removes the alias (also when there is none).
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/model-alias", R"({"model":"m","alias":" \t"})").status, 200);
  // Removing an alias from a model that has none is a success and changes nothing.
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/model-alias", R"({"model":"zzz","alias":""})").status, 200);
  EXPECT_EQ(state_->provider_configs->load()->at("loc").client_aliases,
            (std::map<std::string, std::string>{{"n", "fast"}, {"o", a64}}));
  EXPECT_EQ(routed("fast").first, "n");
}

// ---- refresh -----------------------------------------------------------------------

TEST_F(ConsoleBackends, RefreshNormalisesStoresAndKeepsTheListOnFailure) {
  const std::string id = create("loc", "llamacpp", up_.url());
  FakeUpstream mlx_up;
  // The second backend is of type mlx, whose model names are treated differently: see the two
  // answers below for the same "org/model-a".
  script_echo(mlx_up, R"({"data":[{"id":"org/model-a"},{"id":"model-b"}]})");
  create("apple", "mlx", mlx_up.url());
  // Replaces the reply that the probe at creation used. The list is unsorted, has "b" twice and
  // holds a name with a slash. The expected result is sorted, without the repeat, and with the
  // slash turned into an underscore: a, b, org_model-a.
  up_.on("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"b"},{"id":"org/model-a"},{"id":"a"},{"id":"b"}]})"));

  auto r = api("POST", "/api/backends/loc/refresh", std::nullopt, {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"loc","models":["a","b","org_model-a"]})");
  EXPECT_EQ(sql("SELECT available_models || ' ' || is_healthy || ' ' || (last_checked_at IS NOT NULL) FROM backends "
                "WHERE id = '" + id + "'"),
            R"(["a","b","org_model-a"] 1 1)");
  // Clients use the stored name, but the upstream must be sent the one it knows, so the request is
  // translated back to "org/model-a".
  EXPECT_EQ(routed("loc__org_model-a").first, "org/model-a");

  // For mlx the part before the slash is dropped. The config then maps "model-a" back to its full
  // name, while "model-b", which was not changed, needs no entry.
  EXPECT_EQ(api("POST", "/api/backends/apple/refresh", std::nullopt, {}).body,
            R"({"name":"apple","models":["model-a","model-b"]})");
  EXPECT_EQ(state_->provider_configs->load()->at("apple").model_aliases,
            (std::map<std::string, std::string>{{"model-a", "org/model-a"}}));

  // An error status: reported, and the stored list, the health columns and the snapshot stay.
  ASSERT_EQ(exec("UPDATE backends SET is_healthy = 0 WHERE id = '" + id + "'"), "");
  // Three kinds of failure: a server error, a refused key, and a 200 whose body is not a model
  // list. Each must give 503 and keep the last good list, so that a short outage does not empty
  // it.
  for (const Reply& failing : {Reply::json(500, R"({"error":{"message":"boom"}})"), Reply::json(401, "{}"),
                               Reply::text(200, "<html>", "text/html")}) {
    up_.on("GET", "/v1/models", failing);
    EXPECT_EQ(api("POST", "/api/backends/loc/refresh", std::nullopt, {}).status, 503);
    EXPECT_EQ(sql("SELECT available_models || ' ' || is_healthy FROM backends WHERE id = '" + id + "'"),
              R"(["a","b","org_model-a"] 0)");
    EXPECT_EQ(state_->provider_configs->load()->at("loc").available_models,
              (std::vector<std::string>{"a", "b", "org_model-a"}));
  }
  EXPECT_EQ(logged("WARN orvane_standalone::console::backends: force-refresh: list_models failed").size(), 3u);

  // Names compare exactly; inactive backends have no adapter; an aggregate lists nothing.
  EXPECT_EQ(api("POST", "/api/backends/LOC/refresh", std::nullopt, {}).status, 404);
  ASSERT_EQ(api("PUT", "/api/backends/" + id, R"({"is_active":false})").status, 200);
  EXPECT_EQ(api("POST", "/api/backends/loc/refresh", std::nullopt, {}).status, 404);
  // The backings are checked against rows, so "apple" has to be there. The refresh then answers
  // 200 with an empty list, as an aggregate has no model list of its own to fetch.
  create("team", "aggregate", "",
         R"({"aggr_main_backend":"apple","aggr_main_model":"m","aggr_fallback_backend":"apple","aggr_fallback_model":"m"})");
  EXPECT_EQ(api("POST", "/api/backends/team/refresh", std::nullopt, {}).body, R"({"name":"team","models":[]})");
}

// ---- list and gate -------------------------------------------------------------------

TEST_F(ConsoleBackends, ServerListOrderAndCorruptColumns) {
  EXPECT_EQ(api("GET", "/api/servers").body, "[]");
  // The rows are written directly because the routes would not store such columns. They also have
  // no adapters and were never probed, so the list here is built from the table alone.
  ASSERT_EQ(orvane_test::exec(pool(),
                              "INSERT INTO backends (id, name, type, base_url, is_active, available_models, model_aliases, "
                              "aggr_main_backend) VALUES "
                              "('1', 'gamma', 'openai', 'http://g', 0, 'not json', '[\"x\"]', 'm'), "
                              "('2', 'Beta', 'openai', 'http://b', 1, '[\"a\",1]', '{\"k\":1}', ''), "
                              "('3', 'alpha', 'openai', 'http://a', 1, '[\"z\"]', '{\"up\":\"al\"}', '')"),
            "");
  auto r = api("GET", "/api/servers");
  ASSERT_EQ(r.status, 200);
  auto v = Json::parse(r.body);
  ASSERT_EQ(v.size(), 3u);
  // Sorted by name without regard to case. In byte order "Beta" would come before "alpha".
  EXPECT_EQ(v[0]["name"], "alpha");
  EXPECT_EQ(v[1]["name"], "Beta");
  EXPECT_EQ(v[2]["name"], "gamma");
  EXPECT_EQ(v[0]["available_models"], Json::parse(R"(["z"])"));
  EXPECT_EQ(v[0]["model_aliases"], Json::parse(R"({"up":"al"})"));
  // A single entry that is not a string empties the whole column: "a" from ["a",1] is not kept.
  // The same holds for the alias object with a number in it. The row is still listed, so one
  // damaged column does not hide a backend.
  EXPECT_EQ(v[1]["available_models"], Json::array());
  EXPECT_EQ(v[1]["model_aliases"], Json::object());
  EXPECT_EQ(v[2]["available_models"], Json::array());
  EXPECT_EQ(v[2]["is_active"], false);
  EXPECT_EQ(v[2]["aggr_main_backend"], "m");
  // The two events are for the available_models of gamma and Beta. The damaged alias columns are
  // not counted under this message.
  EXPECT_EQ(logged("WARN orvane_standalone::console::servers: corrupt JSON array column; treating as empty").size(), 2u);
  EXPECT_EQ(logged("raw=not json").size(), 1u);

  // A failing query: a bare 500 after one ERROR event.
  ASSERT_EQ(exec("ALTER TABLE backends RENAME TO backends_gone"), "");
  // Renaming the table makes the query fail with a real SQLite error while the server and the
  // connection keep working.
  auto failed = api("GET", "/api/servers");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(logged("ERROR orvane_standalone::console::servers: /api/servers query failed error=").size(), 1u);
}

TEST_F(ConsoleBackends, DatabaseFailuresAreBareStatusesWithOneErrorEvent) {
  // Created while the table is still there, to have a valid id and an adapter whose survival is
  // checked at the end.
  const std::string id = create("loc", "llamacpp", up_.url());
  ASSERT_EQ(exec("ALTER TABLE backends RENAME TO backends_gone"), "");
  EXPECT_EQ(api("POST", "/api/backends", Json{{"name", "n"}, {"type", "openai"}, {"base_url", up_.url()}}.dump()).status, 500);
  EXPECT_EQ(api("PUT", "/api/backends/" + id, R"({"is_active":true})").status, 500);
  EXPECT_EQ(api("DELETE", "/api/backends/" + id, std::nullopt, {}).status, 500);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/models", "{}").status, 500);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/model-alias", R"({"model":"m","alias":"x"})").status, 500);
  // Each route has a message of its own, logged once. For update, delete and alias it is the first
  // read that fails, hence "prefetch" and "lookup". The client sees only the status; SQLite's
  // reason is in the log.
  for (const char* m : {"/api/backends create failed error=", "/api/backends update prefetch failed error=",
                        "/api/backends delete lookup failed error=", "/api/backends/:id/models failed error=",
                        "model-alias prefetch failed error="}) {
    auto hit = logged(std::string("ERROR orvane_standalone::console::backends: ") + m);
    ASSERT_EQ(hit.size(), 1u) << m;
    EXPECT_NE(hit[0].find("no such table: backends"), std::string::npos) << hit[0];
  }
  // The snapshots were left as they were.
  EXPECT_TRUE(has_adapter("loc"));
}

// A write refused after the row was read: the step's own ERROR message, a
// bare 500, and nothing of the transaction kept.
TEST_F(ConsoleBackends, WriteFailuresRollBackAndNameTheirStep) {
  const std::string id = create("loc", "llamacpp", up_.url());
  // The triggers abort updates and deletes but leave reads alone, so the handlers get past their
  // lookups and fail at the write. They are added after the create, which itself has to record the
  // result of its probe in the row.
  ASSERT_EQ(orvane_test::exec(pool(),
                              "CREATE TRIGGER frozen_update BEFORE UPDATE ON backends BEGIN "
                              "SELECT RAISE(ABORT, 'rows are frozen'); END; "
                              "CREATE TRIGGER frozen_delete BEFORE DELETE ON backends BEGIN "
                              "SELECT RAISE(ABORT, 'rows are frozen'); END;"),
            "");
  EXPECT_EQ(api("PUT", "/api/backends/" + id, R"({"name":"renamed"})").status, 500);
  EXPECT_EQ(api("DELETE", "/api/backends/" + id, std::nullopt, {}).status, 500);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/models", R"({"disabled_models":["m"]})").status, 500);
  EXPECT_EQ(api("PUT", "/api/backends/" + id + "/model-alias", R"({"model":"m","alias":"x"})").status, 500);
  // The messages differ from those for a failing read, except for the model edit, which uses the
  // same one in both cases. Each must also name the id, so that the event can be tied to its
  // backend.
  for (const char* m : {"/api/backends update failed error=", "/api/backends delete failed error=",
                        "/api/backends/:id/models failed error=", "model-alias update failed error="}) {
    auto hit = logged(std::string("ERROR orvane_standalone::console::backends: ") + m);
    ASSERT_EQ(hit.size(), 1u) << m;
    EXPECT_NE(hit[0].find("rows are frozen"), std::string::npos) << hit[0];
    EXPECT_NE(hit[0].find("id=" + id), std::string::npos) << hit[0];
  }
  EXPECT_EQ(scalar("SELECT name || '|' || disabled_models || '|' || model_aliases FROM backends"),
            "loc|[]|{}");
  EXPECT_TRUE(has_adapter("loc"));
  // The snapshots may change only after the transaction has succeeded. An adapter under the new
  // name would mean that the rename was published although the row still says "loc".
  EXPECT_FALSE(has_adapter("renamed"));
}

