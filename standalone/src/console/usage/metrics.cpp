/*
 * Answers three questions about a time range: traffic per time bucket, errors, and latency with
 * token use. Each handler looks up the range first and answers 400 before any database work when
 * it is unknown, then runs its queries in one pool task and turns the result into JSON or a
 * failure answer. The bucket series comes from the hourly rollup, the other two from single audit
 * rows. Latency figures are grouped and ranked in memory, since percentiles need the individual
 * values.
 */
#include "standalone/src/console/usage/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "core/src/log.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/usage/usage_range.hpp"
#include "standalone/src/console/usage/usage_read.hpp"

namespace orvane_standalone::console::metrics {

namespace asio = boost::asio;
namespace log = orvane_core::log;
using common::OrderedJson;
using usage_read::for_each_row;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::metrics";

// Time filters compare SQLite's normalised date-times, never raw text: the
// tail writes "+00:00" and fractions, the rollups "Z".
constexpr std::string_view kBucketsSql =
    "SELECT strftime(?1, bucket_hour) AS bucket, SUM(total_tokens), SUM(requests) FROM rollup_hourly_overall "
    "WHERE datetime(bucket_hour) > datetime('now', ?2) GROUP BY bucket ORDER BY bucket ASC";

// An error row has a non-empty error type, whatever its status.
#define ORVANE_ERROR_ROW "(error_type IS NOT NULL AND error_type <> '')"

// Groups only error rows, so each listed type has a count of at least 1; equal counts are ordered
// by name to keep the answer stable.
constexpr std::string_view kByTypeSql =
    "SELECT error_type, COUNT(*) AS count FROM audit_logs "
    "WHERE datetime(ts) > datetime('now', ?1) AND " ORVANE_ERROR_ROW " "
    "GROUP BY error_type ORDER BY count DESC, error_type ASC";

// Errors are counted inside the SUM and not filtered by WHERE, so a server without errors still
// appears with 0 and COUNT(*) covers all its requests.
constexpr std::string_view kByBackendSql =
    "SELECT server_id, SUM(CASE WHEN " ORVANE_ERROR_ROW " THEN 1 ELSE 0 END) AS errors, COUNT(*) FROM audit_logs "
    "WHERE datetime(ts) > datetime('now', ?1) GROUP BY server_id ORDER BY errors DESC, server_id ASC";

constexpr std::string_view kRecentSql =
    "SELECT id, ts, model_id, server_id, error_type, error_message, status_code FROM audit_logs "
    "WHERE datetime(ts) > datetime('now', ?1) AND " ORVANE_ERROR_ROW " ORDER BY ts DESC LIMIT 20";

// SUM over no rows is NULL, so COALESCE turns an empty range into 0 errors.
constexpr std::string_view kTotalsSql =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN " ORVANE_ERROR_ROW " THEN 1 ELSE 0 END), 0) FROM audit_logs "
    "WHERE datetime(ts) > datetime('now', ?1)";

#undef ORVANE_ERROR_ROW

// The LEFT JOIN keeps requests without a matching key and gives them an empty name. The latency
// test drops negative values and also NULL, which no comparison matches.
constexpr std::string_view kLatencySql =
    "SELECT a.server_id, a.model_id, a.latency_ms, a.prompt_tokens, a.completion_tokens, a.api_key_id, a.ts, "
    "COALESCE(k.name, '') FROM audit_logs a LEFT JOIN api_keys k ON k.id = a.api_key_id "
    "WHERE datetime(a.ts) > datetime('now', ?1) AND a.latency_ms >= 0";

OrderedJson nullable_text(const sqlite::Statement& q, int column) {
  if (q.is_null(column)) return nullptr;
  return q.column_text(column);
}

// One latency is stored per counted request, and an entry is only created by a row, so `latencies`
// is never empty once the rows are read.
struct BackendAcc {
  std::vector<std::int64_t> latencies;
  std::int64_t requests = 0, tokens = 0, prompt = 0, completion = 0;
};
struct ModelAcc {
  std::int64_t requests = 0, tokens = 0, prompt = 0, completion = 0;
};
// `last_seen` starts empty, which sorts before any timestamp, so the first non-empty one replaces
// it.
struct ClientAcc {
  std::int64_t requests = 0, tokens = 0;
  std::string last_seen;
};

// Entries of a byte-ordered map, ordered by requests, largest first; equal
// counts keep the map's order.
template <typename Acc>
std::vector<std::pair<std::string, Acc>> by_requests(std::map<std::string, Acc>&& m) {
  // Moving the entries avoids copying the latency lists; the keys are const inside a map and are
  // still copied. The map is spent afterwards.
  std::vector<std::pair<std::string, Acc>> v(std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
  // The stable sort is what keeps equal counts in name order.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.requests > b.second.requests; });
  return v;
}

} // namespace

// Picks an existing value by rank and does not interpolate; `sorted` must be ascending. With 10
// values, p50 is at 9 * 0.5 = 4.5, rounded to index 5, and p95 at 8.55, rounded to index 9, the
// largest.
double percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const double at = std::round(static_cast<double>(sorted.size() - 1) * p);  // halves away from zero
  // Holds a `p` above 1 at the last element instead of reading past the end.
  const auto index = std::min(static_cast<std::size_t>(at), sorted.size() - 1);
  return static_cast<double>(sorted[index]);
}

asio::awaitable<http::Response> list(state::AppState state, MetricsQuery query) {
  // The task captures this pointer and not a copy, so the range record must outlive the task.
  const auto* range = usage_range::metrics(query.range);
  if (!range) co_return http::Response::empty(400);
  auto op = common::db_run(state.pool, [range](sqlite::Connection& conn) -> sqlite::DbResult<OrderedJson> {
    auto out = OrderedJson::array();
    // The bucket format is bound to ?1 and the cutoff to ?2, in the order they are passed after
    // the callback. Hours without a rollup row add nothing, so a quiet bucket is absent from the
    // array and not listed with zeros.
    auto r = for_each_row(
        conn, kBucketsSql,
        [&](const sqlite::Statement& q) {
          OrderedJson b;
          b["bucket"] = q.column_text(0);
          b["tokens"] = q.column_int64(1);
          b["requests"] = q.column_int64(2);
          out.push_back(std::move(b));
        },
        range->bucket_format, range->cutoff);
    // A failure midway discards the buckets already added.
    if (!r) return std::unexpected(r.error());
    return out;
  });
  auto buckets = co_await std::move(op);
  if (!buckets) {
    co_return common::fail(kTarget, "/api/metrics query failed", buckets.error(), {log::field("range", query.range)});
  }
  co_return common::ordered_json(*buckets);
}

// Runs four queries in turn on one connection. Each of the first three ends the answer when it
// fails; the totals do not.
asio::awaitable<http::Response> errors(state::AppState state, MetricsQuery query) {
  const auto* range = usage_range::metrics(query.range);
  if (!range) co_return http::Response::empty(400);
  auto op = common::db_run(state.pool, [range](sqlite::Connection& c) -> sqlite::DbResult<OrderedJson> {
    // The same cutoff text goes to all four queries, but each evaluates 'now' for itself, so a
    // request at the edge of the range may be counted in one and not in another.
    const std::string_view cutoff = range->cutoff;

    auto by_type = OrderedJson::array();
    auto r = for_each_row(c, kByTypeSql, [&](const sqlite::Statement& q) {
      OrderedJson t;
      t["error_type"] = q.column_text(0);
      t["count"] = q.column_int64(1);
      by_type.push_back(std::move(t));
    }, cutoff);
    if (!r) return std::unexpected(r.error());

    auto by_backend = OrderedJson::array();
    r = for_each_row(c, kByBackendSql, [&](const sqlite::Statement& q) {
      OrderedJson b;
      b["backend"] = q.column_text(0);
      b["errors"] = q.column_int64(1);
      b["requests"] = q.column_int64(2);
      by_backend.push_back(std::move(b));
    }, cutoff);
    if (!r) return std::unexpected(r.error());

    auto recent = OrderedJson::array();
    r = for_each_row(c, kRecentSql, [&](const sqlite::Statement& q) {
      OrderedJson e;
      // The id is sent as a string, so 42 becomes "42".
      e["id"] = std::to_string(q.column_int64(0));
      e["ts"] = q.column_text(1);
      e["model_id"] = q.column_text(2);
      e["server_id"] = q.column_text(3);
      e["error_type"] = nullable_text(q, 4);
      // The filter guarantees an error type but not a message, so this one can be null.
      e["error_message"] = nullable_text(q, 5);
      e["status_code"] = q.column_int64(6);
      recent.push_back(std::move(e));
    }, cutoff);
    if (!r) return std::unexpected(r.error());

    // The totals never fail the answer: a failed read counts as no rows.
    std::int64_t total_requests = 0, total_errors = 0;
    (void)for_each_row(c, kTotalsSql, [&](const sqlite::Statement& q) {
      // An aggregate without GROUP BY returns exactly one row, so this runs once on success, even
      // for an empty range.
      total_requests = q.column_int64(0);
      total_errors = q.column_int64(1);
    }, cutoff);

    OrderedJson out;
    out["by_backend"] = std::move(by_backend);
    out["by_type"] = std::move(by_type);
    out["recent"] = std::move(recent);
    out["total_errors"] = total_errors;
    out["total_requests"] = total_requests;
    return out;
  });
  auto stats = co_await std::move(op);
  if (!stats) co_return common::fail(kTarget, "metrics query failed", stats.error());
  co_return common::ordered_json(*stats);
}

// Reads the matching rows once and adds each to three groupings, by server, model and client, so
// the request and token totals of the groupings agree before the model list is shortened.
asio::awaitable<http::Response> latency(state::AppState state, MetricsQuery query) {
  const auto* range = usage_range::metrics(query.range);
  if (!range) co_return http::Response::empty(400);
  auto op = common::db_run(state.pool, [range](sqlite::Connection& conn) -> sqlite::DbResult<OrderedJson> {
    std::map<std::string, BackendAcc> backends;
    std::map<std::string, ModelAcc> models;
    std::map<std::string, ClientAcc> clients;
    auto r = for_each_row(
        conn, kLatencySql,
        [&](const sqlite::Statement& q) {
          const std::int64_t latency_ms = q.column_int64(2);
          const std::int64_t prompt = q.column_int64(3);
          const std::int64_t completion = q.column_int64(4);
          // Tokens are the sum of the two parts, so they always match the prompt and completion
          // figures sent beside them; the stored total is not used.
          const std::int64_t tokens = prompt + completion;
          // Indexing creates a zeroed entry the first time a name appears.
          auto& b = backends[q.column_text(0)];
          b.latencies.push_back(latency_ms);
          b.requests += 1;
          b.tokens += tokens;
          b.prompt += prompt;
          b.completion += completion;
          auto& m = models[q.column_text(1)];
          m.requests += 1;
          m.tokens += tokens;
          m.prompt += prompt;
          m.completion += completion;
          std::string name = q.column_text(7);
          // Clients are grouped by name and not by key id, so two keys with the same name share an
          // entry. An empty name, from a request without a key or with one no longer in the table,
          // is counted under the placeholder.
          auto& c = clients[name.empty() ? std::string("(unauthenticated)") : std::move(name)];
          c.requests += 1;
          c.tokens += tokens;
          std::string ts = q.column_text(6);
          // Rows arrive in no set order, so the latest time is found by comparing. This is a text
          // comparison, which follows time only while the timestamps share one format and offset.
          if (ts > c.last_seen) c.last_seen = std::move(ts);
        },
        range->cutoff);
    if (!r) return std::unexpected(r.error());

    auto by_backend = OrderedJson::array();
    for (auto& [name, b] : by_requests(std::move(backends))) {
      // `percentile` relies on this order.
      std::sort(b.latencies.begin(), b.latencies.end());
      // Summing as double cannot overflow as an integer sum could.
      double sum = 0.0;
      for (auto l : b.latencies) sum += static_cast<double>(l);
      OrderedJson e;
      e["backend"] = name;
      e["p50_ms"] = percentile(b.latencies, 0.5);
      e["p95_ms"] = percentile(b.latencies, 0.95);
      e["p99_ms"] = percentile(b.latencies, 0.99);
      // The size is at least 1, as each entry was created by a row, so this never divides by zero.
      e["avg_ms"] = sum / static_cast<double>(b.latencies.size());
      e["requests"] = b.requests;
      e["tokens"] = b.tokens;
      e["prompt_tokens"] = b.prompt;
      e["completion_tokens"] = b.completion;
      by_backend.push_back(std::move(e));
    }
    auto top_models = OrderedJson::array();
    for (auto& [name, m] : by_requests(std::move(models))) {
      // The list is already ordered by requests, so stopping here keeps the 20 busiest models. The
      // server and client lists are not shortened.
      if (top_models.size() == 20) break;
      OrderedJson e;
      e["model"] = name;
      e["requests"] = m.requests;
      e["tokens"] = m.tokens;
      e["prompt_tokens"] = m.prompt;
      e["completion_tokens"] = m.completion;
      top_models.push_back(std::move(e));
    }
    auto by_client = OrderedJson::array();
    // Uses the request order too, so the busiest client comes first whatever its last activity.
    for (auto& [name, c] : by_requests(std::move(clients))) {
      OrderedJson e;
      e["api_key_name"] = name;
      e["requests"] = c.requests;
      e["tokens"] = c.tokens;
      e["last_seen"] = std::move(c.last_seen);
      by_client.push_back(std::move(e));
    }
    OrderedJson out;
    out["by_backend"] = std::move(by_backend);
    out["top_models"] = std::move(top_models);
    out["by_client"] = std::move(by_client);
    return out;
  });
  auto stats = co_await std::move(op);
  if (!stats) co_return common::fail(kTarget, "metrics query failed", stats.error());
  co_return common::ordered_json(*stats);
}

} // namespace orvane_standalone::console::metrics
