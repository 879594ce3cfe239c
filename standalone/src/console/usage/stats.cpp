/*
 * Answers a statistics request with five database reads run side by side and merged into one JSON
 * object. The grouped reads add up hourly rollup rows in a hash map, fetch audit tail figures with
 * a second query, then sort the groups and look up the tail figures while building each row. The
 * model read also yields the pricing totals, and two small reads give the summary and the earliest
 * rollup hour. Columns are read by position, so a SELECT list and the code reading it have to
 * change together. One failed read fails the whole response.
 */
#include "standalone/src/console/usage/stats.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/src/log.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/usage/usage_range.hpp"
#include "standalone/src/console/usage/usage_read.hpp"

namespace orvane_standalone::console::stats {

namespace asio = boost::asio;
using common::OrderedJson;
using usage_read::for_each_row;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::stats";

using Read = sqlite::DbResult<OrderedJson>;

// Tail figures of one group of audit rows: requests, latency sum,
// first-token sum (positive values only), decode time and tokens over the
// decode-eligible rows, blend time and tokens over the blend-eligible rows.
// Every sum over nothing is 0.
#define ORVANE_DECODE_ROW                                                                               \
  "(status_code BETWEEN 200 AND 299 AND completion_tokens > 0 AND ttft_ms > 0 AND ttft_ms < latency_ms " \
  "AND latency_ms - ttft_ms >= completion_tokens * 2)"
#define ORVANE_BLEND_ROW "(status_code BETWEEN 200 AND 299 AND total_tokens > 0 AND latency_ms > 0)"
// The order of these seven columns is the order in which Tail::at reads them. A CASE without ELSE
// gives NULL for a row that doesn't qualify, which SUM skips; COALESCE then covers a group where
// no row qualifies.
#define ORVANE_TAIL_FIGURES                                                                   \
  "COUNT(*) AS n, COALESCE(SUM(latency_ms), 0) AS latency_sum, "                              \
  "COALESCE(SUM(CASE WHEN ttft_ms > 0 THEN ttft_ms END), 0) AS ttft_sum, "                    \
  "COALESCE(SUM(CASE WHEN " ORVANE_DECODE_ROW " THEN latency_ms - ttft_ms END), 0) AS decode_ms, " \
  "COALESCE(SUM(CASE WHEN " ORVANE_DECODE_ROW " THEN completion_tokens END), 0) AS decode_tokens, " \
  "COALESCE(SUM(CASE WHEN " ORVANE_BLEND_ROW " THEN latency_ms END), 0) AS blend_ms, "         \
  "COALESCE(SUM(CASE WHEN " ORVANE_BLEND_ROW " THEN total_tokens END), 0) AS blend_tokens"
// datetime() brings the stored text into the same form as the right-hand side, so the text
// comparison is also a comparison in time. On the raw column, a "T" between date and time would
// sort after the space that datetime() writes.
#define ORVANE_ROLLUP_IN_RANGE "WHERE datetime(bucket_hour) > datetime('now', ?1)"
#define ORVANE_TAIL_IN_RANGE "WHERE datetime(ts) > datetime('now', ?1)"

// The rollup rows in range, one by one: they are summed per group here. A
// GROUP BY would sort tens of thousands of wide rows for some 50 groups.
constexpr std::string_view kModelRollupSql =
    "SELECT model_key, requested_alias, served_model, requests, prompt_tokens, completion_tokens, cost_input_usd, "
    "cost_output_usd, priced_requests, unpriced_requests FROM rollup_hourly_model " ORVANE_ROLLUP_IN_RANGE;
// The two NULLs hold the places of the requested and served model, so priced_groups can read both
// rollups with the same column numbers.
constexpr std::string_view kKeyRollupSql =
    "SELECT client_key, NULL, NULL, requests, prompt_tokens, completion_tokens, cost_input_usd, cost_output_usd, "
    "priced_requests, unpriced_requests FROM rollup_hourly_key " ORVANE_ROLLUP_IN_RANGE;
constexpr std::string_view kServerRollupSql =
    "SELECT server_id, requests, total_tokens, prompt_tokens, completion_tokens, input_cost_usd, output_cost_usd, "
    "latency_sum_ms, ttft_sum_ms FROM rollup_hourly_by_server " ORVANE_ROLLUP_IN_RANGE;

// The tail groups, keyed exactly as the rollup groups they belong to.
constexpr std::string_view kModelTailSql =
    "SELECT COALESCE(model_id, '') AS k, " ORVANE_TAIL_FIGURES " FROM audit_logs " ORVANE_TAIL_IN_RANGE " GROUP BY k";
// Rows without a key id fall into the group "", which read_by_key shows as "(anonymous)".
constexpr std::string_view kKeyTailSql =
    "SELECT COALESCE(api_key_id, '') AS k, " ORVANE_TAIL_FIGURES " FROM audit_logs " ORVANE_TAIL_IN_RANGE
    " GROUP BY k";
constexpr std::string_view kServerTailSql =
    "SELECT server_id, " ORVANE_TAIL_FIGURES " FROM audit_logs " ORVANE_TAIL_IN_RANGE " GROUP BY server_id";

constexpr std::string_view kKeyNamesSql = "SELECT id, name FROM api_keys";

constexpr std::string_view kSummarySql =
    "SELECT COALESCE(SUM(requests), 0), COALESCE(SUM(total_tokens), 0), TOTAL(input_cost_usd), "
    "TOTAL(output_cost_usd) FROM rollup_hourly_overall " ORVANE_ROLLUP_IN_RANGE;

// The whole table, whatever the range.
constexpr std::string_view kStartedAtSql = "SELECT MIN(bucket_hour) FROM rollup_hourly_model";

#undef ORVANE_DECODE_ROW
#undef ORVANE_BLEND_ROW
#undef ORVANE_TAIL_FIGURES
#undef ORVANE_ROLLUP_IN_RANGE
#undef ORVANE_TAIL_IN_RANGE

struct Tail {
  std::int64_t n = 0, latency_sum = 0, ttft_sum = 0, decode_ms = 0, decode_tokens = 0, blend_ms = 0,
               blend_tokens = 0;
  // Reads seven consecutive columns starting at `first`, in the order of the fields above. The
  // initializer is positional, so swapping two fields of the same type would compile and silently
  // mix up the figures.
  static Tail at(const sqlite::Statement& q, int first) {
    return Tail{q.column_int64(first),     q.column_int64(first + 1), q.column_int64(first + 2),
                q.column_int64(first + 3), q.column_int64(first + 4), q.column_int64(first + 5),
                q.column_int64(first + 6)};
  }
};

// Rollup sums of one model, key or backend group.
struct Sums {
  std::optional<std::string> requested, served;  // by-model groups only
  // The backend read fills total, latency_sum and ttft_sum and leaves priced and unpriced at 0;
  // priced_groups does the reverse, and its token count is prompt plus completion.
  std::int64_t requests = 0, prompt = 0, completion = 0, total = 0, priced = 0, unpriced = 0, latency_sum = 0,
               ttft_sum = 0;
  double cost_in = 0.0, cost_out = 0.0;
};

// Looked up by the row's text without copying it.
struct KeyHash {
  using is_transparent = void;
  // A stored std::string converts to a view here, so it hashes like the view it is searched with.
  // Together with std::equal_to<> this lets find() work without building a string for each rollup
  // row.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Groups = std::unordered_map<std::string, Sums, KeyHash, std::equal_to<>>;

// The group of the row's key (column 0). A by-model group takes its
// requested and served model (columns 1 and 2) from its first row: the key is
// made of them, so every row of the group holds the same two.
Sums& group_of(Groups& groups, const sqlite::Statement& q, bool models = false) {
  const std::string_view key = q.column_text_view(0);
  auto it = groups.find(key);
  if (it == groups.end()) {
    // Only a new group copies the key out of the row. The returned reference stays valid when the
    // map grows, because unordered_map doesn't move its elements on a rehash.
    it = groups.emplace(std::string(key), Sums{}).first;
    if (models) {
      it->second.requested = q.column_text_opt(1);
      it->second.served = q.column_text_opt(2);
    }
  }
  return it->second;
}

// Model and key rollup rows: key, requested, served, requests, prompt,
// completion, two costs, priced, unpriced.
sqlite::DbResult<Groups> priced_groups(sqlite::Connection& conn, std::string_view sql, std::string_view cutoff) {
  Groups groups;
  auto r = for_each_row(conn, sql, [&](const sqlite::Statement& q) {
    // The key rollup passes through here with the flag set as well; its columns 1 and 2 are the
    // NULL literals of its SELECT.
    Sums& g = group_of(groups, q, true);
    g.requests += q.column_int64(3);
    g.prompt += q.column_int64(4);
    g.completion += q.column_int64(5);
    g.cost_in += q.column_double(6);
    g.cost_out += q.column_double(7);
    g.priced += q.column_int64(8);
    g.unpriced += q.column_int64(9);
  }, cutoff);
  // An error drops the sums gathered so far, so callers get complete groups or none.
  if (!r) return std::unexpected(r.error());
  return groups;
}

sqlite::DbResult<std::unordered_map<std::string, Tail>> tail_groups(sqlite::Connection& conn, std::string_view sql,
                                                                    std::string_view cutoff) {
  std::unordered_map<std::string, Tail> tails;
  // The SQL has already grouped these rows, so the figures are assigned and not added up. Column 0
  // is the key and the figures start at column 1.
  auto r = for_each_row(conn, sql, [&](const sqlite::Statement& q) { tails[q.column_text(0)] = Tail::at(q, 1); },
                        cutoff);
  if (!r) return std::unexpected(r.error());
  return tails;
}

// A group can have rollup rows but no audit rows left, and then gets the shared all-zero Tail.
// Otherwise the result refers into `tails`, which has to outlive its use.
const Tail& tail_of(const std::unordered_map<std::string, Tail>& tails, const std::string& key) {
  static const Tail kNone;
  auto it = tails.find(key);
  return it == tails.end() ? kNone : it->second;
}

// The factor 1000 turns milliseconds into seconds: 150 tokens in 3000 ms give 50.0. A time of 0
// gives 0.0 instead of a division by zero.
double speed(std::int64_t tokens, std::int64_t ms) {
  return ms > 0 ? static_cast<double>(tokens) * 1000.0 / static_cast<double>(ms) : 0.0;
}

// A model or key row from its rollup sums and its tail group.
OrderedJson priced_row(std::string name, const Sums& g, const Tail& t) {
  OrderedJson row;
  row["name"] = std::move(name);
  row["requests"] = g.requests;
  row["tokens"] = g.prompt + g.completion;
  row["prompt_tokens"] = g.prompt;
  row["completion_tokens"] = g.completion;
  row["input_cost_usd"] = g.cost_in;
  row["output_cost_usd"] = g.cost_out;
  // The divisor is the tail's own row count, not g.requests: the latency sum covers just the audit
  // rows, while the rollup may count more requests. Integer division drops the fraction, so 1000
  // ms over 3 rows gives 333.
  row["avg_latency_ms"] = t.n > 0 ? t.latency_sum / t.n : 0;
  row["avg_ttft_ms"] = t.n > 0 ? t.ttft_sum / t.n : 0;
  row["decode_tok_s"] = speed(t.decode_tokens, t.decode_ms);
  row["tokens_per_sec"] = speed(t.blend_tokens, t.blend_ms);
  row["decode_completion_tokens"] = t.decode_tokens;
  row["priced_requests"] = g.priced;
  row["unpriced_requests"] = g.unpriced;
  return row;
}

// Groups by tokens, largest first; equal tokens by group key.
template <typename Tokens>
std::vector<std::pair<const std::string*, const Sums*>> by_tokens(const Groups& groups, Tokens tokens) {
  // The entries point into `groups`, so the map has to stay alive and unchanged while the order is
  // in use. Sorting pointers avoids copying the sums and their strings.
  std::vector<std::pair<const std::string*, const Sums*>> order;
  order.reserve(groups.size());
  for (const auto& [k, g] : groups) order.emplace_back(&k, &g);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const auto ta = tokens(*a.second), tb = tokens(*b.second);
    // The hash map has no defined order, so without the key as tie-break, groups with equal tokens
    // could change places between responses. Keys are unique in the map, which makes the order
    // total.
    return ta != tb ? ta > tb : *a.first < *b.first;
  });
  return order;
}

std::int64_t prompt_plus_completion(const Sums& g) { return g.prompt + g.completion; }

// The by-model rows and the pricing coverage, both from one pass over the
// by-model rollup rows in range (the coverage is their total).
struct ModelRead {
  OrderedJson rows;
  OrderedJson pricing;
};

sqlite::DbResult<ModelRead> read_by_model(sqlite::Connection& conn, std::string_view cutoff) {
  auto groups = priced_groups(conn, kModelRollupSql, cutoff);
  if (!groups) return std::unexpected(groups.error());
  auto tails = tail_groups(conn, kModelTailSql, cutoff);
  if (!tails) return std::unexpected(tails.error());
  ModelRead out{OrderedJson::array(), OrderedJson::object()};
  // Gathered in the same loop that writes the rows, so the pricing figures match the sum of the
  // by-model rows exactly in their counts, even while the rollup is being written to.
  Sums total;
  for (const auto& [key, g] : by_tokens(*groups, prompt_plus_completion)) {
    // A group without a requested model uses "", the same text under which the tail query collects
    // rows whose model_id is NULL.
    const std::string requested = g->requested.value_or("");
    out.rows.push_back(priced_row(model_row_name(requested, g->served), *g, tail_of(*tails, requested)));
    total.requests += g->requests;
    total.prompt += g->prompt;
    total.completion += g->completion;
    total.cost_in += g->cost_in;
    total.cost_out += g->cost_out;
    total.priced += g->priced;
    total.unpriced += g->unpriced;
  }
  out.pricing["requests"] = total.requests;
  out.pricing["tokens"] = total.prompt + total.completion;
  out.pricing["input_cost_usd"] = total.cost_in;
  out.pricing["output_cost_usd"] = total.cost_out;
  out.pricing["priced_requests"] = total.priced;
  out.pricing["unpriced_requests"] = total.unpriced;
  return out;
}

Read read_by_key(sqlite::Connection& conn, std::string_view cutoff) {
  auto groups = priced_groups(conn, kKeyRollupSql, cutoff);
  if (!groups) return std::unexpected(groups.error());
  auto tails = tail_groups(conn, kKeyTailSql, cutoff);
  if (!tails) return std::unexpected(tails.error());
  std::unordered_map<std::string, std::string> names;
  // Loads the names of all keys once, instead of one query per group. This SQL has no parameter,
  // so no cutoff is passed.
  auto r = for_each_row(conn, kKeyNamesSql, [&](const sqlite::Statement& q) {
    names.emplace(q.column_text(0), q.column_text(1));
  });
  if (!r) return std::unexpected(r.error());
  auto rows = OrderedJson::array();
  for (const auto& [key, g] : by_tokens(*groups, prompt_plus_completion)) {
    auto name = names.find(*key);
    // A key missing from api_keys is told apart by its text: "" means the requests carried no key
    // id, anything else is an id that no longer has a row.
    std::string shown = name != names.end() ? name->second : key->empty() ? "(anonymous)" : "(deleted key)";
    rows.push_back(priced_row(std::move(shown), *g, tail_of(*tails, *key)));
  }
  return rows;
}

Read read_by_backend(sqlite::Connection& conn, std::string_view cutoff) {
  Groups groups;
  auto r = for_each_row(conn, kServerRollupSql, [&](const sqlite::Statement& q) {
    // Leaves `models` off, because column 1 of this SELECT is a request count and not a model
    // name.
    Sums& g = group_of(groups, q);
    g.requests += q.column_int64(1);
    g.total += q.column_int64(2);
    g.prompt += q.column_int64(3);
    g.completion += q.column_int64(4);
    g.cost_in += q.column_double(5);
    g.cost_out += q.column_double(6);
    g.latency_sum += q.column_int64(7);
    g.ttft_sum += q.column_int64(8);
  }, cutoff);
  if (!r) return std::unexpected(r.error());
  auto tails = tail_groups(conn, kServerTailSql, cutoff);
  if (!tails) return std::unexpected(tails.error());
  auto rows = OrderedJson::array();
  // Sorts by the rollup's own total_tokens, the figure shown as "tokens" below, not by prompt plus
  // completion.
  for (const auto& [key, g] : by_tokens(groups, [](const Sums& s) { return s.total; })) {
    const Tail& t = tail_of(*tails, *key);
    OrderedJson row;
    row["name"] = *key;
    row["requests"] = g->requests;
    row["tokens"] = g->total;
    row["prompt_tokens"] = g->prompt;
    row["completion_tokens"] = g->completion;
    row["input_cost_usd"] = g->cost_in;
    row["output_cost_usd"] = g->cost_out;
    // The server rollup keeps latency sums, so both averages here cover the requests in the rollup
    // and not just those in the audit tail. The check avoids dividing by zero.
    row["avg_latency_ms"] = g->requests > 0 ? g->latency_sum / g->requests : 0;
    row["avg_ttft_ms"] = g->requests > 0 ? g->ttft_sum / g->requests : 0;
    row["decode_tok_s"] = speed(t.decode_tokens, t.decode_ms);
    // Also from the rollup: total tokens over summed latency. The decode figures next to it come
    // from the tail, so the two speeds can cover different sets of requests.
    row["tokens_per_sec"] = speed(g->total, g->latency_sum);
    row["decode_completion_tokens"] = t.decode_tokens;
    rows.push_back(std::move(row));
  }
  return rows;
}

Read read_summary(sqlite::Connection& conn, std::string_view cutoff) {
  OrderedJson out;
  auto r = for_each_row(conn, kSummarySql, [&](const sqlite::Statement& q) {
    out["requests"] = q.column_int64(0);
    out["tokens"] = q.column_int64(1);
    out["input_cost_usd"] = q.column_double(2);
    out["output_cost_usd"] = q.column_double(3);
  }, cutoff);
  if (!r) return std::unexpected(r.error());
  return out;
}

// The earliest hour of the by-model rollup; null when it is empty.
Read read_started_at(sqlite::Connection& conn) {
  OrderedJson out = nullptr;
  auto r = for_each_row(conn, kStartedAtSql, [&](const sqlite::Statement& q) {
    // MIN over an empty table still returns one row, holding NULL. Skipping it keeps the JSON null
    // set above, which list() tests for.
    if (!q.is_null(0)) out = q.column_text(0);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

} // namespace

std::string model_row_name(const std::string& requested, const std::optional<std::string>& served) {
  // When the mark isn't found, find() returns npos and substr keeps the whole text. For
  // "m1[8k]__x" served by "m2", the first cut leaves "m1", the second changes nothing, and the
  // result is "m1 (m2)".
  std::string base = requested.substr(0, requested.find('['));
  base = base.substr(0, base.find("__"));
  // The comparison uses the uncut name, so requested "m1[8k]" served by "m1" is shown as "m1
  // (m1)".
  if (served && !served->empty() && *served != requested) return base + " (" + *served + ")";
  return base;
}

asio::awaitable<http::Response> list(state::AppState state, StatsQuery query) {
  const auto* range = usage_range::stats(query.range);
  // An unknown range, "1y" included, ends here before a connection is used.
  if (!range) co_return http::Response::empty(400);
  const std::string_view cutoff = range->cutoff;  // static text of the range table

  // The reads run at once, each on its own connection.
  using namespace asio::experimental::awaitable_operators;
  using sqlite::Connection;
  // Each lambda copies the view, which is enough because the text it points to is static.
  auto by_model = common::db_run(state.pool, [cutoff](Connection& c) { return read_by_model(c, cutoff); });
  auto by_key = common::db_run(state.pool, [cutoff](Connection& c) { return read_by_key(c, cutoff); });
  auto by_backend = common::db_run(state.pool, [cutoff](Connection& c) { return read_by_backend(c, cutoff); });
  auto summary = common::db_run(state.pool, [cutoff](Connection& c) { return read_summary(c, cutoff); });
  auto started = common::db_run(state.pool, [](Connection& c) { return read_started_at(c); });
  // The && operator appends each result to one flat tuple, so the order of joining here has to
  // match the names bound below. A read that fails returns its error as a value, which doesn't
  // cancel the others; an exception would.
  auto two = std::move(by_model) && std::move(by_key);
  auto three = std::move(two) && std::move(by_backend);
  auto four = std::move(three) && std::move(summary);
  auto five = std::move(four) && std::move(started);
  auto reads = co_await std::move(five);

  auto& [model_read, key_rows, backend_rows, summary_row, started_at] = reads;
  std::optional<sqlite::DbError> failure;
  // Tested apart from the loop because its result has another type. If several reads fail, the
  // first in this order is the one reported.
  if (!model_read) failure = model_read.error();
  for (const Read* r : {&key_rows, &backend_rows, &summary_row, &started_at}) {
    if (!failure && !*r) failure = r->error();
  }
  if (failure) {
    co_return common::fail(kTarget, "/api/stats query failed", *failure, {orvane_core::log::field("endpoint", "stats")});
  }
  OrderedJson out;
  out["by_model"] = std::move(model_read->rows);
  out["by_key"] = std::move(*key_rows);
  out["by_backend"] = std::move(*backend_rows);
  out["pricing"] = std::move(model_read->pricing);
  out["summary"] = std::move(*summary_row);
  // With an empty by-model rollup the member is left out, not written as null.
  if (!started_at->is_null()) out["pricing_rollup_started_at"] = std::move(*started_at);
  co_return common::ordered_json(out);
}

} // namespace orvane_standalone::console::stats
