/*
 * Builds the usage statistics response from two kinds of table: hourly rollups supply requests,
 * tokens and costs, and the individual audit_logs rows supply the figures that need a test per
 * request, such as decode speed. The list handler maps the requested range to a cutoff, runs the
 * blocking reads side by side and waits for all of them. It then merges their results into one
 * object, or fails the whole request if one read failed. The reads share no transaction, so
 * sections of one response may differ by rows written in between.
 */
#include "orvane/standalone/console/stats.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orvane/core/blocking.hpp"
#include "orvane/core/log.hpp"
#include "orvane/standalone/console/common.hpp"
#include "orvane/standalone/console/usage_range.hpp"
#include "orvane/standalone/console/usage_read.hpp"

namespace orvane_standalone::console::stats {

namespace asio = boost::asio;
using common::OrderedJson;
using usage_read::for_each_row;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::stats";

using Read = std::expected<OrderedJson, std::string>;

// Tail figures of one group of audit rows: requests, latency sum,
// first-token sum (positive values only), decode time and tokens over the
// decode-eligible rows, blend time and tokens over the blend-eligible rows.
// Every sum over nothing is 0.
#define ORVANE_DECODE_ROW                                                                               \
  "(status_code BETWEEN 200 AND 299 AND completion_tokens > 0 AND ttft_ms > 0 AND ttft_ms < latency_ms " \
  "AND latency_ms - ttft_ms >= completion_tokens * 2)"
// Blend sets all tokens against the whole latency, while decode sets completion tokens against the
// time after the first token. The decode test above also asks for at least 2 ms per completion
// token, which leaves out rows faster than 500 tokens per second: 100 tokens in 150 ms fail (150 <
// 200), in 200 ms they pass. A NULL column makes either test NULL, which CASE treats as no match.
#define ORVANE_BLEND_ROW "(status_code BETWEEN 200 AND 299 AND total_tokens > 0 AND latency_ms > 0)"
// `n` counts every row of the group, failed requests included, while the decode and blend sums
// take only rows that pass their test. A CASE without ELSE gives NULL for the others, and SUM
// skips NULL.
#define ORVANE_TAIL_FIGURES                                                                   \
  "COUNT(*) AS n, COALESCE(SUM(latency_ms), 0) AS latency_sum, "                              \
  "COALESCE(SUM(CASE WHEN ttft_ms > 0 THEN ttft_ms END), 0) AS ttft_sum, "                    \
  "COALESCE(SUM(CASE WHEN " ORVANE_DECODE_ROW " THEN latency_ms - ttft_ms END), 0) AS decode_ms, " \
  "COALESCE(SUM(CASE WHEN " ORVANE_DECODE_ROW " THEN completion_tokens END), 0) AS decode_tokens, " \
  "COALESCE(SUM(CASE WHEN " ORVANE_BLEND_ROW " THEN latency_ms END), 0) AS blend_ms, "         \
  "COALESCE(SUM(CASE WHEN " ORVANE_BLEND_ROW " THEN total_tokens END), 0) AS blend_tokens"
// These COALESCE calls cover a different gap from the ones above: a rollup group with no audit
// rows finds no partner in the LEFT JOIN, and all its `t` columns are NULL. Tail::at reads the
// seven columns by position, so their order must match its fields.
#define ORVANE_TAIL_COLUMNS                                                                        \
  "COALESCE(t.n, 0), COALESCE(t.latency_sum, 0), COALESCE(t.ttft_sum, 0), COALESCE(t.decode_ms, 0), " \
  "COALESCE(t.decode_tokens, 0), COALESCE(t.blend_ms, 0), COALESCE(t.blend_tokens, 0)"
// ?1 is a SQLite date modifier, for example '-7 days'. Passing the stored time through datetime()
// gives both sides the same text form, so comparing texts compares times. The test uses the
// bucket's own stamp: with a cutoff of 10:30 a bucket stamped 10:00 is left out whole, while an
// audit row of 10:31 still counts in the tail.
#define ORVANE_ROLLUP_IN_RANGE "WHERE datetime(bucket_hour) > datetime('now', ?1)"
#define ORVANE_TAIL_IN_RANGE "WHERE datetime(ts) > datetime('now', ?1)"
// TOTAL returns a floating-point 0.0 where SUM would return NULL, so the costs need no COALESCE.
#define ORVANE_PRICED_SUMS                                                                         \
  "SUM(requests) AS requests, SUM(prompt_tokens) AS prompt_tokens, "                               \
  "SUM(completion_tokens) AS completion_tokens, TOTAL(cost_input_usd) AS cost_in, "                \
  "TOTAL(cost_output_usd) AS cost_out, SUM(priced_requests) AS priced, SUM(unpriced_requests) AS unpriced"

// Rows 0-8: requested model, served model, the rollup sums; 9-15 the tail.
constexpr std::string_view kByModelSql =
    "WITH r AS (SELECT model_key, MIN(requested_alias) AS requested_alias, MIN(served_model) AS served_model, "
    ORVANE_PRICED_SUMS " FROM rollup_hourly_model " ORVANE_ROLLUP_IN_RANGE " GROUP BY model_key), "
    "t AS (SELECT COALESCE(model_id, '') AS k, " ORVANE_TAIL_FIGURES " FROM audit_logs " ORVANE_TAIL_IN_RANGE
    " GROUP BY k) "
    "SELECT r.requested_alias, r.served_model, r.requests, r.prompt_tokens, r.completion_tokens, r.cost_in, "
    "r.cost_out, r.priced, r.unpriced, " ORVANE_TAIL_COLUMNS " "
    "FROM r LEFT JOIN t ON t.k = COALESCE(r.requested_alias, '') "
    "ORDER BY r.prompt_tokens + r.completion_tokens DESC, r.model_key ASC";

// Rows 0-1: client key, whether its key row exists, its name; 3-9 the
// rollup sums; 10-16 the tail.
constexpr std::string_view kByKeySql =
    "WITH r AS (SELECT client_key, " ORVANE_PRICED_SUMS " FROM rollup_hourly_key " ORVANE_ROLLUP_IN_RANGE
    " GROUP BY client_key), "
    "t AS (SELECT COALESCE(api_key_id, '') AS k, " ORVANE_TAIL_FIGURES " FROM audit_logs " ORVANE_TAIL_IN_RANGE
    " GROUP BY k) "
    "SELECT r.client_key, ak.id IS NOT NULL, ak.name, r.requests, r.prompt_tokens, r.completion_tokens, r.cost_in, "
    "r.cost_out, r.priced, r.unpriced, " ORVANE_TAIL_COLUMNS " "
    "FROM r LEFT JOIN t ON t.k = r.client_key LEFT JOIN api_keys ak ON ak.id = r.client_key "
    "ORDER BY r.prompt_tokens + r.completion_tokens DESC, r.client_key ASC";

// Rows 0-8: backend and the rollup sums; 9-10 decode time and tokens.
constexpr std::string_view kByBackendSql =
    "WITH r AS (SELECT server_id, SUM(requests) AS requests, SUM(total_tokens) AS tokens, "
    "SUM(prompt_tokens) AS prompt_tokens, SUM(completion_tokens) AS completion_tokens, "
    "TOTAL(input_cost_usd) AS cost_in, TOTAL(output_cost_usd) AS cost_out, SUM(latency_sum_ms) AS latency_sum, "
    "SUM(ttft_sum_ms) AS ttft_sum FROM rollup_hourly_by_server " ORVANE_ROLLUP_IN_RANGE " GROUP BY server_id), "
    "t AS (SELECT server_id, " ORVANE_TAIL_FIGURES " FROM audit_logs " ORVANE_TAIL_IN_RANGE " GROUP BY server_id) "
    "SELECT r.server_id, r.requests, r.tokens, r.prompt_tokens, r.completion_tokens, r.cost_in, r.cost_out, "
    "r.latency_sum, r.ttft_sum, COALESCE(t.decode_ms, 0), COALESCE(t.decode_tokens, 0) "
    "FROM r LEFT JOIN t ON t.server_id = r.server_id ORDER BY r.tokens DESC, r.server_id ASC";

// The two token sums are coalesced separately because NULL plus a number is NULL in SQL.
constexpr std::string_view kPricingSql =
    "SELECT COALESCE(SUM(requests), 0), COALESCE(SUM(prompt_tokens), 0) + COALESCE(SUM(completion_tokens), 0), "
    "TOTAL(cost_input_usd), TOTAL(cost_output_usd), COALESCE(SUM(priced_requests), 0), "
    "COALESCE(SUM(unpriced_requests), 0) FROM rollup_hourly_model " ORVANE_ROLLUP_IN_RANGE;

// Takes its token count from the stored total_tokens of the overall rollup, not from the prompt
// and completion sums that the pricing query adds up.
constexpr std::string_view kSummarySql =
    "SELECT COALESCE(SUM(requests), 0), COALESCE(SUM(total_tokens), 0), TOTAL(input_cost_usd), "
    "TOTAL(output_cost_usd) FROM rollup_hourly_overall " ORVANE_ROLLUP_IN_RANGE;

// The whole table, whatever the range.
constexpr std::string_view kStartedAtSql = "SELECT MIN(bucket_hour) FROM rollup_hourly_model";

#undef ORVANE_DECODE_ROW
#undef ORVANE_BLEND_ROW
#undef ORVANE_TAIL_FIGURES
#undef ORVANE_TAIL_COLUMNS
#undef ORVANE_ROLLUP_IN_RANGE
#undef ORVANE_TAIL_IN_RANGE
#undef ORVANE_PRICED_SUMS

// Holds raw sums, not averages, so each caller chooses its own divisor and handles an empty group
// itself.
struct Tail {
  std::int64_t n = 0, latency_sum = 0, ttft_sum = 0, decode_ms = 0, decode_tokens = 0, blend_ms = 0,
               blend_tokens = 0;
  // `first` is the column of `n`; the other six must follow it directly, in the order of the
  // fields.
  static Tail at(const sqlite::Statement& q, int first) {
    return Tail{q.column_int64(first),     q.column_int64(first + 1), q.column_int64(first + 2),
                q.column_int64(first + 3), q.column_int64(first + 4), q.column_int64(first + 5),
                q.column_int64(first + 6)};
  }
};

// Tokens per second from a time in milliseconds: 300 tokens in 2000 ms give 150.0. No measured
// time gives 0 instead of a division by zero. It serves the blend figures as well as the decode
// ones.
double decode_speed(std::int64_t tokens, std::int64_t ms) {
  return ms > 0 ? static_cast<double>(tokens) * 1000.0 / static_cast<double>(ms) : 0.0;
}

// A model or key row from its rollup sums (columns `first` on: requests,
// prompt, completion, two costs, priced, unpriced) and its tail group.
OrderedJson priced_row(std::string name, const sqlite::Statement& q, int first, const Tail& t) {
  const std::int64_t prompt = q.column_int64(first + 1);
  const std::int64_t completion = q.column_int64(first + 2);
  OrderedJson row;
  row["name"] = std::move(name);
  row["requests"] = q.column_int64(first);
  // The same sum the queries sort by, so rows arrive in descending order of this member.
  row["tokens"] = prompt + completion;
  row["prompt_tokens"] = prompt;
  row["completion_tokens"] = completion;
  row["input_cost_usd"] = q.column_double(first + 3);
  row["output_cost_usd"] = q.column_double(first + 4);
  // The divisor is the number of audit rows, not the rollup's request count, because the latency
  // sum comes from those same audit rows. Integer division drops the fraction: 1000 ms over 3 rows
  // gives 333.
  row["avg_latency_ms"] = t.n > 0 ? t.latency_sum / t.n : 0;
  // Rows without a positive first-token time add nothing to the sum but still count in `n`: 300 ms
  // and none average to 150.
  row["avg_ttft_ms"] = t.n > 0 ? t.ttft_sum / t.n : 0;
  row["decode_tok_s"] = decode_speed(t.decode_tokens, t.decode_ms);
  row["tokens_per_sec"] = decode_speed(t.blend_tokens, t.blend_ms);
  row["decode_completion_tokens"] = t.decode_tokens;
  row["priced_requests"] = q.column_int64(first + 5);
  row["unpriced_requests"] = q.column_int64(first + 6);
  return row;
}

std::optional<std::string> nullable_text(const sqlite::Statement& q, int column) {
  return q.is_null(column) ? std::nullopt : std::optional<std::string>(q.column_text(column));
}

// One read on its own pooled connection: rows of `sql` gathered by `row`.
template <typename RowFn>
Read read_list(const sqlite::Pool& pool, std::string_view sql, std::string_view cutoff, RowFn row) {
  // Created as an array so that a query without rows gives [] and not null.
  auto out = OrderedJson::array();
  auto r = pool.with([&](sqlite::Connection& conn) {
    // `row` runs while the statement stands on the current row, so it has to take its values out
    // before the next step. Appending in step order keeps the ORDER BY of the SQL.
    return for_each_row(conn, sql, [&](const sqlite::Statement& q) { out.push_back(row(q)); }, cutoff);
  });
  if (!r) return std::unexpected(r.error().message);
  return out;
}

Read read_by_model(const sqlite::Pool& pool, std::string_view cutoff) {
  return read_list(pool, kByModelSql, cutoff, [](const sqlite::Statement& q) {
    // NULL becomes an empty name, the same mapping the query uses to join the rollup with the
    // audit rows.
    const std::string requested = q.is_null(0) ? std::string() : q.column_text(0);
    // The rollup sums start at column 2 and the tail at 9; the key query has one more leading
    // column, so its offsets are 3 and 10.
    return priced_row(model_row_name(requested, nullable_text(q, 1)), q, 2, Tail::at(q, 9));
  });
}

Read read_by_key(const sqlite::Pool& pool, std::string_view cutoff) {
  return read_list(pool, kByKeySql, cutoff, [](const sqlite::Statement& q) {
    std::string name;
    // Without a key row, an empty client key means the requests carried no key, and any other
    // value names a key that is gone. Grouping is by client key, so two deleted keys give two rows
    // with the same "(deleted key)" name.
    if (q.column_int64(1) != 0) {
      name = q.column_text(2);
    } else {
      name = q.column_text(0).empty() ? "(anonymous)" : "(deleted key)";
    }
    return priced_row(std::move(name), q, 3, Tail::at(q, 10));
  });
}

Read read_by_backend(const sqlite::Pool& pool, std::string_view cutoff) {
  return read_list(pool, kByBackendSql, cutoff, [](const sqlite::Statement& q) {
    const std::int64_t requests = q.column_int64(1);
    const std::int64_t tokens = q.column_int64(2);
    const std::int64_t latency_sum = q.column_int64(7);
    const std::int64_t ttft_sum = q.column_int64(8);
    const std::int64_t decode_ms = q.column_int64(9);
    const std::int64_t decode_tokens = q.column_int64(10);
    OrderedJson row;
    row["name"] = q.column_text(0);
    row["requests"] = requests;
    row["tokens"] = tokens;
    row["prompt_tokens"] = q.column_int64(3);
    row["completion_tokens"] = q.column_int64(4);
    row["input_cost_usd"] = q.column_double(5);
    row["output_cost_usd"] = q.column_double(6);
    // Unlike the model and key rows, both averages here divide rollup sums by the rollup's request
    // count, so they do not depend on the audit rows.
    row["avg_latency_ms"] = requests > 0 ? latency_sum / requests : 0;
    row["avg_ttft_ms"] = requests > 0 ? ttft_sum / requests : 0;
    row["decode_tok_s"] = decode_speed(decode_tokens, decode_ms);
    // Uses all tokens and the full latency of the rollup, with no blend test per row: 12000 tokens
    // over 60000 ms give 200.0.
    row["tokens_per_sec"] = decode_speed(tokens, latency_sum);
    row["decode_completion_tokens"] = decode_tokens;
    return row;
  });
}

Read read_pricing(const sqlite::Pool& pool, std::string_view cutoff) {
  // Starts as null and becomes an object in the callback. An aggregate query without GROUP BY
  // returns exactly one row, even from an empty table, so a successful read fills every member.
  OrderedJson out;
  auto r = pool.with([&](sqlite::Connection& conn) {
    return for_each_row(conn, kPricingSql, [&](const sqlite::Statement& q) {
      out["requests"] = q.column_int64(0);
      out["tokens"] = q.column_int64(1);
      out["input_cost_usd"] = q.column_double(2);
      out["output_cost_usd"] = q.column_double(3);
      out["priced_requests"] = q.column_int64(4);
      out["unpriced_requests"] = q.column_int64(5);
    }, cutoff);
  });
  if (!r) return std::unexpected(r.error().message);
  return out;
}

Read read_summary(const sqlite::Pool& pool, std::string_view cutoff) {
  // Filled in the same way as in read_pricing, by the single row of an ungrouped aggregate.
  OrderedJson out;
  auto r = pool.with([&](sqlite::Connection& conn) {
    return for_each_row(conn, kSummarySql, [&](const sqlite::Statement& q) {
      out["requests"] = q.column_int64(0);
      out["tokens"] = q.column_int64(1);
      out["input_cost_usd"] = q.column_double(2);
      out["output_cost_usd"] = q.column_double(3);
    }, cutoff);
  });
  if (!r) return std::unexpected(r.error().message);
  return out;
}

// The earliest hour of the by-model rollup; null when it is empty.
Read read_started_at(const sqlite::Pool& pool) {
  OrderedJson out = nullptr;
  auto r = pool.with([&](sqlite::Connection& conn) {
    return for_each_row(conn, kStartedAtSql, [&](const sqlite::Statement& q) {
      // MIN over an empty table still returns one row, holding NULL, so the callback runs and must
      // test for it. The query has no ?1, hence no cutoff is passed.
      if (!q.is_null(0)) out = q.column_text(0);
    });
  });
  if (!r) return std::unexpected(r.error().message);
  return out;
}

} // namespace

std::string model_row_name(const std::string& requested, const std::optional<std::string>& served) {
  // Cuts the name at the first '[' and then at the first "__"; when a marker is absent, find
  // returns npos and substr keeps the whole text. A request for "qwen[fast]" served by "qwen-7b"
  // becomes "qwen (qwen-7b)".
  std::string base = requested.substr(0, requested.find('['));
  base = base.substr(0, base.find("__"));
  // The served model is compared with the full requested name, not with the shortened one.
  if (served && !served->empty() && *served != requested) return base + " (" + *served + ")";
  return base;
}

asio::awaitable<http::Response> list(state::AppState state, StatsQuery query) {
  const auto* range = usage_range::stats(query.range);
  // An unknown range is answered here, before any database work starts.
  if (!range) co_return http::Response::empty(400);
  // Each lambda below copies this pool, so work on a blocking thread holds no reference into the
  // coroutine frame.
  const sqlite::Pool pool = state.pool;
  const std::string_view cutoff = range->cutoff;  // static text of the range table

  // The six reads run at once, each on its own connection.
  using namespace asio::experimental::awaitable_operators;
  auto by_model = orvane_core::run_blocking([pool, cutoff] { return read_by_model(pool, cutoff); });
  auto by_key = orvane_core::run_blocking([pool, cutoff] { return read_by_key(pool, cutoff); });
  auto by_backend = orvane_core::run_blocking([pool, cutoff] { return read_by_backend(pool, cutoff); });
  auto pricing = orvane_core::run_blocking([pool, cutoff] { return read_pricing(pool, cutoff); });
  auto summary = orvane_core::run_blocking([pool, cutoff] { return read_summary(pool, cutoff); });
  auto started = orvane_core::run_blocking([pool] { return read_started_at(pool); });
  // Each && joins two awaitables and flattens their results into one tuple, so the order of
  // joining here must match the order of names in the structured binding below. A failed read
  // comes back as a value and not as an exception, so it does not cancel the others.
  auto two = std::move(by_model) && std::move(by_key);
  auto three = std::move(two) && std::move(by_backend);
  auto four = std::move(three) && std::move(pricing);
  auto five = std::move(four) && std::move(summary);
  auto six = std::move(five) && std::move(started);
  auto reads = co_await std::move(six);

  auto& [model_rows, key_rows, backend_rows, pricing_row, summary_row, started_at] = reads;
  // Must run before the results are dereferenced below. If several reads failed, the first in this
  // order is the one reported.
  for (const Read* r : {&model_rows, &key_rows, &backend_rows, &pricing_row, &summary_row, &started_at}) {
    if (!*r) {
      co_return common::fail(kTarget, "/api/stats query failed", r->error(),
                             {orvane_core::log::field("endpoint", "stats")});
    }
  }
  OrderedJson out;
  out["by_model"] = std::move(*model_rows);
  out["by_key"] = std::move(*key_rows);
  out["by_backend"] = std::move(*backend_rows);
  out["pricing"] = std::move(*pricing_row);
  out["summary"] = std::move(*summary_row);
  // With an empty rollup the member is left out altogether instead of being sent as null.
  if (!started_at->is_null()) out["pricing_rollup_started_at"] = std::move(*started_at);
  co_return common::ordered_json(out);
}

} // namespace orvane_standalone::console::stats
