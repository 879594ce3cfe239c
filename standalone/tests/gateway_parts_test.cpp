// Pieces of the serving gateway that need no socket: the console gate, the
// health body, the audit hand-off, the JSON body reader, the prompt flag,
// the session purge and the audit store's upkeep.
#include <gtest/gtest.h>

#include "generated/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "core/src/log.hpp"
#include "standalone/src/console/auth.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/routes/health.hpp"
#include "standalone/src/routes/v1/chat.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"
#include "standalone/src/tasks.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"

using namespace orvane_standalone;
namespace cauth = orvane_standalone::console::auth;

namespace {

// Builds a request by hand, with no socket behind it. An empty peer leaves r.peer unset, which is
// how a table row expresses a connection without a known address. The target and path are the same
// for all rows, so a verdict depends on method, peer and headers.
http::Request request(std::string method, std::string peer, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.target = "/api/keys";
  if (!peer.empty()) r.peer = http::Peer{std::move(peer), 5555};
  for (auto& [k, v] : headers) r.headers.add(k, v);
  r.local_port = 8181;  // the gateway listens here
  return r;
}

// Takes the sender by value and moves it into the state. The caller keeps the receiver and so
// decides how long the channel has a reading end.
state::AppState bare_state(const sqlite::Pool& pool, orvane_core::audit::AuditSender tx) {
  return orvane_test::test_state(pool, std::move(tx));
}

} // namespace

// A host counts as loopback when the entire string fits, with an optional port after it. A match
// on the leading part is not enough.
TEST(ConsoleGate, LoopbackTextIsComparedWhole) {
  // The host is a std::string so that it can carry a NUL byte. A C string would end there and hide
  // the rest from the check.
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8181", true},
      {std::string("127.0.0.1\0.evil", 15), false},
      {std::string("localhost\0:80", 13), false},
      {std::string("[::1]\0", 6), false},
      {"[::1]", true},
      {"[::1]:8181", true},
      {"[::1]:", false},
      {"[::1]:x", false},
      {"[::1]:80x", false},
      {"[::1]:123456", false},
      {"127.0.0.1:", false},
      {"localhost:8181", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cauth::is_loopback_host(c.host), c.loopback) << c.host;
  // The peer address check keeps the same rule: 9 characters, a NUL and an "x" make 11 bytes, so
  // the text is not the address it starts with.
  EXPECT_FALSE(cauth::is_loopback_ip(std::string("127.0.0.1\0x", 11)));
}

// There are two ways in. Without a token, the peer and the Host must both be loopback, and a POST,
// PUT or DELETE that carries an Origin must name the gateway's own. A correct bearer token admits
// a request even when peer, Host or Origin would have refused it.
TEST(ConsoleGate, AdmissionTable) {
  const auto token = cauth::RescueTokenHash::from_value("console-token-123").value();
  struct Case {
    const char* name;
    http::Request req;
    bool admitted;
  };
  // Rows mostly differ from an admitted neighbour in one respect, so a failure points at one rule.
  // The same foreign Origin passes on GET and fails on POST, and a POST with no Origin at all
  // passes. The own origin may use another loopback name than the Host header does, but scheme,
  // port and the lack of a path must fit.
  const Case cases[] = {
      {"loopback GET", request("GET", "127.0.0.1", {{"Host", "127.0.0.1:8181"}}), true},
      {"localhost host", request("POST", "127.0.0.1", {{"Host", "LocalHost:8181"}}), true},
      {"other loopback peer", request("GET", "127.0.0.2", {{"Host", "localhost"}}), true},
      {"ipv6 loopback", request("PUT", "::1", {{"Host", "[::1]:8181"}}), true},
      {"mapped loopback", request("GET", "::ffff:127.0.0.1", {{"Host", "127.0.0.1"}}), true},
      {"local origin POST", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://localhost:8181"}}), true},
      {"foreign origin GET", request("GET", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://evil.example"}}), true},
      {"foreign origin POST", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://evil.example"}}), false},
      {"own origin, v4", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://127.0.0.1:8181"}}), true},
      {"own origin, v6", request("PUT", "::1", {{"Host", "[::1]:8181"}, {"Origin", "http://[::1]:8181"}}), true},
      {"other loopback port", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://localhost:3000"}}), false},
      {"own port without one", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://localhost"}}), false},
      {"own port over https", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "https://localhost:8181"}}), false},
      {"own origin with a path", request("POST", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "http://localhost:8181/x"}}), false},
      {"null origin DELETE", request("DELETE", "127.0.0.1", {{"Host", "127.0.0.1:8181"}, {"Origin", "null"}}), false},
      {"foreign host (rebinding)", request("GET", "127.0.0.1", {{"Host", "attacker.example:8181"}}), false},
      {"host lookalike", request("GET", "127.0.0.1", {{"Host", "localhost.attacker.example"}}), false},
      {"no host", request("GET", "127.0.0.1", {}), false},
      {"remote peer", request("GET", "192.0.2.7", {{"Host", "127.0.0.1:8181"}}), false},
      {"no peer", request("GET", "", {{"Host", "127.0.0.1"}}), false},
      {"remote with token", request("POST", "192.0.2.7", {{"Host", "gw.lan"}, {"Authorization", "Bearer console-token-123"}}), true},
      {"remote wrong token", request("POST", "192.0.2.7", {{"Host", "gw.lan"}, {"Authorization", "Bearer console-token-12"}}), false},
      {"remote lowercase scheme", request("POST", "192.0.2.7", {{"Host", "gw.lan"}, {"Authorization", "bearer console-token-123"}}), false},
      {"foreign origin with token", request("POST", "127.0.0.1", {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}, {"Authorization", "Bearer console-token-123"}}), true},
  };
  for (const auto& c : cases) {
    // The gate gets a pointer to the digest, not the token text; a null pointer stands for no
    // token configured, as in the last check of this test.
    auto p = cauth::admit(c.req, &token.digest);
    EXPECT_EQ(p.has_value(), c.admitted) << c.name;
    // Refused rows hold no value, so the fields may be read only behind this check.
    if (p) {
      // Both ways in lead to the same identity: the name "desktop", the admin role and no user id,
      // since no row of console_users is involved.
      EXPECT_EQ(p->username, "desktop");
      EXPECT_EQ(p->role, cauth::ConsoleRole::admin);
      EXPECT_FALSE(p->user_id);
    }
  }
  // Without a configured token nothing remote gets in.
  EXPECT_FALSE(cauth::admit(request("GET", "192.0.2.7", {{"Host", "gw"}, {"Authorization", "Bearer x"}}), nullptr));
}

// Blank input gives no hash, so an empty or whitespace setting cannot become a token that a
// request could match.
TEST(ConsoleGate, RescueTokenHashFromValue) {
  EXPECT_FALSE(cauth::RescueTokenHash::from_value(""));
  EXPECT_FALSE(cauth::RescueTokenHash::from_value("   \t"));
  auto h = cauth::RescueTokenHash::from_value(" tok ");
  ASSERT_TRUE(h);
  // Trimming serves only to detect blank input. The hash covers the value as given, so " tok " and
  // "tok" are different tokens.
  EXPECT_EQ(h->digest, orvane_core::crypto::sha256(" tok "));
}

// "1" and "true" in any letter case turn the flag on. Nothing is trimmed, so " 1" and "true "
// leave it off, as does a null pointer.
TEST(AppStateParts, StorePromptsFlag) {
  for (const char* on : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(state::store_prompts_from(on)) << on;
  for (const char* off : {"0", "yes", "on", "false", " 1", "true ", ""}) EXPECT_FALSE(state::store_prompts_from(off)) << off;
  EXPECT_FALSE(state::store_prompts_from(nullptr));
}

TEST(AppStateParts, HealthBodyAndDroppedAuditEvents) {
  // The capture has to exist before the first event is fired, or the log lines checked below would
  // be missing.
  orvane_test::LogCapture log;
  auto pool = orvane_test::open_pool(":memory:");
  boost::asio::io_context io;
  // Room for two events. The io_context is never run and nobody receives, so the channel stays
  // full once two are in.
  auto [tx, rx] = orvane_core::audit::channel(2, io.get_executor());
  auto st = bare_state(pool, std::move(tx));
  auto copy = st;  // copies share the counters and the channel

  auto h = routes::health(st);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.get("content-type"), "application/json");
  // The body is compared as one string, which also pins the order of the keys: audit, build,
  // status, version.
  EXPECT_EQ(h.body, R"({"audit":{"buffered":0,"dropped":0,"lost":0},"build":"standalone","status":"ok","version":")" + std::string(orvane_build::kProductVersion) + "\"}");

  // Six events meet two free places, so 6 - 2 = 4 are dropped. They are fired through the copy and
  // counted through the original, which works only while both share one counter.
  for (int i = 0; i < 6; ++i) routes::v1::chat::fire_audit(copy, orvane_core::audit::AuditEvent{});
  EXPECT_EQ(st.audit_dropped->load(), 4u);
  EXPECT_EQ(rx.queued(), 2u);
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, so this event cannot be delivered either. It
  // counts as a drop too and takes the total from 4 to 5.
  routes::v1::chat::fire_audit(st, orvane_core::audit::AuditEvent{});
  // Taken after the fifth drop, so the line count below also shows that drops 3 and 5 wrote
  // nothing.
  const auto lines = log.lines();

  // Raised by hand, as nothing in this test buffers events. The health body reads the shared
  // counter at the time of the call, so the copy reports 2.
  st.audit_buffered->fetch_add(2);
  EXPECT_EQ(routes::health(copy).body,
            R"({"audit":{"buffered":2,"dropped":5,"lost":0},"build":"standalone","status":"ok","version":")" + std::string(orvane_build::kProductVersion) + "\"}");
  // An ASSERT, because the next lines index into the vector and must not run on a shorter one.
  ASSERT_EQ(lines.size(), 3u);  // drops 1 (ERROR), 2 and 4 (WARN)
  EXPECT_NE(lines[0].find("ERROR orvane_standalone::routes::v1::chat: audit channel full; dropping events — increase ORVANE_AUDIT__CHANNEL_BUFFER error=no available capacity audit_dropped_total=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" WARN orvane_standalone::routes::v1::chat: audit channel still full; cumulative drops growing error=no available capacity audit_dropped_total=2"), std::string::npos);
  EXPECT_NE(lines[2].find("audit_dropped_total=4"), std::string::npos);
}

// The status tells which stage refused: 415 for the content type, 400 for text that is not
// acceptable JSON, 422 for well-formed JSON that does not fit the target, here through a repeated
// field.
TEST(JsonBody, RefusalsTable) {
  struct Case {
    const char* content_type;  // nullptr: none
    std::string body;
    int status;                // 0: accepted
    std::string text_start;
  };
  // A media type ending in "+json" is accepted, but "application/jsonx" is not, so a prefix match
  // would be wrong. The 200 nested arrays are balanced and valid; they fail solely because they
  // pass the limit of 128.
  const Case cases[] = {
      {"application/json", R"({"a":1})", 0, ""},
      {"application/json; charset=utf-8", "[1]", 0, ""},
      {"application/vnd.api+json", "{}", 0, ""},
      {nullptr, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected"},
      {"application/json", "{\"a\":", 400, "Failed to parse the request body as JSON: unexpected end of input"},
      {"application/json", "{} {}", 400, "Failed to parse the request body as JSON: trailing characters"},
      {"application/json", std::string(200, '[') + std::string(200, ']'), 400, "Failed to parse the request body as JSON: nesting deeper than 128 levels"},
      {"application/json", R"({"name":"a","name":"b"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.content_type) r.headers.add("Content-Type", c.content_type);
    r.body = c.body;
    // A fresh context per case, because one whose run() has returned is stopped and needs a
    // restart before it can run again.
    boost::asio::io_context io;
    auto parsed = boost::asio::co_spawn(io, http::json_body(r), boost::asio::use_future);
    // This drives the coroutine to its end on the current thread. Calling get() first would block
    // forever, since nothing else runs the context.
    io.run();
    auto v = parsed.get();
    if (c.status == 0) {
      EXPECT_TRUE(v) << c.body;
      continue;
    }
    ASSERT_FALSE(v) << c.body;
    EXPECT_EQ(v.error().status, c.status) << c.body;
    // rfind with position 0 can match only at the start, so this is a "starts with" test and
    // leaves the tail of the message open.
    EXPECT_EQ(v.error().body.rfind(c.text_start, 0), 0u) << v.error().body;
    EXPECT_EQ(v.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

// Expiry times are stored as text, possibly with a UTC offset, and must be compared as points in
// time, not as strings.
TEST(Upkeep, SessionPurgeComparesInstants) {
  orvane_test::TempDir dir;
  auto s = sqlite::store::SqliteAuditStore::open(dir / "o.db");
  ASSERT_TRUE(s);
  const auto& pool = s->pool();
  // The user comes first because the sessions refer to its id. If it is 10:00Z, the 'offset' row
  // reads 11:00+02:00, which is 09:00Z: expired, though as text it sorts after the current time.
  ASSERT_EQ(orvane_test::exec(pool,
      "INSERT INTO console_users (id, username, password_hash) VALUES ('u', 'ann', 'h');"
      "INSERT INTO console_sessions (token_hash, user_id, expires_at) VALUES "
      "('past', 'u', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')),"
      "('future', 'u', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 hour')),"
      "('offset', 'u', strftime('%Y-%m-%dT%H:%M:%S+02:00', 'now', '+1 hour'))"), "");
  auto purged = tasks::purge_expired_sessions(pool);
  ASSERT_TRUE(purged);
  // "+02:00" one hour ahead in local digits is one hour in the past as an instant.
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(orvane_test::scalar(pool, "SELECT group_concat(token_hash) FROM console_sessions"), "future");
}

// Drives the schedule with made-up times, so 80 seconds pass without any waiting.
TEST(Upkeep, MemoryTrimRunsWhenABurstEndsAndPeriodically) {
  using namespace std::chrono_literals;
  const auto t0 = tasks::TrimSchedule::Clock::time_point{} + 1h;
  // The rows are written relative to the real threshold, so "one below" and "large enough" stay
  // true if the constant changes.
  const std::uint64_t burst = tasks::kTrimBurstConnections;
  // Ticks of one schedule, in order: seconds since start, connections
  // accepted so far, connections open, whether a trim is due.
  struct Tick {
    int secs;
    std::uint64_t accepted;
    std::size_t open;
    bool due;
  };
  // Open connections peak at 1600, so a quarter is 400: 600 open at 12 s is too many, 400 at 14 s
  // is enough. The periodic trim counts from the last trim of either kind, hence 14 + 30 = 44 and
  // 50 + 30 = 80. At 48 s nothing is open, but new connections were accepted since 46 s, so the
  // burst is not over yet.
  const Tick ticks[] = {
      {2, 0, 0, false},                     // idle, too early for the periodic trim
      {4, burst - 1, burst - 1, false},     // a burst under way
      {6, burst - 1, 0, false},             // it ended, but was too small to count
      {8, burst + 1500, 1600, false},       // more arrive: now large enough
      {10, burst + 1500, 1600, false},      // nothing new, but a keep-alive load goes on
      {12, burst + 1500, 600, false},       // more than a quarter still open
      {14, burst + 1500, 400, true},        // most have gone: the burst has ended
      {16, burst + 1500, 0, false},         // already trimmed; nothing new since
      {18, burst + 1501, 1, false},
      {43, burst + 1501, 1, false},         // 29 s after the last trim
      {44, burst + 1501, 1, true},          // 30 s: the periodic trim
      {46, 2 * burst + 1501, burst, false}, // a second burst
      {48, 3 * burst + 1501, 0, false},     // its last connections arrived and left within the tick
      {50, 3 * burst + 1501, 0, true},      // the first tick without a new one
      {79, 3 * burst + 1501, 0, false},
      {80, 3 * burst + 1501, 0, true},      // periodic again, 30 s after the burst's trim
  };
  // One schedule serves all rows, since due() remembers earlier ticks and the last trim. The rows
  // cannot be reordered or run alone.
  tasks::TrimSchedule schedule(t0);
  for (const auto& t : ticks) {
    EXPECT_EQ(schedule.due(t.accepted, t.open, t0 + std::chrono::seconds(t.secs)), t.due) << "at " << t.secs << " s";
  }
}

TEST(Upkeep, SteadyNewConnectionsGetOnlyThePeriodicTrim) {
  using namespace std::chrono_literals;
  const auto t0 = tasks::TrimSchedule::Clock::time_point{} + 1h;
  tasks::TrimSchedule schedule(t0);
  // A client opening a connection per request, a thousand per tick: never a
  // quiet tick, so only the 30-second trim runs.
  int trims = 0;
  // The ticks are two seconds apart, so 45 of them cover 90 seconds, and trims fall on ticks 15,
  // 30 and 45. The accepted count is a running total, which makes 1000 new connections per tick.
  for (int tick = 1; tick <= 45; ++tick) {
    if (schedule.due(static_cast<std::uint64_t>(tick) * 1000, 10, t0 + std::chrono::seconds(2 * tick))) ++trims;
  }
  EXPECT_EQ(trims, 3);  // at 30, 60 and 90 s
}

TEST(Upkeep, MaintainDeletesRollupsOlderThanThirtyDays) {
  // Declared before the store, so it is destroyed after it and the directory outlives the open
  // database.
  orvane_test::TempDir dir;
  auto s = sqlite::store::SqliteAuditStore::open(dir / "o.db");
  ASSERT_TRUE(s);
  const auto& pool = s->pool();
  for (const char* table : {"rollup_hourly_overall", "rollup_hourly_by_server", "rollup_hourly_model", "rollup_hourly_key"}) {
    const std::string t(table);
    // Three of the tables need a second column beside the hour. The name and the value are added
    // together, or the column list and the rows would differ in length.
    const std::string extra = t == "rollup_hourly_overall" ? "" : t == "rollup_hourly_by_server" ? ", server_id" : t == "rollup_hourly_model" ? ", model_key" : ", client_key";
    const std::string val = extra.empty() ? "" : ", 'x'";
    // One row on either side of the 30-day limit. Cutting the time to the full hour shifts a row
    // by less than an hour, far too little to cross it.
    ASSERT_EQ(orvane_test::exec(pool, "INSERT INTO " + t + " (bucket_hour" + extra + ") VALUES "
        "(strftime('%Y-%m-%dT%H:00:00Z', 'now', '-31 days')" + val + "),"
        "(strftime('%Y-%m-%dT%H:00:00Z', 'now', '-29 days')" + val + ")"), "") << t;
  }
  ASSERT_TRUE(s->maintain_blocking());
  for (const char* table : {"rollup_hourly_overall", "rollup_hourly_by_server", "rollup_hourly_model", "rollup_hourly_key"}) {
    EXPECT_EQ(orvane_test::scalar(pool, std::string("SELECT count(*) FROM ") + table), "1") << table;
  }
  // The checkpoint copied the log into the file and truncated it.
  EXPECT_EQ(std::filesystem::file_size(dir / "o.db-wal"), 0u);
}
