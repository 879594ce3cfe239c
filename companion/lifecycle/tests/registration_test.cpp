// Backend registration against the real gateway, and against a scripted one
// where the wire itself is checked (header, bodies, path encoding, silence).
#include "companion/app/src/preferences.hpp"
#include "companion/lifecycle/src/backend_registry.hpp"
#include "gateway_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"

#include <nlohmann/json.hpp>

namespace orvane_lifecycle::testing {
namespace {

using nlohmann::json;
using orvane_test::FakeUpstream;
using orvane_test::Reply;

// Registration finds its gateway through ZozireRegistry, and a test fills that in one of two ways:
// start_gateway() runs the real gateway, point_at() registers a scripted FakeUpstream. Until one
// of them has run, registerBackend fails with "Orvane daemon not bound".
class RegistrationTest : public GatewayTest {
 protected:
  void start_gateway() {
    orvane_companion::Preferences preferences;
    preferences.port = static_cast<std::uint16_t>(orvane_test::free_port());
    // Saved before start(), which takes no port argument.
    orvane_companion::PreferencesStore::save(preferences);
    const auto started = ZozireControl::start();
    ASSERT_TRUE(started);
    port_ = started->port;
  }
  // Talks to the real gateway directly, not through OrvaneBackendRegistry, so tests can seed and
  // inspect the gateway's state independently of the code under test. Needs start_gateway() first,
  // for port_.
  orvane_platform::HttpResponse console(const std::string& method, const std::string& path,
                                        std::optional<json> body = std::nullopt) {
    orvane_platform::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body->dump();
    }
    auto response = orvane_platform::loopback_http_client()->send(request);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // response that holds a value.
    EXPECT_TRUE(response) << response.error();
    // After a transport failure the caller gets a default response and the test goes on, with the
    // failure already recorded.
    return response.value_or(orvane_platform::HttpResponse{});
  }
  json servers() { return json::parse(console("GET", "/api/servers").body); }
  // The scripted gateway as the registered one.
  void point_at(const FakeUpstream& fake) {
    // There is no supervisor object to hand over, only an address; the port and host are enough
    // for registration to reach the fake.
    ZozireRegistry::shared().registerSupervisor(nullptr, static_cast<std::uint16_t>(fake.port()), "127.0.0.1");
  }
  // Returns the error's description. A registration that succeeds is recorded as a failure and
  // gives an empty string; an exception of another type passes through and fails the test.
  std::string registration_error(const BackendRegistration& registration) {
    try {
      OrvaneBackendRegistry::registerBackend(registration);
    } catch (const BackendRegistrationError& e) {
      return e.description();
    }
    ADD_FAILURE() << "registration succeeded";
    return {};
  }
  // Stays 0 in the tests that use a FakeUpstream, whose port goes straight to the registry.
  std::uint16_t port_ = 0;
};

TEST_F(RegistrationTest, NewThenExistingBackendOnTheRealGateway) {
  start_gateway();
  // No model server is started on this port: the gateway stores the address without needing an
  // answer from it.
  const std::string id =
      OrvaneBackendRegistry::registerBackend({"qwen3-8b", "llamacpp", "http://127.0.0.1:8100", "qwen3-8b"});
  ASSERT_FALSE(id.empty());
  auto list = servers();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["name"], "qwen3-8b");
  EXPECT_EQ(list[0]["type"], "llamacpp");
  EXPECT_EQ(list[0]["base_url"], "http://127.0.0.1:8100");
  EXPECT_EQ(list[0]["default_model"], "qwen3-8b");

  // The same model on another port: found by name and moved, no new backend.
  EXPECT_EQ(OrvaneBackendRegistry::registerBackend({"qwen3-8b", "llamacpp", "http://127.0.0.1:8101", "qwen3-8b"}),
            id);
  list = servers();
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["base_url"], "http://127.0.0.1:8101");

  // Without a default model the lookup is skipped: the create meets the
  // gateway's name check (409) and the id is empty, without an error.
  EXPECT_EQ(OrvaneBackendRegistry::registerBackend({"qwen3-8b", "llamacpp", "http://127.0.0.1:8102", std::nullopt}), "");
  // The refused create left the list as it was.
  EXPECT_EQ(servers().size(), 1u);
}

TEST_F(RegistrationTest, SameNameWithAnotherTypeIsNotMatched) {
  start_gateway();
  // Seeded past the registry with another type. The lookup wants name and type to match, so it
  // finds nothing; the create that follows collides on the name, which gives the empty id below.
  ASSERT_EQ(console("POST", "/api/backends", json{{"name", "gemma-3"}, {"type", "vllm"}, {"base_url", "http://127.0.0.1:9"}})
                .status,
            200);
  EXPECT_EQ(OrvaneBackendRegistry::registerBackend({"gemma-3", "llamacpp", "http://127.0.0.1:8100", "gemma-3"}), "");
  const auto list = servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "vllm");
  // The other backend keeps its own address: a failed match must not redirect it to the new
  // server.
  EXPECT_EQ(list[0]["base_url"], "http://127.0.0.1:9");
}

TEST_F(RegistrationTest, TheGatewayAcceptsTheVaultsConsoleToken) {
  start_gateway();
  // Seen from outside loopback, only the console token admits a request.
  auto from_lan = [&](const std::string& token) {
    orvane_platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/servers";
    // The connection itself still comes from loopback; the foreign Host is what makes the gateway
    // treat the request as coming from outside.
    request.headers = {{"Host", "gw.lan"}, {"Authorization", "Bearer " + token}};
    return orvane_platform::loopback_http_client()->send(request)->status;
  };
  EXPECT_EQ(from_lan(*vault_.get("console_token")), 200);
  // The same request with a wrong token is refused, which shows that the 200 above was earned by
  // the token.
  EXPECT_EQ(from_lan(std::string(64, 'a')), 401);
}

// The fake's request log grows through the whole test: entries 0 and 1 belong to the first
// registration, 2 and 3 to the second, 4 to 6 to the third. An added request shifts every index
// after it.
TEST_F(RegistrationTest, WireFormWithAndWithoutTheConsoleToken) {
  FakeUpstream gateway;
  gateway.on("GET", "/api/servers",
             Reply::json(200, R"([{"id":"x1","name":"other","type":"llamacpp","available_models":["m"]},
                                  {"id":"a b/c","name":"n","type":"llamacpp","default_model":"m"}])"));
  gateway.on("PUT", "/api/backends/x1", Reply::json(200, "{}"));
  point_at(gateway);

  // No vault: no Authorization header, and the first match wins (by
  // available_models).
  EXPECT_EQ(OrvaneBackendRegistry::registerBackend({"m", "llamacpp", "http://127.0.0.1:8100", "m"}), "x1");
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, "/api/backends/x1");
  // Comparing the whole object also proves that nothing but the address is sent when a backend is
  // moved.
  EXPECT_EQ(json::parse(requests[1].body), (json{{"base_url", "http://127.0.0.1:8100"}}));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), std::nullopt);

  // With the vault: the token in the header; an id that needs escaping is
  // sent as one path segment.
  vault_.bootstrap("Registration-Test-Passphrase-5!");
  gateway.on("GET", "/api/servers", Reply::json(200, R"([{"id":"a b/c","name":"n","type":"llamacpp","default_model":"m"}])"));
  EXPECT_EQ(OrvaneBackendRegistry::registerBackend({"m", "llamacpp", "http://127.0.0.1:8100", "m"}), "a b/c");
  requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The target is compared because it shows the escapes as sent: the space as %20, the slash as
  // %2F. An unescaped slash would split the id into two path segments.
  EXPECT_EQ(requests[3].target, "/api/backends/a%20b%2Fc");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(requests[i].header("authorization"), "Bearer " + *vault_.get("console_token"));
  }

  // Nothing found: create, then the default model on the new id.
  gateway.on("GET", "/api/servers", Reply::json(200, "[]"));
  // The id contains a question mark, which unescaped would end the path and begin a query.
  gateway.on("POST", "/api/backends", Reply::json(200, R"({"id":"new?1","name":"m"})"));
  gateway.on("PUT", "/api/backends/new%3F1/models", Reply::json(200, "{}"));
  EXPECT_EQ(OrvaneBackendRegistry::registerBackend({"m", "llamacpp", "http://127.0.0.1:8100", "m"}), "new?1");
  requests = gateway.requests();
  ASSERT_EQ(requests.size(), 7u);
  // The create body leaves out the default model, which is why a further PUT has to follow.
  EXPECT_EQ(json::parse(requests[5].body),
            (json{{"name", "m"}, {"type", "llamacpp"}, {"base_url", "http://127.0.0.1:8100"}}));
  EXPECT_EQ(requests[6].target, "/api/backends/new%3F1/models");
  EXPECT_EQ(json::parse(requests[6].body), (json{{"disabled_models", json::array()}, {"default_model", "m"}}));
}

// A lookup that fails or can't be read is no error: registration goes on to the create. The
// create's reply then decides between an id, an empty id and an error.
TEST_F(RegistrationTest, LookupAndCreateReplies) {
  FakeUpstream gateway;
  point_at(gateway);
  const BackendRegistration registration{"m", "llamacpp", "http://127.0.0.1:8100", "m"};
  // A row with an empty error expects a normal return, and its id may be empty too: a 409, or a
  // create reply whose id is the number 7, gives "" without throwing. In the row with the stray 3,
  // the matching first entry is not used, because one non-object spoils the whole list, so the
  // result is the created "7".
  const struct {
    std::string name;
    Reply servers;
    Reply create;
    std::string id;    // the result, when no error
    // The reply's body follows the status, but one that is not UTF-8 is left out, so that text
    // ends right after the colon and space.
    std::string error; // else the error's text
  } cases[] = {
      {"lookup 500, created", Reply::json(500, "{}"), Reply::json(200, R"({"id":"7"})"), "7", ""},
      {"lookup not an array", Reply::json(200, R"({"id":"1"})"), Reply::json(200, R"({"id":"7"})"), "7", ""},
      {"array with a non-object", Reply::json(200, R"([{"id":"1","name":"m","type":"llamacpp"},3])"),
       Reply::json(200, R"({"id":"7"})"), "7", ""},
      {"id not a string", Reply::json(200, R"([{"id":1,"name":"m","type":"llamacpp"}])"),
       Reply::json(201, R"({"id":7})"), "", ""},
      {"409 without body", Reply::json(200, "[]"), Reply::text(409, ""), "", ""},
      {"422", Reply::json(200, "[]"), Reply::text(422, "name: bad"), "",
       "Orvane console returned HTTP 422: name: bad"},
      {"500 not UTF-8", Reply::json(200, "[]"), Reply::text(500, "\xff\xfe"), "",
       "Orvane console returned HTTP 500: "},
  };
  for (const auto& c : cases) {
    gateway.on("GET", "/api/servers", c.servers);
    gateway.on("POST", "/api/backends", c.create);
    // Reached once a create has returned "7". Its 500 must not change the result, since the
    // backend exists by then.
    gateway.on("PUT", "/api/backends/7/models", Reply::json(500, "{}"));  // dropped
    if (c.error.empty()) {
      EXPECT_EQ(OrvaneBackendRegistry::registerBackend(registration), c.id) << c.name;
    } else {
      EXPECT_EQ(registration_error(registration), c.error) << c.name;
    }
  }
}

TEST_F(RegistrationTest, FailuresBeforeAnyReply) {
  // No gateway port known at all.
  EXPECT_EQ(registration_error({"m", "llamacpp", "http://127.0.0.1:8100", "m"}),
            "Orvane console request failed: Orvane daemon not bound");

  // A gateway that accepts and never answers.
  FakeUpstream silent;
  // Only the create is scripted, as a registration without a default model sends no lookup.
  silent.on("POST", "/api/backends", Reply::stall_before_head());
  point_at(silent);
  EXPECT_EQ(registration_error({"m", "llamacpp", "http://127.0.0.1:8100", std::nullopt}),
            "Orvane console request failed: no HTTP response");
  // Without a default model there was no lookup: the create was the one request.
  ASSERT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(silent.requests()[0].method, "POST");

  // Nothing listens: the transport's own text.
  ZozireRegistry::shared().registerSupervisor(nullptr, static_cast<std::uint16_t>(orvane_test::free_port()),
                                              "127.0.0.1");
  // The port was free a moment ago, so the connection is refused instead of left waiting.
  const auto text = registration_error({"m", "llamacpp", "http://127.0.0.1:8100", std::nullopt});
  // Only the prefix is fixed, as the rest is the transport's wording. The check after it keeps
  // this failure distinct from the silent gateway's.
  EXPECT_EQ(text.rfind("Orvane console request failed: ", 0), 0u) << text;
  EXPECT_NE(text, "Orvane console request failed: no HTTP response");
}

TEST(PathSegment, EscapesAllButUnreservedCharacters) {
  EXPECT_EQ(path_segment("0b9c-AZ_az.~"), "0b9c-AZ_az.~");
  // The percent sign is escaped as well, so an id that already contains "%2F" comes back unchanged
  // after one decoding.
  EXPECT_EQ(path_segment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  // Dots are normally left alone, but a segment that is only "." or ".." would be taken as a step
  // in the path. "a..b" is no such step and stays as it is.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("."), "%2E");
  EXPECT_EQ(path_segment("a..b"), "a..b");
  // Escaping goes byte by byte: the two UTF-8 bytes of one letter become two escapes in upper-case
  // hex.
  EXPECT_EQ(path_segment("\xc3\xa9"), "%C3%A9");
}

} // namespace
} // namespace orvane_lifecycle::testing
