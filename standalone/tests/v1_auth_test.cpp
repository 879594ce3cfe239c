// The API-key middleware on a real server, a real SQLite file and real HTTP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

#include "core/src/log.hpp"
#include "core/src/runtime.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"
#include "standalone/src/v1_auth.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"
#include "tests/support/http_client.hpp"

using namespace orvane_standalone;

namespace {

// The table holds only the SHA-256 of this key. The clear text is sent in requests and searched
// for in the log, where it must not appear.
constexpr const char* kKey = "sk-orvane-test-key";
constexpr const char* kKeyId = "0f0e0d0c-0b0a-4909-8807-060504030201";

// Runs the middleware behind a real server with a clock the tests move by hand. The server is
// declared after the runtime and the state it works with, so it is destroyed before them.
class V1Auth : public orvane_test::StoreTest {
 protected:
  void SetUp() override {
    // Must come first: the insert and the state both use the pool of the store opened here.
    StoreTest::SetUp();
    ASSERT_EQ(exec(std::string("INSERT INTO api_keys (id, name, key_hash) VALUES ('") + kKeyId +
                                            "', 'k', '" + orvane_core::auth::sha256_hex(kKey) + "')"),
              "");
    // Both lambdas below share this time point, so adding to it moves the cache and the failure
    // counter together, and time stands still otherwise.
    clock_ = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto [tx, rx] = orvane_core::audit::channel(10, io_.get_executor());
    state_.emplace(orvane_test::test_state(pool(), std::move(tx)));
    // Swapped in before the middleware is built from the state, so that it works with the
    // hand-moved clock.
    state_->auth_cache = std::make_shared<orvane_core::auth::AuthCache>(300, [c = clock_] { return *c; });
    state_->ip_failures = std::make_shared<orvane_core::auth::IpFailureCounter>(50, 60, [c = clock_] { return *c; });

    auto router = std::make_shared<http::Router>();
    // Echoes the id the middleware attached to the request, so a 200 also tells which key row was
    // matched.
    auto echo = [](http::Request& r) -> boost::asio::awaitable<http::Response> {
      const auto* info = r.extensions.get<orvane_core::auth::AuthInfo>();
      co_return http::Response::text(200, info && info->api_key_id ? *info->api_key_id : "none");
    };
    router->route("GET", "/v1/probe", echo, {v1_auth::require_api_key(*state_)});
    // POST has no middleware of its own, so the path has one guarded and one open method.
    router->route("POST", "/v1/probe", echo);
    server_ = std::make_unique<http::Server>(runtime_.contexts(), router);
    // Port 0 lets the system choose; local_port supplies the real number for the base URL.
    ASSERT_TRUE(server_->bind("127.0.0.1:0"));
    server_->start();
    runtime_.start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_port());
  }

  void TearDown() override {
    // The server goes first, because its open connections need the runtime's threads to finish.
    server_->shutdown_and_wait();
    runtime_.stop();
  }

  // The source address matters because failures are counted per client address.
  orvane_test::HttpResult get(std::vector<std::string> headers, std::string from = "127.0.0.1",
                              std::string method = "GET") {
    return orvane_test::http(base_ + "/v1/probe", {.method = method, .headers = std::move(headers), .local_ip = from});
  }

  std::shared_ptr<std::chrono::steady_clock::time_point> clock_;
  orvane_core::Runtime runtime_{2};
  boost::asio::io_context& io_ = runtime_.io();
  std::optional<state::AppState> state_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

const std::string kUnauthorized =
    R"({"error":{"code":401,"message":"Invalid or missing API key","type":"authentication_error"}})";
const std::string kRateLimited =
    R"({"error":{"code":429,"message":"Too many authentication failures from this IP. Try again later.","type":"rate_limited"}})";

} // namespace

TEST_F(V1Auth, KeyHeadersTable) {
  const std::string k = kKey;
  struct Case {
    std::vector<std::string> headers;
    long status;
    bool counted;
  };
  // A readable x-api-key wins even when it is wrong, so a right bearer key beside it does not
  // help. One with non-ASCII bytes counts as absent and the bearer key is used. The scheme is
  // case-sensitive, and a second space becomes part of the key. Seven rows fail, far below the 50
  // that would turn a 401 into a 429.
  const Case cases[] = {
      {{"x-api-key: " + k}, 200, false},
      {{"Authorization: Bearer " + k}, 200, false},
      {{"x-api-key: wrong", "Authorization: Bearer " + k}, 401, true},
      {{"Authorization: bearer " + k}, 401, true},
      {{"Authorization: Basic " + k}, 401, true},
      {{"Authorization: Bearer"}, 401, true},
      {{"Authorization: Bearer  " + k}, 401, true},
      {{"x-api-key;"}, 401, true},  // an empty value: hashed, looked up, not found
      {{"x-api-key: s\xc3\xa9", "Authorization: Bearer " + k}, 200, false},
      {{}, 401, true},
  };
  for (const auto& c : cases) {
    auto r = get(c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.size();
    if (c.status == 200) {
      EXPECT_EQ(r.body, kKeyId);
    } else {
      EXPECT_EQ(r.body, kUnauthorized);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_FALSE(r.header("www-authenticate"));
    }
  }
}

TEST_F(V1Auth, BlockingIsPerAddressAndEndsWithTheWindow) {
  // Stops one short of the limit of 50, so the right key still gets through.
  for (int i = 0; i < 49; ++i) ASSERT_EQ(get({"x-api-key: nope"}, "127.0.0.2").status, 401);
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}, "127.0.0.2").status, 200);  // clears the count
  // Had the success not cleared the count, the first of these would be the fiftieth failure and
  // the second would already get 429.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(get({}, "127.0.0.2").status, 401);
  // The block is checked before the key, so even the right key is refused from this address.
  auto blocked = get({std::string("x-api-key: ") + kKey}, "127.0.0.2");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, kRateLimited);
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}, "127.0.0.1").status, 200);
  *clock_ += std::chrono::seconds(60);
  // Exactly 60 seconds later the block is over; no extra second is needed.
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}, "127.0.0.2").status, 200);
}

TEST_F(V1Auth, CacheRowStatesAndDatabaseFailures) {
  // A cached key stays admitted after its row is switched off, until 300 s after the lookup.
  ASSERT_EQ(get({std::string("x-api-key: ") + kKey}).status, 200);
  ASSERT_EQ(exec("UPDATE api_keys SET is_active = 0"), "");
  // The row is now inactive, so this 200 can come only from the cache.
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}).status, 200);
  *clock_ += std::chrono::seconds(300);
  // At exactly 300 seconds the entry no longer counts; the row is looked up again and found
  // inactive.
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}).status, 401);

  // A row whose id is not a UUID is refused every time and never cached.
  ASSERT_EQ(exec("INSERT INTO api_keys (id, name, key_hash) VALUES ('not-a-uuid', 'n', '" +
                                          orvane_core::auth::sha256_hex("odd-key") + "')"),
            "");
  EXPECT_EQ(get({"x-api-key: odd-key"}).status, 401);
  // Repeated so that the log count below can show a second lookup; a cached answer would leave
  // only one error line.
  EXPECT_EQ(get({"x-api-key: odd-key"}).status, 401);

  // The database failing: refused, not counted; a cached key keeps working.
  ASSERT_EQ(exec("UPDATE api_keys SET is_active = 1 WHERE id = '" + std::string(kKeyId) + "'"), "");
  // Puts the key in the cache before the table goes away, as it could not be looked up afterwards.
  ASSERT_EQ(get({std::string("x-api-key: ") + kKey}).status, 200);
  ASSERT_EQ(exec("ALTER TABLE api_keys RENAME TO api_keys_gone"), "");
  // Sixty refusals exceed the limit of 50. If database failures counted, the fifty-first would be
  // 429, and so would the request with the cached key from the same address.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(get({"x-api-key: other"}, "127.0.0.3").status, 401);
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}, "127.0.0.3").status, 200);

  int not_uuid = 0, db_failed = 0;
  for (const auto& l : log_.lines()) {
    if (l.find("ERROR orvane_standalone::v1_auth: api_keys.id is not a valid UUID id=not-a-uuid") != std::string::npos) ++not_uuid;
    if (l.find("ERROR orvane_standalone::v1_auth: auth DB query failed error=error returned from database: (code: 1) no such table: api_keys") != std::string::npos) ++db_failed;
    EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  }
  EXPECT_EQ(not_uuid, 2);
  // One line for each refused request: a failed lookup is not remembered, so every request tries
  // the database again.
  EXPECT_EQ(db_failed, 60);
}

// Without a key, a client learns nothing about which methods the path has: 401 comes before 405,
// though no route is registered for DELETE.
TEST_F(V1Auth, UnregisteredMethodIsAuthenticatedFirst) {
  EXPECT_EQ(get({}, "127.0.0.1", "DELETE").status, 401);
  auto r = get({std::string("x-api-key: ") + kKey}, "127.0.0.1", "DELETE");
  EXPECT_EQ(r.status, 405);
}

TEST_F(V1Auth, ALookupOverlappingARevocationNeverCachesTheKey) {
  // The middleware's lookup is three steps (read the cache generation, query
  // the row, cache the answer) and a revocation two (delete the row, then
  // revoke it in the cache). Every order of the five steps that keeps each
  // side's own order must leave the key out of the cache.
  const std::string hash = orvane_core::auth::sha256_hex(kKey);
  const std::string insert_row = std::string("INSERT INTO api_keys (id, name, key_hash) VALUES ('") + kKeyId +
                                 "', 'k', '" + hash + "')";
  // 'g' generation, 'q' query, 'i' insert; 'd' delete, 'r' revoke.
  std::string steps = "dgiqr";
  int orders = 0;
  do {
    // Skips orders in which either side's steps are out of sequence. In a do-while loop, continue
    // jumps to the condition, so the next permutation is still taken.
    if (steps.find('g') > steps.find('q') || steps.find('q') > steps.find('i') || steps.find('d') > steps.find('r')) {
      continue;
    }
    ++orders;
    // Every order starts from an empty cache and a present row; the order before it has deleted
    // the row.
    orvane_core::auth::AuthCache cache(300);
    ASSERT_EQ(exec("DELETE FROM api_keys"), "");
    ASSERT_EQ(exec(insert_row), "");
    std::uint64_t generation = 0;
    std::optional<std::string> found;
    for (char step : steps) {
      switch (step) {
        case 'g': generation = cache.generation(); break;
        case 'q': {
          // An empty string means no row, in which case nothing is found and the 'i' step does
          // nothing.
          const auto id = orvane_test::scalar(
              pool(), "SELECT id FROM api_keys WHERE key_hash = '" + hash + "' AND is_active = 1 LIMIT 1");
          if (!id.empty()) found = id;
          break;
        }
        case 'i':
          // In the order g q d r i the row is found before it is deleted, and the revocation falls
          // between reading the generation and inserting. The insert must then be refused, because
          // the generation passed in is out of date.
          if (found) cache.insert_if_unchanged(hash, *found, generation);
          break;
        case 'd': ASSERT_EQ(exec("DELETE FROM api_keys"), ""); break;
        // In the order g q i d r the key is already cached, so here the revocation has to remove
        // the entry itself.
        case 'r': cache.revoke(hash); break;
      }
    }
    EXPECT_EQ(cache.get(hash), std::nullopt) << steps;
  } while (std::next_permutation(steps.begin(), steps.end()));
  // Guards the filter above: if it skipped too much, the loop would pass without testing anything.
  EXPECT_EQ(orders, 10);  // 5! / (3! * 2!)

  // And through the real middleware: once revoked, a cached key is refused.
  ASSERT_EQ(exec("DELETE FROM api_keys"), "");
  ASSERT_EQ(exec(insert_row), "");
  // Fills the cache through a real request, so that the revocation has an entry to remove.
  ASSERT_EQ(get({std::string("x-api-key: ") + kKey}).status, 200);
  ASSERT_EQ(exec("DELETE FROM api_keys"), "");
  // Deleting the row is not enough, as a cached key is admitted without a lookup. The cache is
  // keyed by the hash, not by the clear key.
  state_->auth_cache->revoke(hash);
  EXPECT_EQ(get({std::string("x-api-key: ") + kKey}).status, 401);
}
