// The usage read-outs: the query-string reader and the pure figures directly;
// metrics, statistics, the request log and the request detail through the
// assembled router on a real server, over a real SQLite file seeded with times
// computed from the current clock (so the windows stay where they are).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/src/auth/auth.hpp"
#include "core/src/blocking.hpp"
#include "core/src/log.hpp"
#include "core/src/runtime.hpp"
#include "standalone/src/console/usage/logs.hpp"
#include "standalone/src/console/usage/metrics.hpp"
#include "standalone/src/console/usage/stats.hpp"
#include "standalone/src/http/query.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/routes/table.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

using namespace orvane_standalone;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using orvane_core::audit::Timestamp;
using namespace std::chrono_literals;

namespace {

Timestamp now_ts() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An audit time `ago` before now, as the store writes it.
std::string ts_ago(std::chrono::nanoseconds ago) { return sqlite::store::format_audit_ts(now_ts() - ago); }

// The rollup hour `k` hours before the current one.
std::string hour_ago(int k) {
  // The clock is cut to the full hour before k is subtracted, so at 14:37 a k of 1 gives 13:00,
  // not 13:37.
  return sqlite::store::bucket_hour(std::chrono::floor<std::chrono::hours>(now_ts()) - std::chrono::hours(k));
}

// Hour buckets move on the hour: tests that compare against the current
// hour start at least 15 s before the next one.
void settle_clock() {
  const auto now = std::chrono::system_clock::now();
  const auto into = now - std::chrono::floor<std::chrono::hours>(now);
  // At 59:50 into the hour this sleeps 10 s plus 1 s and lands just inside the next one. Without
  // it, rows seeded for "this hour" could belong to the previous hour by the time the server reads
  // its own clock.
  if (into > 1h - 15s) std::this_thread::sleep_for(1h - into + 1s);
}

// Same members in the same order, and numbers of the same kind: integers
// stay integers and floats stay floats (nlohmann's == treats 0 and 0.0 alike).
::testing::AssertionResult same_json(const Json& expected, const Json& actual, const std::string& at = "$") {
  // The float test comes first because is_number is true for floats as well. Signed and unsigned
  // both become "integer": parsed positive numbers are unsigned, while those built from C++ ints
  // are signed, and that difference must not count.
  auto kind = [](const Json& j) {
    if (j.is_number_float()) return std::string("float");
    if (j.is_number()) return std::string("integer");
    return std::string(j.type_name());
  };
  if (kind(expected) != kind(actual)) {
    return ::testing::AssertionFailure() << at << ": expected " << kind(expected) << " " << expected.dump() << ", got "
                                         << kind(actual) << " " << actual.dump();
  }
  if (expected.is_object()) {
    std::vector<std::string> ek, ak;
    for (auto& [k, v] : expected.items()) ek.push_back(k);
    for (auto& [k, v] : actual.items()) ak.push_back(k);
    // The name lists are compared as sequences, so a changed member order fails too. Once they are
    // equal, the lookup by name below cannot miss.
    if (ek != ak) return ::testing::AssertionFailure() << at << ": members " << Json(ak).dump() << ", expected " << Json(ek).dump();
    for (auto& [k, v] : expected.items()) {
      auto r = same_json(v, actual.at(k), at + "." + k);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.is_array()) {
    // Sizes are settled before any element is read, so the index in the loop is valid for both
    // arrays.
    if (expected.size() != actual.size()) {
      return ::testing::AssertionFailure() << at << ": " << actual.size() << " elements, expected " << expected.size()
                                           << "\n got " << actual.dump() << "\n expected " << expected.dump();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto r = same_json(expected[i], actual[i], at + "[" + std::to_string(i) + "]");
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (expected != actual) return ::testing::AssertionFailure() << at << ": expected " << expected.dump() << ", got " << actual.dump();
  return ::testing::AssertionSuccess();
}

// Json in these tests is the ordered variant, which keeps members as they were parsed. The result
// is thus the order the server wrote, and comparing it with a list checks that order.
std::vector<std::string> member_names(const Json& j) {
  std::vector<std::string> names;
  for (auto& [k, v] : j.items()) names.push_back(k);
  return names;
}

} // namespace

// ---- Query strings and path ids -----------------------------------------------

TEST(UsageQuery, ReaderTable) {
  // A case has either an error or values. With an error the values are left open, and the loop
  // below skips them.
  struct Case {
    std::string query;
    std::optional<std::string> range;           // read with string_or("range", "24h")
    std::optional<std::int64_t> limit, offset;  // read as integers
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", "24h", {}, {}, {}},
      {"range=7d", "7d", {}, {}, {}},
      {"range=%32%34h", "24h", {}, {}, {}},            // escapes decode
      {"range=24h+", "24h ", {}, {}, {}},              // "+" is a blank
      {"range=%zz", "%zz", {}, {}, {}},                // a broken escape stays
      {"range=%FF", "\xEF\xBF\xBD", {}, {}, {}},       // not UTF-8: replaced
      {"&&range=30d&", "30d", {}, {}, {}},
      {"backend=x&backend=y&range=1y", "1y", {}, {}, {}},  // unknown keys ignored, even twice
      {"limit=5&offset=-3", "24h", 5, -3, {}},
      {"limit=%2B7", "24h", 7, {}, {}},
      {"limit=+7", {}, {}, {}, "limit: invalid digit found in string"},  // "+" is a blank
      {"limit=9223372036854775807&offset=-9223372036854775808", "24h", INT64_MAX, INT64_MIN, {}},
      {"range=24h&range=7d", {}, {}, {}, "duplicate field `range`"},
      {"range", "", {}, {}, {}},
      {"limit=x", {}, {}, {}, "limit: invalid digit found in string"},
      {"limit=", {}, {}, {}, "limit: cannot parse integer from empty string"},
      {"limit=-", {}, {}, {}, "limit: invalid digit found in string"},
      {"limit=1.5", {}, {}, {}, "limit: invalid digit found in string"},
      {"limit=%201", {}, {}, {}, "limit: invalid digit found in string"},
      {"limit=9223372036854775808", {}, {}, {}, "limit: number too large to fit in target type"},
      {"offset=-9223372036854775809", {}, {}, {}, "offset: number too small to fit in target type"},
      {"limit=1&limit=2", {}, {}, {}, "duplicate field `limit`"},
      // The first problem in the order of the query string.
      {"offset=y&limit=x", {}, {}, {}, "offset: invalid digit found in string"},
      {"limit=x&range=a&range=b", {}, {}, {}, "limit: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // The reads run in the order range, limit, offset, but the error must be the first one in the
    // query string: "offset=y&limit=x" reports offset although limit is read before it. The reader
    // therefore cannot simply keep the first failure it meets.
    http::QueryReader r(c.query);
    auto range = r.string_or("range", "24h");
    auto limit = r.optional_integer("limit");
    auto offset = r.optional_integer("offset");
    EXPECT_EQ(r.error(), c.error) << c.query;
    if (c.error) continue;
    EXPECT_EQ(range, *c.range) << c.query;
    EXPECT_EQ(limit, c.limit) << c.query;
    EXPECT_EQ(offset, c.offset) << c.query;
  }
  // The answer for a query string that does not fit.
  http::Request request;
  request.query = "limit=x";
  // The step from reader to answer: a reader error becomes a 400 with a fixed prefix and plain
  // text, before a handler sees the record.
  auto q = http::query_record(request, console::logs::LogsQuery::read);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().status, 400);
  EXPECT_EQ(q.error().body, "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(q.error().headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(UsageQuery, PathIds) {
  // In a path "+" is a sign, so "+2" is 2, while in a query string the same character is a blank.
  // Leading zeros are accepted; blanks, trailing letters, empty text and numbers beyond 64 bits
  // are refused.
  for (auto [text, value] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"1", 1}, {"500", 500}, {"-1", -1}, {"+2", 2}, {"007", 7}, {"abc", {}}, {"1a", {}}, {" 1", {}}, {"", {}},
           {"99999999999999999999", {}}}) {
    http::Request request;
    request.params["id"] = text;
    auto id = http::integer_param(request, "id");
    if (value) {
      ASSERT_TRUE(id) << text;
      EXPECT_EQ(*id, *value);
    } else {
      ASSERT_FALSE(id) << text;
      EXPECT_EQ(id.error().status, 400);
      EXPECT_EQ(id.error().body, "Invalid URL: Cannot parse `id` to a `i64`");
    }
  }
}

// ---- Pure figures ----------------------------------------------------------------

TEST(UsageFigures, PercentilesAtRoundedIndex) {
  // The input must already be sorted upwards. The result is an element of the list and no value
  // between two: for {3, 7} the median index 0.5 rounds up to 1 and gives 7, not 5.
  struct Case {
    std::vector<std::int64_t> sorted;
    double p50, p95, p99;
  };
  std::vector<std::int64_t> ten, eleven;
  for (int i = 1; i <= 10; ++i) ten.push_back(i * 10);
  for (int i = 1; i <= 11; ++i) eleven.push_back(i);
  const Case cases[] = {
      {{250}, 250.0, 250.0, 250.0},
      {{3, 7}, 7.0, 7.0, 7.0},       // (n-1)p = 0.5, 0.95, 0.99: halves go up
      {ten, 60.0, 100.0, 100.0},     // indexes 5 (4.5), 9 (8.55), 9 (8.91)
      {eleven, 6.0, 11.0, 11.0},     // indexes 5, 10 (9.5), 10 (9.9)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::metrics::percentile(c.sorted, 0.5), c.p50) << c.sorted.size();
    EXPECT_EQ(console::metrics::percentile(c.sorted, 0.95), c.p95) << c.sorted.size();
    EXPECT_EQ(console::metrics::percentile(c.sorted, 0.99), c.p99) << c.sorted.size();
  }
}

TEST(UsageFigures, ModelRowNames) {
  // The base name is the requested model cut at the first "[" and then at the first "__". The
  // served model follows in brackets if it is not empty and differs from the whole requested text.
  // The order of the cuts matters: "x[a__b]__c" gives "x", whereas cutting at "__" first would
  // start from "x[a". For "[all]" nothing is left of the base, so the name begins with a blank.
  struct Case {
    std::string requested;
    std::optional<std::string> served;
    std::string name;
  };
  const Case cases[] = {
      {"b__m[x]", "other", "b (other)"},
      {"b__m[x]", "b__m[x]", "b"},          // served equals the whole requested model
      {"b__m[x]", "b__m", "b (b__m)"},      // compared with the whole, not the base
      {"b__m", "b__m", "b"},
      {"local__qwen", "Qwen-GGUF", "local (Qwen-GGUF)"},
      {"plain", std::nullopt, "plain"},
      {"plain", "", "plain"},
      {"x[a__b]__c", "x[a__b]__c", "x"},    // "[" first, then "__"
      {"[all]", "s", " (s)"},
      {"a__b__c", "a__b__c", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::stats::model_row_name(c.requested, c.served), c.name) << c.requested;
}

TEST(UsageFigures, PagingAndSequenceArithmetic) {
  using console::logs::LogsQuery;
  struct Case {
    LogsQuery q;
    std::int64_t limit, offset;
  };
  // A missing limit is 100 and a given one is held between 1 and 500, so 0 and negative values
  // become 1, not the default. A negative offset becomes 0; a large one passes unchanged, which is
  // why the later subtraction has to saturate.
  const Case cases[] = {
      {{}, 100, 0},           {{0, {}}, 1, 0},        {{-4, {}}, 1, 0},   {{500, {}}, 500, 0},
      {{100000, {}}, 500, 0}, {{{}, -5}, 100, 0},     {{7, 499}, 7, 499}, {{INT64_MIN, INT64_MAX}, 1, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto p = console::logs::effective_paging(c.q);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.offset, c.offset);
  }
  using console::logs::saturating_sub;
  // Results outside the 64-bit range stop at its ends. 0 - INT64_MAX still fits, one above the
  // minimum, while -2 - INT64_MAX would lie one below the minimum and is held there.
  EXPECT_EQ(saturating_sub(601, 1), 600);
  EXPECT_EQ(saturating_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(saturating_sub(0, INT64_MAX), -INT64_MAX);
  EXPECT_EQ(saturating_sub(-2, INT64_MAX), INT64_MIN);
  EXPECT_EQ(saturating_sub(INT64_MAX, -1), INT64_MAX);
}

// ---- The routes on a real server ----------------------------------------------------

class ConsoleUsage : public orvane_test::StoreTest {
 protected:
  // The base fixture goes first, since the state is built on its pool. The port can be asked for
  // only after bind, which requests port 0 and so lets the system choose a free one; that keeps
  // parallel test runs apart.
  void SetUp() override {
    StoreTest::SetUp();
    auto [tx, rx] = orvane_core::audit::channel(10, io_.get_executor());
    // Keeps the receiving end of the audit channel alive as long as the fixture. A
    // shared_ptr<void> hides the type but still destroys the object as what it is.
    audit_rx_ = std::make_shared<decltype(rx)>(std::move(rx));
    state_.emplace(orvane_test::test_state(pool(), std::move(tx)));
    auto router = std::make_shared<http::Router>(routes::build(*state_));
    server_ = std::make_unique<http::Server>(runtime_.contexts(), router);
    ASSERT_TRUE(server_->bind("127.0.0.1:0"));
    server_->start();
    runtime_.start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_port());
  }

  // The server is shut down while the runtime that drives it still runs, and the blocking pool
  // stops last. The null check covers a SetUp that ended early, before a server existed.
  void TearDown() override {
    if (server_) server_->shutdown_and_wait();
    server_.reset();
    runtime_.stop();
    orvane_core::stop_blocking_pool();
  }

  orvane_test::HttpResult get(const std::string& path) { return orvane_test::http(base_ + path); }
  // An answer other than 200 is recorded as a failure and becomes a null value, so a body that is
  // empty or no JSON does not throw inside the helper.
  Json get_json(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

  // A failed ASSERT returns from this helper only; the test goes on with the failure recorded.
  // Values are bound as parameters, so text with quotes needs no care.
  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    auto lease = pool().acquire();
    ASSERT_TRUE(lease);
    auto r = (*lease)->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  void add_key(const std::string& id, const std::string& name) {
    run("INSERT INTO api_keys (id, name, key_hash) VALUES (?1, ?2, ?3)", id, name, "hash-" + id);
  }

  // All fields but the time have defaults, so a test names just what it is about. An unset key,
  // first-token time or error is stored as NULL, not as 0 or empty text, and the routes treat
  // those differently.
  struct TailRow {
    std::string ts;
    std::string model = "m";
    std::string server = "s";
    std::optional<std::string> key;
    std::int64_t prompt = 0, completion = 0, latency = 0;
    std::optional<std::int64_t> ttft;
    std::int64_t status = 200;
    std::optional<std::string> error_type, error_message;
  };
  // An audit row in the next free slot; total tokens are prompt plus completion.
  std::int64_t add_tail(const TailRow& t) {
    // Ids count up from 1 in each test and are returned, so a test can look for a given row in an
    // answer later.
    const std::int64_t id = ++slot_;
    run("INSERT INTO audit_logs (id, ts, model_id, server_id, api_key_id, prompt_tokens, completion_tokens, "
        "total_tokens, latency_ms, ttft_ms, status_code, error_type, error_message) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        id, t.ts, t.model, t.server, t.key, t.prompt, t.completion, t.prompt + t.completion, t.latency, t.ttft,
        t.status, t.error_type, t.error_message);
    return id;
  }

  std::string logs() const { return log_.text(); }

  orvane_core::Runtime runtime_{2};
  // A reference into runtime_, which must therefore stay declared before it.
  asio::io_context& io_ = runtime_.io();
  std::shared_ptr<void> audit_rx_;
  std::optional<state::AppState> state_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::int64_t slot_ = 0;
};

TEST_F(ConsoleUsage, RangesAreCheckedExactlyBeforeAnythingIsRead) {
  // The tables are gone: a read would answer 500, a refused range never reads.
  run("DROP TABLE rollup_hourly_overall");
  const std::string metric_routes[] = {"/api/metrics", "/api/metrics/errors", "/api/metrics/latency"};
  for (const auto& route : metric_routes) {
    // Ranges are matched exactly: no other case, no blanks, no near misses such as "1d". An empty
    // value is refused too and does not mean the default.
    for (const std::string bad : {"24H", "1Y", "2d", "", "24h%20", "1d"}) {
      auto r = get(route + "?range=" + bad);
      EXPECT_EQ(r.status, 400) << route << " " << bad;
      // An unknown range gets an empty body, while a query string that cannot be read gets a text.
      // The two kinds of 400 come from different steps.
      EXPECT_EQ(r.body, "") << route << " " << bad;
    }
    auto twice = get(route + "?range=24h&range=7d");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `range`");
  }
  // "1y" is refused here although the metrics routes accept it: statistics know 24 hours, 7 days
  // and 30 days.
  for (const std::string bad : {"1y", "24H", "30D", "7%20d", "%2030d"}) {
    auto r = get("/api/stats?range=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "") << bad;
  }
  auto twice = get("/api/stats?range=7d&range=7d");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `range`");
  for (const std::string q : {"limit=x", "offset=1.5", "limit=1&limit=2"}) {
    auto r = get("/api/logs?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
  EXPECT_EQ(get("/api/logs?limit=x").body, "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(logs().find("query failed"), std::string::npos) << logs();
  // The metrics list itself would fail now.
  EXPECT_EQ(get("/api/metrics?range=7d").status, 500);
}

TEST_F(ConsoleUsage, MetricBucketsPerRange) {
  settle_clock();
  // Hours back from the current one; the hour at each cutoff lies on or
  // before it and is left out.
  const int ks[] = {0, 1, 23, 24, 25, 47, 7 * 24 - 1, 7 * 24, 20 * 24, 29 * 24, 30 * 24 - 1, 30 * 24, 31 * 24};
  struct Seed {
    std::string hour;
    std::int64_t requests, tokens;
  };
  std::vector<Seed> seeds;
  for (int k : ks) {
    // Tokens are 10k + 1, different for each hour, so a bucket that took in a wrong hour or left
    // one out shows in its sum. Requests vary just between 1 and 3.
    seeds.push_back({hour_ago(k), 1 + k % 3, 10 * k + 1});
    run("INSERT INTO rollup_hourly_overall (bucket_hour, requests, total_tokens) VALUES (?1, ?2, ?3)",
        seeds.back().hour, seeds.back().requests, seeds.back().tokens);
  }
  struct Range {
    std::string name;
    int hours;         // buckets younger than this many hours count
    std::size_t width; // characters of the hour text that make the bucket
  };
  for (const Range& range : {Range{"24h", 24, 20}, Range{"7d", 7 * 24, 10}, Range{"30d", 30 * 24, 10},
                             Range{"1y", 30 * 24, 7}}) {
    // The map sorts by bucket text, which for this time format is also order in time, so the
    // expected array runs from the oldest bucket to the newest.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      // An hour exactly at the cutoff is left out: for "24h" the hours 0, 1 and 23 count, and 24
      // does not.
      if (ks[i] >= range.hours) continue;
      auto& b = want[seeds[i].hour.substr(0, range.width)];
      b.first += seeds[i].tokens;
      b.second += seeds[i].requests;
    }
    Json expected = Json::array();
    for (auto& [bucket, sums] : want) expected.push_back(Json{{"bucket", bucket}, {"tokens", sums.first}, {"requests", sums.second}});
    EXPECT_TRUE(same_json(expected, get_json("/api/metrics?range=" + range.name))) << range.name;
  }
  // No range: the last 24 hours, hourly; exactly the 3 seeded hours inside it.
  auto plain = get_json("/api/metrics");
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0]["bucket"], hour_ago(23));
  EXPECT_EQ(plain[2]["bucket"], hour_ago(0));
  EXPECT_TRUE(hour_ago(0).ends_with(":00:00Z"));
}

TEST_F(ConsoleUsage, AuditWindowsCompareInstantsNotText) {
  // Inside and outside each cutoff by one minute, in every form a time may
  // take: fractions of 0, 3, 6 and 9 digits with "+00:00", and "Z".
  const auto day = std::chrono::hours(24);
  // Swaps the six characters "+00:00" for "Z", which names the same instant in another spelling.
  auto as_z = [](std::string ts) { return ts.substr(0, ts.size() - 6) + "Z"; };
  struct Row {
    std::string ts;
    bool in_24h, in_7d, in_30d;
  };
  // The first row is cut to whole seconds so that its text has no fraction. The others keep what
  // the clock gives, and the offsets of 60, 61 and 62 s keep rows near one cutoff apart.
  const Row rows[] = {
      {sqlite::store::format_audit_ts(std::chrono::floor<std::chrono::seconds>(now_ts()) - day + 60s), true, true, true},
      {ts_ago(day - 61s), true, true, true},
      {as_z(ts_ago(day - 62s)), true, true, true},
      {ts_ago(day + 60s), false, true, true},
      // As text this one sorts after the cutoff of the same date ("T" after
      // a blank); as an instant it lies a minute before it.
      {as_z(ts_ago(day + 61s)), false, true, true},
      {ts_ago(7 * day - 60s), false, true, true},
      {ts_ago(7 * day + 60s), false, false, true},
      {ts_ago(30 * day - 60s), false, false, true},
      {ts_ago(30 * day + 60s), false, false, false},
      {ts_ago(40 * day), false, false, false},
  };
  std::int64_t in24 = 0, in7 = 0, in30 = 0;
  for (const auto& r : rows) {
    // Each row carries an error type and a valid latency, so the same rows can be counted by the
    // error route and by the latency route.
    add_tail({.ts = r.ts, .latency = 5, .error_type = "boom"});
    in24 += r.in_24h;
    in7 += r.in_7d;
    in30 += r.in_30d;
  }
  // Guards the table itself. By the flags the counts are 3, 6 and 8, all below the 20 rows that
  // the list of recent errors holds at most.
  EXPECT_EQ(in24, 3);
  struct Range {
    std::string name;
    std::int64_t count;
  };
  for (const Range& r : {Range{"24h", in24}, Range{"7d", in7}, Range{"30d", in30}, Range{"1y", in30}}) {
    auto errors = get_json("/api/metrics/errors?range=" + r.name);
    EXPECT_EQ(errors["total_requests"], r.count) << r.name;
    EXPECT_EQ(errors["total_errors"], r.count) << r.name;
    EXPECT_EQ(errors["recent"].size(), static_cast<std::size_t>(r.count)) << r.name;
    auto latency = get_json("/api/metrics/latency?range=" + r.name);
    // All rows share the default server, so the first backend holds the complete count.
    EXPECT_EQ(latency["by_backend"][0]["requests"], r.count) << r.name;
  }
}

TEST_F(ConsoleUsage, ErrorsRouteFourReads) {
  // An empty tail: empty lists and both totals 0.
  EXPECT_EQ(get("/api/metrics/errors").body,
            R"({"by_backend":[],"by_type":[],"recent":[],"total_errors":0,"total_requests":0})");

  add_tail({.ts = ts_ago(100s), .server = "s-a", .status = 500});                           // no type: not an error row
  const auto mid = add_tail({.ts = ts_ago(90s), .server = "s-a", .status = 200, .error_type = "mid_stream",
                             .error_message = "cut"});                                      // 200 with a type: one
  add_tail({.ts = ts_ago(95s), .server = "s-a", .status = 502, .error_type = ""});          // empty type: not one
  std::vector<std::int64_t> b_ids;
  // The first 15 rows are one error type and the last 10 another, so the type counts differ and
  // their order is fixed. 25 rows also exceed the 20 that the recent list shows.
  for (int i = 0; i < 25; ++i) {
    b_ids.push_back(add_tail({.ts = ts_ago(std::chrono::seconds(200 + i)), .model = "mb", .server = "s-b",
                              .status = 502, .error_type = i < 15 ? "upstream_error" : "timeout",
                              .error_message = "boom " + std::to_string(i)}));
  }
  add_tail({.ts = ts_ago(300s), .server = "s-c"});
  add_tail({.ts = ts_ago(25h), .server = "s-d", .status = 503, .error_type = "old"});  // outside 24 hours

  auto e = get_json("/api/metrics/errors");
  EXPECT_EQ(member_names(e), (std::vector<std::string>{"by_backend", "by_type", "recent", "total_errors", "total_requests"}));
  EXPECT_TRUE(same_json(Json::parse(R"([{"error_type":"upstream_error","count":15},{"error_type":"timeout","count":10},
                                        {"error_type":"mid_stream","count":1}])"), e["by_type"]));
  EXPECT_TRUE(same_json(Json::parse(R"([{"backend":"s-b","errors":25,"requests":25},{"backend":"s-a","errors":1,"requests":3},
                                        {"backend":"s-c","errors":0,"requests":1}])"), e["by_backend"]));
  ASSERT_EQ(e["recent"].size(), 20u);
  // The time is copied from the answer, so this comparison covers the other members and the order;
  // the times are checked against each other below.
  Json first = {{"id", std::to_string(mid)}, {"ts", e["recent"][0]["ts"]}, {"model_id", "m"}, {"server_id", "s-a"},
                {"error_type", "mid_stream"}, {"error_message", "cut"}, {"status_code", 200}};
  EXPECT_TRUE(same_json(first, e["recent"][0]));
  for (int i = 1; i < 20; ++i) {
    // The mid-stream row is 90 s old and leads the list. The 502 rows follow from 200 s on, so
    // position i holds the row stored as number i - 1.
    EXPECT_EQ(e["recent"][i]["id"], std::to_string(b_ids[i - 1]));  // newest first, ids as text
    EXPECT_GT(e["recent"][i - 1]["ts"].get<std::string>(), e["recent"][i]["ts"].get<std::string>());
  }
  // 25 on s-b and 1 on s-a make 26 errors. The requests are 25 + 3 + 1 = 29, as rows that are no
  // errors still count there.
  EXPECT_EQ(e["total_errors"], 26);
  EXPECT_EQ(e["total_requests"], 29);

  auto week = get_json("/api/metrics/errors?range=7d");
  // Seven days add the row that is 25 hours old: one more error, one more request and "old" as the
  // fourth type.
  EXPECT_EQ(week["total_errors"], 27);
  EXPECT_EQ(week["total_requests"], 30);
  EXPECT_EQ(week["by_type"].size(), 4u);
}

TEST_F(ConsoleUsage, LatencyFiguresPerBackendModelAndClient) {
  add_key("k1", "shared");
  add_key("k2", "shared");
  add_key("k3", "");
  add_key("k4", "solo");
  add_key("k5", "temp");
  int n = 0;
  std::map<std::string, std::string> last_seen;
  // Each call is one second newer than the one before, so the last write to last_seen is the
  // newest time of that client. Every fourth row is a failure and must count all the same. With 1
  // prompt and 2 completion tokens per row, the token sums are three times the requests.
  auto row = [&](const std::string& server, std::int64_t latency, std::optional<std::string> key,
                 const std::string& client) {
    ++n;
    const auto ts = ts_ago(std::chrono::seconds(1000 - n));
    add_tail({.ts = ts, .model = "model-" + server, .server = server, .key = std::move(key), .prompt = 1,
              .completion = 2, .latency = latency, .status = n % 4 == 0 ? 500 : 200,
              .error_type = n % 4 == 0 ? std::optional<std::string>("e") : std::nullopt});
    last_seen[client] = ts;
  };
  // The latencies are out of order, so the figures come out right only if they are sorted before
  // the percentiles are taken. Half the rows use k1 and half k2, which share a name and must
  // appear as one client with 10 requests.
  for (int l : {70, 10, 100, 40, 20, 90, 30, 60, 50, 80}) row("ten", l, l <= 50 ? "k1" : "k2", "shared");
  for (int l = 11; l >= 1; --l) row("eleven", l, std::nullopt, "(unauthenticated)");
  // A key with an empty name is shown like no key at all, so these rows join those of "eleven".
  row("two", 7, "k3", "(unauthenticated)");
  row("two", 3, "k3", "(unauthenticated)");
  row("one", 250, "k4", "solo");
  row("a-one", 5, "k4", "solo");
  row("B", 9, "k5", "(unauthenticated)");
  // This row is newer than the others and has no key. If it were counted, "(unauthenticated)"
  // would have 15 requests and a later time, and the lists would gain a backend and a model.
  add_tail({.ts = ts_ago(10s), .server = "negative", .latency = -1});  // not a latency: left out
  // Runs after the rows are in, so "B" was stored with a valid key and changes client only through
  // the deletion. The 14 requests without a client are 11 + 2 + 1.
  run("DELETE FROM api_keys WHERE id = 'k5'");                        // its rows lose their key

  auto l = get_json("/api/metrics/latency");
  EXPECT_EQ(member_names(l), (std::vector<std::string>{"by_backend", "top_models", "by_client"}));
  auto backend = [](const std::string& name, double p50, double p95, double p99, double avg, std::int64_t n) {
    return Json{{"backend", name}, {"p50_ms", p50},     {"p95_ms", p95},         {"p99_ms", p99},
                {"avg_ms", avg},   {"requests", n},     {"tokens", 3 * n},       {"prompt_tokens", n},
                {"completion_tokens", 2 * n}};
  };
  // Requests, largest first; equal counts in byte order ("B" < "a-one" < "one").
  Json want = Json::array({backend("eleven", 6.0, 11.0, 11.0, 6.0, 11), backend("ten", 60.0, 100.0, 100.0, 55.0, 10),
                           backend("two", 7.0, 7.0, 7.0, 5.0, 2), backend("B", 9.0, 9.0, 9.0, 9.0, 1),
                           backend("a-one", 5.0, 5.0, 5.0, 5.0, 1), backend("one", 250.0, 250.0, 250.0, 250.0, 1)});
  EXPECT_TRUE(same_json(want, l["by_backend"]));
  EXPECT_EQ(l["top_models"][0], (Json{{"model", "model-eleven"}, {"requests", 11}, {"tokens", 33}, {"prompt_tokens", 11},
                                      {"completion_tokens", 22}}));
  EXPECT_EQ(l["top_models"].size(), 6u);
  // Keys of one name are one client; no key and deleted keys are one too.
  Json clients = Json::array(
      {Json{{"api_key_name", "(unauthenticated)"}, {"requests", 14}, {"tokens", 42}, {"last_seen", last_seen["(unauthenticated)"]}},
       Json{{"api_key_name", "shared"}, {"requests", 10}, {"tokens", 30}, {"last_seen", last_seen["shared"]}},
       Json{{"api_key_name", "solo"}, {"requests", 2}, {"tokens", 6}, {"last_seen", last_seen["solo"]}}});
  EXPECT_TRUE(same_json(clients, l["by_client"]));
}

TEST_F(ConsoleUsage, TopModelsCutToTwenty) {
  for (int i = 0; i < 25; ++i) {
    char name[8];
    // Two digits with a leading zero make byte order equal to number order, which the tie check
    // below needs: "m2" would sort after "m10".
    std::snprintf(name, sizeof name, "m%02d", i);
    add_tail({.ts = ts_ago(std::chrono::seconds(100 + i)), .model = name});
  }
  // Two more requests lift m24 to 3. By name it comes last and would be cut, so finding it on top
  // shows that the count decides before the limit applies.
  add_tail({.ts = ts_ago(5s), .model = "m24"});
  add_tail({.ts = ts_ago(6s), .model = "m24"});
  auto top = get_json("/api/metrics/latency")["top_models"];
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0]["model"], "m24");
  EXPECT_EQ(top[0]["requests"], 3);
  for (int i = 1; i < 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "m%02d", i - 1);
    EXPECT_EQ(top[i]["model"], name);  // ties in byte order; m19 to m23 are cut
  }
}

TEST_F(ConsoleUsage, StatsOfAnEmptyDatabase) {
  // Costs of nothing are written as 0.0 and counts as 0. The start of the price rollup is missing
  // altogether here, not null, because no hour exists that it could name.
  EXPECT_EQ(get("/api/stats").body,
            R"({"by_model":[],"by_key":[],"by_backend":[],)"
            R"("pricing":{"requests":0,"tokens":0,"input_cost_usd":0.0,"output_cost_usd":0.0,"priced_requests":0,"unpriced_requests":0},)"
            R"("summary":{"requests":0,"tokens":0,"input_cost_usd":0.0,"output_cost_usd":0.0}})");
}

TEST_F(ConsoleUsage, StatsBreakdowns) {
  settle_clock();
  add_key("ka", "alpha");
  add_key("kb", "alpha");
  const auto h0 = hour_ago(0);
  // The model key is made of both names, so one hour can hold several rows that differ only in the
  // served model.
  auto model = [&](const std::string& hour, const std::string& requested, const std::string& served,
                   std::int64_t requests, std::int64_t prompt, std::int64_t completion, double in, double out,
                   std::int64_t priced, std::int64_t unpriced) {
    run("INSERT INTO rollup_hourly_model (bucket_hour, model_key, requested_alias, served_model, requests, "
        "prompt_tokens, completion_tokens, cost_input_usd, cost_output_usd, priced_requests, unpriced_requests) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        hour, requested + "|" + served, requested, served, requests, prompt, completion, in, out, priced, unpriced);
  };
  model(h0, "edge", "edge-served", 3, 35, 300, 0.125, 0.25, 2, 1);
  // Two hours of one model, to be added into one row: 3 requests, 300 + 30 tokens and costs of
  // 0.75 and 0.375.
  model(hour_ago(1), "b__m[x]", "other", 2, 200, 20, 0.5, 0.25, 2, 0);
  model(h0, "b__m[x]", "other", 1, 100, 10, 0.25, 0.125, 1, 0);
  model(h0, "b__m", "b__m", 2, 100, 0, 0.0, 0.0, 0, 2);
  model(h0, "gone", "gone", 5, 50, 50, 1.5, 0.5, 5, 0);       // its requests left the tail
  model(hour_ago(48), "week", "week", 1, 1, 1, 0.0, 0.0, 1, 0);  // inside 7 and 30 days only
  model(hour_ago(40 * 24), "ancient", "ancient", 9, 9, 9, 9.0, 9.0, 9, 0);  // outside every range
  // The third parameter fills both requests and priced requests, so all requests of a key count as
  // priced. The input cost is a fixed 0.5 per row.
  auto key = [&](const std::string& hour, const std::string& client, std::int64_t requests, std::int64_t prompt,
                 std::int64_t completion) {
    run("INSERT INTO rollup_hourly_key (bucket_hour, client_key, requests, prompt_tokens, completion_tokens, "
        "cost_input_usd, cost_output_usd, priced_requests, unpriced_requests) VALUES (?1, ?2, ?3, ?4, ?5, 0.5, 0.0, ?3, 0)",
        hour, client, requests, prompt, completion);
  };
  key(h0, "ka", 3, 300, 30);
  key(h0, "kb", 2, 100, 0);
  // The empty client key stands for requests without a key. "dead-id" below has no row in
  // api_keys, so its name cannot be found.
  key(h0, "", 5, 50, 50);
  key(h0, "dead-id", 3, 35, 300);
  // The total is split evenly between prompt and completion tokens: 666 becomes 333 and 333.
  auto server = [&](const std::string& name, std::int64_t requests, std::int64_t total, std::int64_t latency_sum,
                    std::int64_t ttft_sum) {
    run("INSERT INTO rollup_hourly_by_server (bucket_hour, server_id, requests, prompt_tokens, completion_tokens, "
        "total_tokens, latency_sum_ms, ttft_sum_ms, input_cost_usd, output_cost_usd) "
        "VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, 0.25, 0.5)",
        h0, name, requests, total / 2, total, latency_sum, ttft_sum);
  };
  server("srv1", 5, 666, 3100, 450);
  server("srv2", 2, 100, 0, 0);
  run("INSERT INTO rollup_hourly_overall (bucket_hour, requests, total_tokens, input_cost_usd, output_cost_usd) "
      "VALUES (?1, 7, 766, 0.75, 1.0), (?2, 1, 2, 0.0, 0.0)",
      h0, hour_ago(48));

  // The tail: the decode edge (200 completion tokens, 300 ms to the first,
  // 600 ms in all: out of the decode speed, in the blended one), an eligible
  // request, and a failure that counts only in requests and latency.
  add_tail({.ts = ts_ago(60s), .model = "edge", .server = "srv1", .prompt = 10, .completion = 200, .latency = 600, .ttft = 300});
  add_tail({.ts = ts_ago(61s), .model = "edge", .server = "srv1", .prompt = 20, .completion = 100, .latency = 600, .ttft = 100});
  add_tail({.ts = ts_ago(62s), .model = "edge", .server = "srv1", .prompt = 5, .latency = 900, .status = 500,
            .error_type = "upstream_error"});
  add_tail({.ts = ts_ago(63s), .model = "b__m[x]", .server = "srv1", .key = "ka", .prompt = 300, .completion = 30,
            .latency = 1000, .ttft = 50});
  // 72 hours ago, outside the day but inside the longer ranges. It changes the average latency of
  // "edge" in the 30-day answer below.
  add_tail({.ts = ts_ago(3h * 24), .model = "edge", .server = "srv1", .prompt = 1, .completion = 1, .latency = 1});  // only in 7d/30d

  auto row = [](const std::string& name, std::int64_t requests, std::int64_t prompt, std::int64_t completion, double in,
                double out, std::int64_t avg_latency, std::int64_t avg_ttft, double decode, double blend,
                std::int64_t decode_tokens) {
    return Json{{"name", name},
                {"requests", requests},
                {"tokens", prompt + completion},
                {"prompt_tokens", prompt},
                {"completion_tokens", completion},
                {"input_cost_usd", in},
                {"output_cost_usd", out},
                {"avg_latency_ms", avg_latency},
                {"avg_ttft_ms", avg_ttft},
                {"decode_tok_s", decode},
                {"tokens_per_sec", blend},
                {"decode_completion_tokens", decode_tokens}};
  };
  // Takes the row by value and adds the two counts at its end, where the answer has them too;
  // backend rows are compared without them.
  auto priced = [](Json r, std::int64_t p, std::int64_t u) {
    r["priced_requests"] = p;
    r["unpriced_requests"] = u;
    return r;
  };
  // edge: tail of 3 (2100 ms, first tokens 400 ms), decode 100 tokens in
  // 500 ms, blend 330 tokens in 1200 ms.
  const Json edge = priced(row("edge (edge-served)", 3, 35, 300, 0.125, 0.25, 700, 133, 200.0, 330 * 1000.0 / 1200, 100), 2, 1);
  // One tail request stands behind three in the rollup: 30 tokens in 1000 - 50 = 950 ms for
  // decoding, and 330 tokens in 1000 ms blended.
  const Json bmx = priced(row("b (other)", 3, 300, 30, 0.75, 0.375, 1000, 50, 30 * 1000.0 / 950, 330.0, 30), 3, 0);
  // Nothing of this model is in the tail, so averages and speeds are 0 while the rollup figures
  // remain. Dividing by the empty tail has to be avoided.
  const Json b = priced(row("b", 2, 100, 0, 0.0, 0.0, 0, 0, 0.0, 0.0, 0), 0, 2);
  const Json gone = priced(row("gone", 5, 50, 50, 1.5, 0.5, 0, 0, 0.0, 0.0, 0), 5, 0);

  auto day = Json::parse(get("/api/stats?range=24h").body);
  EXPECT_EQ(member_names(day),
            (std::vector<std::string>{"by_model", "by_key", "by_backend", "pricing", "summary", "pricing_rollup_started_at"}));
  // Tokens, largest first; "b" and "gone" tie at 100.
  ASSERT_EQ(day["by_model"].size(), 4u) << day.dump();
  EXPECT_TRUE(same_json(edge, day["by_model"][0]));
  EXPECT_TRUE(same_json(bmx, day["by_model"][1]));
  // The order of equal token sums is not fixed, so the pair is compared as a set and the row is
  // then matched by its name.
  std::set<std::string> tied{day["by_model"][2]["name"], day["by_model"][3]["name"]};
  EXPECT_EQ(tied, (std::set<std::string>{"b", "gone"}));
  EXPECT_TRUE(same_json(day["by_model"][2]["name"] == "b" ? b : gone, day["by_model"][2]));

  // Keys: two of one name stay two rows; no key and a deleted key are named.
  // The tail of requests without a key is that of the empty key.
  const Json deleted = priced(row("(deleted key)", 3, 35, 300, 0.5, 0.0, 0, 0, 0.0, 0.0, 0), 3, 0);
  const Json ka = priced(row("alpha", 3, 300, 30, 0.5, 0.0, 1000, 50, 30 * 1000.0 / 950, 330.0, 30), 3, 0);
  // The tail rows of "edge" were stored without a key, so the anonymous row carries their averages
  // and speeds. Its 100 tokens tie with the second "alpha", which is why positions 2 and 3 are
  // matched by name.
  const Json anon = priced(row("(anonymous)", 5, 50, 50, 0.5, 0.0, 700, 133, 200.0, 330 * 1000.0 / 1200, 100), 5, 0);
  const Json kb = priced(row("alpha", 2, 100, 0, 0.5, 0.0, 0, 0, 0.0, 0.0, 0), 2, 0);
  ASSERT_EQ(day["by_key"].size(), 4u);
  EXPECT_TRUE(same_json(deleted, day["by_key"][0]));
  EXPECT_TRUE(same_json(ka, day["by_key"][1]));
  EXPECT_TRUE(same_json(day["by_key"][2]["name"] == "alpha" ? kb : anon, day["by_key"][2]));
  EXPECT_TRUE(same_json(day["by_key"][3]["name"] == "alpha" ? kb : anon, day["by_key"][3]));

  // Backends: the rollup sums, the decode figures from the tail, and no
  // priced or unpriced counts.
  Json srv1 = {{"name", "srv1"}, {"requests", 5}, {"tokens", 666}, {"prompt_tokens", 333}, {"completion_tokens", 333},
               {"input_cost_usd", 0.25}, {"output_cost_usd", 0.5}, {"avg_latency_ms", 620}, {"avg_ttft_ms", 90},
               {"decode_tok_s", 130 * 1000.0 / 1450}, {"tokens_per_sec", 666 * 1000.0 / 3100},
               {"decode_completion_tokens", 130}};
  Json srv2 = {{"name", "srv2"}, {"requests", 2}, {"tokens", 100}, {"prompt_tokens", 50}, {"completion_tokens", 50},
               {"input_cost_usd", 0.25}, {"output_cost_usd", 0.5}, {"avg_latency_ms", 0}, {"avg_ttft_ms", 0},
               {"decode_tok_s", 0.0}, {"tokens_per_sec", 0.0}, {"decode_completion_tokens", 0}};
  EXPECT_TRUE(same_json(Json::array({srv1, srv2}), day["by_backend"]));

  // The sum over the model rows: 3 + 3 + 2 + 5 = 13 requests and 335 + 330 + 100 + 100 = 865
  // tokens. The summary below comes from the overall table, so 7 and 766 need not agree with it.
  EXPECT_TRUE(same_json(Json{{"requests", 13}, {"tokens", 865}, {"input_cost_usd", 2.375}, {"output_cost_usd", 1.125},
                             {"priced_requests", 10}, {"unpriced_requests", 3}},
                        day["pricing"]));
  EXPECT_TRUE(same_json(Json{{"requests", 7}, {"tokens", 766}, {"input_cost_usd", 0.75}, {"output_cost_usd", 1.0}},
                        day["summary"]));
  // The earliest hour of the whole table, whatever the range.
  EXPECT_EQ(day["pricing_rollup_started_at"], hour_ago(40 * 24));

  // 30 days (the default) take in the two-day-old rows and the older tail
  // request of "edge".
  auto month = Json::parse(get("/api/stats").body);
  EXPECT_EQ(month, Json::parse(get("/api/stats?range=30d").body));
  EXPECT_EQ(month["by_model"].size(), 5u);
  EXPECT_EQ(month["pricing"]["requests"], 14);
  EXPECT_EQ(month["summary"]["requests"], 8);
  // The older request adds 1 ms and one request: 2101 / 4 is an integer division and gives 525.
  EXPECT_EQ(month["by_model"][0]["avg_latency_ms"], 2101 / 4);
  EXPECT_EQ(month["pricing_rollup_started_at"], hour_ago(40 * 24));
}

TEST_F(ConsoleUsage, ReadFailuresAreLoggedAndAnswered500) {
  // One missing table is enough to fail both the metrics list and the statistics, which also read
  // it. The client gets an empty body, and the cause goes to the log alone.
  run("DROP TABLE rollup_hourly_overall");
  EXPECT_EQ(get("/api/metrics?range=7d").status, 500);
  EXPECT_NE(logs().find("ERROR orvane_standalone::console::metrics: /api/metrics query failed error=error returned from "
                        "database: (code: 1) no such table: rollup_hourly_overall range=7d"),
            std::string::npos)
      << logs();
  auto stats = get("/api/stats");
  EXPECT_EQ(stats.status, 500);
  EXPECT_EQ(stats.body, "");
  EXPECT_NE(logs().find("ERROR orvane_standalone::console::stats: /api/stats query failed error="), std::string::npos);
  EXPECT_NE(logs().find("endpoint=stats"), std::string::npos);
  // The error, latency and log routes read the audit table, so its absence has to be tested
  // separately from the rollup.
  run("ALTER TABLE audit_logs RENAME TO audit_gone");
  for (const std::string route : {"/api/metrics/errors", "/api/metrics/latency"}) {
    auto r = get(route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_NE(logs().find("ERROR orvane_standalone::console::metrics: metrics query failed error="), std::string::npos);
  EXPECT_EQ(get("/api/logs").status, 500);
  EXPECT_NE(logs().find("ERROR orvane_standalone::console::logs: /api/logs query failed error="), std::string::npos);
  EXPECT_EQ(get("/api/logs/3").status, 500);
  EXPECT_NE(logs().find("ERROR orvane_standalone::console::log_detail: /api/logs/:id query failed error="),
            std::string::npos);
  EXPECT_NE(logs().find("slot=3"), std::string::npos);
}

// ---- The request log and the request detail ------------------------------------------

namespace {

// Both lists are in the order of the answer and are compared as sequences. The list rows carry
// costs and prices but no request or response text; the detail has the texts and no costs.
const std::vector<std::string> kLogFields = {
    "seq",          "id",           "ts",         "model_id",          "server_id",         "api_key_id",
    "api_key_name", "prompt_tokens", "completion_tokens", "total_tokens", "latency_ms",       "ttft_ms",
    "status_code",  "error_message", "error_type", "cost_usd",          "price_status",      "served_model",
    "price_pattern", "price_source", "input_rate_per_m", "output_rate_per_m"};
const std::vector<std::string> kDetailFields = {
    "seq",           "id",           "ts",           "model_id",   "server_id",     "api_key_id",
    "api_key_name",  "prompt_tokens", "completion_tokens", "total_tokens", "latency_ms", "ttft_ms",
    "status_code",   "error_message", "error_type",  "prompt_raw", "response_raw"};

} // namespace

// Rows go through the store itself here, not through add_tail, so slots, sequence numbers and
// price figures are those of the normal write path.
class ConsoleUsageLog : public ConsoleUsage {
 protected:
  // Stores `count` events through the audit store, oldest first, a second
  // apart; event n (from 1) asks for model "m<n>".
  void store_events(int count) {
    // The last event lies 10 s in the past, so none of them is newer than the clock of the server.
    const auto start = now_ts() - std::chrono::seconds(count + 10);
    for (int n = 1; n <= count; ++n) {
      orvane_core::audit::AuditEvent e;
      e.ts = start + std::chrono::seconds(n) + std::chrono::milliseconds(n % 3 == 0 ? 250 : 0);
      e.model_id = "m" + std::to_string(n);
      e.server_id = "srv";
      e.api_key_id = n % 2 == 0 ? std::optional<std::string>("key-even") : std::nullopt;
      // Usage follows n: no tokens at all if n is a multiple of 6. The latency equals n, so an
      // answer can be traced back to its event.
      e.prompt_tokens = n % 3;
      e.completion_tokens = n % 2;
      e.total_tokens = e.prompt_tokens + e.completion_tokens;
      e.latency_ms = n;
      if (n % 5 == 0) e.ttft_ms = n / 5;
      e.status_code = n % 7 == 0 ? 502 : 200;
      if (n % 7 == 0) {
        e.error_type = "upstream_error";
        e.error_message = "bad gateway";
      }
      if (n % 11 == 0) {
        e.prompt_raw = R"({"n":)" + std::to_string(n) + "}";
        e.response_raw = "answer " + std::to_string(n);
      }
      auto r = store_->insert_txn(e);
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  void SetUp() override {
    // The base fixture must open the database before the key can be added, and the key has to
    // exist before events refer to it.
    ConsoleUsage::SetUp();
    add_key("key-even", "even key");
  }
};

TEST_F(ConsoleUsageLog, SixHundredStoredEvents) {
  // The table has 500 slots, so event 501 overwrites slot 1 and event 600 lands in slot (600 - 1)
  // % 500 + 1 = 100. The sequence number keeps growing while the id repeats.
  store_events(600);
  auto page = get_json("/api/logs");
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(member_names(page[0]), kLogFields);
  for (std::size_t k = 0; k < page.size(); ++k) {
    const std::int64_t n = 600 - static_cast<std::int64_t>(k);
    EXPECT_EQ(page[k]["seq"], n);
    EXPECT_EQ(page[k]["id"], (n - 1) % 500 + 1);
    EXPECT_EQ(page[k]["model_id"], "m" + std::to_string(n));
  }
  EXPECT_EQ(page[0]["id"], 100);

  // 600 = 6·100: prompt 0, completion 0, no usage: no cost at all.
  EXPECT_EQ(page[0]["price_status"], "no_usage");
  EXPECT_TRUE(page[0]["cost_usd"].is_null());
  EXPECT_TRUE(page[0]["input_rate_per_m"].is_null());
  EXPECT_EQ(page[0]["api_key_id"], "key-even");
  EXPECT_EQ(page[0]["api_key_name"], "even key");
  EXPECT_TRUE(page[0]["ttft_ms"].is_number_integer());  // 600 is a multiple of 5
  // 599: prompt 2, completion 1, estimated (no price row matches "m599").
  const auto& r599 = page[1];
  EXPECT_EQ(r599["price_status"], "estimated");
  EXPECT_TRUE(r599["cost_usd"].is_number_float());
  // The estimate is 0.08 per million input tokens and 0.4 per million output tokens: 2 and 1
  // tokens cost 0.00000056. The pattern "base-estimate" tells such a row from one with a real
  // price.
  EXPECT_DOUBLE_EQ(r599["cost_usd"].get<double>(), 0.08 * 2 / 1e6 + 0.4 * 1 / 1e6);
  EXPECT_EQ(r599["price_pattern"], "base-estimate");
  EXPECT_TRUE(r599["api_key_id"].is_null());
  EXPECT_TRUE(r599["api_key_name"].is_null());
  EXPECT_TRUE(r599["ttft_ms"].is_null());
  EXPECT_EQ(page[2]["status_code"], 200);
  EXPECT_EQ(page[5]["status_code"], 502);  // 595 = 7·85
  EXPECT_EQ(page[5]["error_type"], "upstream_error");
  EXPECT_EQ(page[5]["error_message"], "bad gateway");

  struct Case {
    std::string query;
    std::size_t rows;
    std::int64_t first_seq, first_id;
  };
  // 500 rows survive, numbers 101 to 600. Offset 499 reaches the oldest, and 500 lies past the end
  // and gives an empty list, not an error. The largest 64-bit offset must do the same without
  // overflowing when it is subtracted from the counter.
  const Case cases[] = {
      {"?offset=499&limit=1", 1, 101, 101},
      {"?limit=0", 1, 600, 100},
      {"?limit=100000", 500, 600, 100},
      {"?offset=-5", 100, 600, 100},
      {"?limit=500&offset=0", 500, 600, 100},
      {"?offset=500", 0, 0, 0},
      {"?offset=9223372036854775807", 0, 0, 0},
      {"?limit=3&offset=2", 3, 598, 98},
  };
  for (const auto& c : cases) {
    auto p = get_json("/api/logs" + c.query);
    ASSERT_EQ(p.size(), c.rows) << c.query;
    if (c.rows == 0) continue;
    EXPECT_EQ(p[0]["seq"], c.first_seq) << c.query;
    EXPECT_EQ(p[0]["id"], c.first_id) << c.query;
    // Rows run downwards without gaps, so the last one is the first number minus the count plus 1:
    // for limit 3 and offset 2 that is 598 down to 596.
    EXPECT_EQ(p.back()["seq"], c.first_seq - static_cast<std::int64_t>(c.rows) + 1) << c.query;
  }
  // The console sends a range; the log is not filtered by time.
  EXPECT_EQ(get("/api/logs?range=24h&limit=7").body, get("/api/logs?limit=7").body);

  // The detail: slot 1 holds event 501; `seq` is the newest request's number.
  auto d = get_json("/api/logs/1");
  EXPECT_EQ(member_names(d), kDetailFields);
  EXPECT_EQ(d["seq"], 600);
  EXPECT_EQ(d["id"], 1);
  EXPECT_EQ(d["model_id"], "m501");
  EXPECT_EQ(d["latency_ms"], 501);
  EXPECT_TRUE(d["prompt_raw"].is_null());
  EXPECT_TRUE(d["response_raw"].is_null());
  // 594 is in slot 94. It is a multiple of 11 and so has texts, and it is even and so has the key.
  auto raw = get_json("/api/logs/" + std::to_string((594 - 1) % 500 + 1));  // 594 = 11·54
  EXPECT_EQ(raw["model_id"], "m594");
  EXPECT_EQ(raw["prompt_raw"], R"({"n":594})");
  EXPECT_EQ(raw["response_raw"], "answer 594");
  EXPECT_EQ(raw["api_key_name"], "even key");
  EXPECT_EQ(raw["seq"], 600);
  // Numbers outside slots 1 to 500 are refused with an empty body; text that is no 64-bit number
  // gets the parse message below instead.
  for (const std::string bad : {"0", "-1", "501", "9223372036854775807"}) {
    auto r = get("/api/logs/" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "") << bad;
  }
  for (const std::string bad : {"abc", "1.0", "%2B%2B", "99999999999999999999"}) {
    auto r = get("/api/logs/" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse `id` to a `i64`") << bad;
  }
}

TEST_F(ConsoleUsageLog, ShortTailCostsAndRemovedKeys) {
  // A fresh database lists nothing.
  EXPECT_EQ(get("/api/logs").body, "[]");
  // Slot 1 is valid but not yet filled, so the answer is 404, whereas an impossible slot such as
  // 501 gives 400.
  EXPECT_EQ(get("/api/logs/1").status, 404);
  store_events(4);
  auto page = get_json("/api/logs");
  ASSERT_EQ(page.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(page[k]["seq"], 4 - k);
    EXPECT_EQ(page[k]["id"], 4 - k);
  }
  EXPECT_EQ(get("/api/logs/500").status, 404);
  EXPECT_EQ(get("/api/logs/5").status, 404);
  EXPECT_EQ(get_json("/api/logs/2")["seq"], 4);

  // Only an input cost: the sum counts the missing one as 0.0.
  run("UPDATE audit_logs SET cost_input_usd = 0.5, cost_output_usd = NULL WHERE id = 1");
  // Stored as the whole number 2, the cost must still be sent as 2.0. If both parts are missing,
  // as in row 3, the result is null and not 0.0.
  run("UPDATE audit_logs SET cost_input_usd = NULL, cost_output_usd = 2 WHERE id = 2");
  run("UPDATE audit_logs SET cost_input_usd = NULL, cost_output_usd = NULL WHERE id = 3");
  page = get_json("/api/logs");
  EXPECT_TRUE(same_json(Json(0.5), page[3]["cost_usd"]));
  EXPECT_TRUE(same_json(Json(2.0), page[2]["cost_usd"]));
  EXPECT_TRUE(page[1]["cost_usd"].is_null());

  // A removed key leaves its requests without key id and name.
  run("DELETE FROM api_keys WHERE id = 'key-even'");
  page = get_json("/api/logs");
  EXPECT_TRUE(page[0]["api_key_id"].is_null());
  EXPECT_TRUE(page[0]["api_key_name"].is_null());
  auto d = get_json("/api/logs/4");
  EXPECT_TRUE(d["api_key_id"].is_null());
  EXPECT_TRUE(d["api_key_name"].is_null());
}

TEST_F(ConsoleUsageLog, MissingCounterAndMistypedValues) {
  store_events(3);
  // The list derives its sequence numbers from this counter, so it fails without it instead of
  // sending wrong numbers.
  run("DELETE FROM meta WHERE key = 'next_id'");
  auto r = get("/api/logs");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(logs().find("ERROR orvane_standalone::console::logs: meta.next_id query failed error=no rows returned by a "
                        "query that expected to return at least one row"),
            std::string::npos)
      << logs();
  // The detail does without it: `seq` 0.
  auto d = get_json("/api/logs/2");
  EXPECT_EQ(d["seq"], 0);
  EXPECT_EQ(d["model_id"], "m2");

  // A value of another type than its field fails the read, not the value.
  run("INSERT INTO meta (key, value) VALUES ('next_id', '4')");
  // SQLite keeps text that is no number as text even in an integer column, so the wrong type
  // really reaches the reader. Row 1 remains readable by itself, as the last check shows.
  run("UPDATE audit_logs SET latency_ms = 'slow' WHERE id = 2");
  EXPECT_EQ(get("/api/logs").status, 500);
  EXPECT_NE(logs().find("/api/logs query failed error=mismatched types in column `latency_ms`: expected INTEGER, found TEXT"),
            std::string::npos)
      << logs();
  EXPECT_EQ(get("/api/logs/2").status, 500);
  EXPECT_NE(logs().find("/api/logs/:id query failed error=mismatched types in column `latency_ms`: expected INTEGER, "
                        "found TEXT slot=2"),
            std::string::npos)
      << logs();
  EXPECT_EQ(get("/api/logs/1").status, 200);
}

// ---- One pass through the real gateway ------------------------------------------------

TEST(ConsoleUsageBlackBox, RequestsThroughTheGatewayShowInEveryReadOut) {
  // The requests must fall into one hour for the single bucket expected below. Starting close to a
  // full hour could split them.
  settle_clock();
  orvane_test::TempDir dir;
  const std::string key = "sk-orvane-usage-black-box";
  orvane_test::FakeUpstream up;
  up.on("GET", "/v1/models", orvane_test::Reply::json(200, R"({"data":[{"id":"echo"}]})"));
  up.on("POST", "/v1/chat/completions",
        orvane_test::Reply::json(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"echo",)"
                                      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
                                      R"("finish_reason":"stop"}],)"
                                      R"("usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"));

  orvane_test::ProcessOptions o;
  o.env = {{"ORVANE_DB_PATH", dir / "o.db"}, {"NO_COLOR", "1"}, {"HOME", dir.path()}};
  o.args = {"init"};
  // Creates the database first, so that the key and the backend are in place before the server
  // starts.
  ASSERT_EQ(orvane_test::run_process(ORVANE_STANDALONE_BIN, o).exit_code, 0);
  {
    // Lease and pool live in this block only and are gone before the gateway opens the same file.
    auto pool = orvane_test::open_pool(dir / "o.db");
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    // The table holds just the SHA-256 of the key; the client below sends the key itself as a
    // bearer token.
    ASSERT_TRUE((*lease)->execute("INSERT INTO api_keys (id, name, key_hash) VALUES (?1, ?2, ?3)",
                                  std::string("0b0b0b0b-0000-4000-8000-000000000001"), std::string("black box"),
                                  orvane_core::auth::sha256_hex(key)));
    ASSERT_TRUE((*lease)->execute("INSERT INTO backends (id, name, type, base_url, default_model) "
                                  "VALUES ('b1', 'local', 'llamacpp', ?1, 'echo')",
                                  up.url()));
  }
  const std::string bind = "127.0.0.1:" + std::to_string(orvane_test::free_port());
  o.args = {"serve"};
  o.env["ORVANE_BIND"] = bind;
  orvane_test::ChildProcess gw(ORVANE_STANDALONE_BIN, o);
  ASSERT_TRUE(gw.wait_for_output("orvane-standalone listening")) << gw.out() << gw.err();
  const std::string base = "http://" + bind;
  const std::string auth = "Authorization: Bearer " + key;

  // The first health pass brings the backend online.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Chats sent before the backend is online could be refused and would leave audit rows, which
  // would spoil the exact counts of 3.
  while (orvane_test::http(base + "/v1/models", {.headers = {auth}}).body.find(R"("online")") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << gw.out();
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = orvane_test::http(base + "/v1/chat/completions",
                               {.method = "POST",
                                .headers = {auth, "Content-Type: application/json"},
                                .body = R"({"model":"local__echo","messages":[{"role":"user","content":"hello"}]})"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The audit writer stores them a moment later.
  Json logs;
  while (true) {
    logs = Json::parse(orvane_test::http(base + "/api/logs").body);
    if (logs.size() == 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logs.dump();
    std::this_thread::sleep_for(25ms);
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(logs[k]["seq"], 3 - k);
    EXPECT_EQ(logs[k]["api_key_name"], "black box");
    EXPECT_EQ(logs[k]["model_id"], "local__echo");
    EXPECT_EQ(logs[k]["server_id"], "local");
    EXPECT_EQ(logs[k]["total_tokens"], 10);
    EXPECT_EQ(logs[k]["status_code"], 200);
  }
  auto get = [&](const std::string& path) {
    auto r = orvane_test::http(base + path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return Json::parse(r.body);
  };
  // Slot 2 holds the second request, while `seq` is the number of the newest one, 3.
  auto detail = get("/api/logs/2");
  EXPECT_EQ(detail["seq"], 3);
  EXPECT_EQ(detail["api_key_name"], "black box");

  auto buckets = get("/api/metrics");
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0]["requests"], 3);
  // Three requests of 7 + 3 tokens make 30, the same total the key shows in the statistics.
  EXPECT_EQ(buckets[0]["tokens"], 30);
  auto errors = get("/api/metrics/errors?range=7d");
  EXPECT_EQ(errors["total_requests"], 3);
  EXPECT_EQ(errors["total_errors"], 0);
  auto latency = get("/api/metrics/latency?range=1y");
  EXPECT_EQ(latency["by_client"][0]["api_key_name"], "black box");
  EXPECT_EQ(latency["by_client"][0]["requests"], 3);
  EXPECT_EQ(latency["by_backend"][0]["backend"], "local");
  EXPECT_EQ(latency["top_models"][0]["model"], "local__echo");

  auto stats = get("/api/stats?range=24h");
  ASSERT_EQ(stats["by_key"].size(), 1u);
  EXPECT_EQ(stats["by_key"][0]["name"], "black box");
  EXPECT_EQ(stats["by_key"][0]["requests"], 3);
  EXPECT_EQ(stats["by_key"][0]["tokens"], 30);
  ASSERT_EQ(stats["by_model"].size(), 1u);
  // Only the start is compared, because the served model may follow in brackets.
  EXPECT_TRUE(stats["by_model"][0]["name"].get<std::string>().starts_with("local")) << stats.dump();
  EXPECT_EQ(stats["by_backend"][0]["name"], "local");
  EXPECT_EQ(stats["summary"]["requests"], 3);
  EXPECT_EQ(stats["pricing"]["priced_requests"], 3);
  EXPECT_TRUE(stats.contains("pricing_rollup_started_at"));

  // SIGTERM must end the process in an orderly way: exit code 0, not death by the signal.
  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait().exit_code, 0);
}
