/*
 * Serves one page of the audit tail and holds the column and counter helpers that the single-slot
 * view also uses. A request's paging is first brought into range, then the page rows are read,
 * then the counter, and only after that are the rows numbered. A failure in either read fails the
 * whole answer, so a page is never sent with guessed numbers.
 */
#include "standalone/src/console/usage/logs.hpp"

#include <algorithm>
#include <limits>

#include "core/src/log.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/usage/row_json.hpp"

namespace orvane_standalone::console::logs {

namespace asio = boost::asio;
namespace log = orvane_core::log;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::logs";

// `cost_usd` is null only when neither cost was stored; one stored cost
// counts the other as 0.0.
constexpr std::string_view kPageSql =
    "SELECT a.id, a.ts, a.model_id, a.server_id, a.api_key_id, k.name AS api_key_name, a.prompt_tokens, "
    "a.completion_tokens, a.total_tokens, a.latency_ms, a.ttft_ms, a.status_code, a.error_message, a.error_type, "
    "CASE WHEN a.cost_input_usd IS NULL AND a.cost_output_usd IS NULL THEN NULL "
    "ELSE COALESCE(a.cost_input_usd, 0.0) + COALESCE(a.cost_output_usd, 0.0) END AS cost_usd, "
    "a.price_status, a.served_model, a.price_pattern, a.price_source, a.input_rate_per_m, a.output_rate_per_m "
    "FROM audit_logs a LEFT JOIN api_keys k ON k.id = a.api_key_id "
    "ORDER BY a.ts DESC LIMIT ?1 OFFSET ?2";

// One page row; `seq` holds its place in front until the counter is known.
// A value of the wrong type fails the read (an error of our own, code 0).
sqlite::DbResult<common::OrderedJson> page_row(const sqlite::Statement& q) {
  common::OrderedJson row;
  row["seq"] = 0;
  row_json::RowWriter w(q, row);
  write_event_columns(w);
  // These indexes continue after the 14 shared columns and must match the order in the page's
  // SELECT.
  w.optional_real("cost_usd", 14);
  w.optional_text("price_status", 15);
  w.optional_text("served_model", 16);
  w.optional_text("price_pattern", 17);
  w.optional_text("price_source", 18);
  w.optional_real("input_rate_per_m", 19);
  w.optional_real("output_rate_per_m", 20);
  // One check after the last column covers the shared columns and the page's own.
  if (w.error()) return std::unexpected(sqlite::DbError{0, *w.error()});
  return row;
}

} // namespace

// Out-of-range values are moved to the nearest limit, not refused: a limit of 0 becomes 1, 9999
// becomes 500 and an offset of -5 becomes 0. Missing values keep the defaults.
Paging effective_paging(const LogsQuery& query) {
  Paging p;
  if (query.limit) p.limit = std::clamp<std::int64_t>(*query.limit, 1, 500);
  if (query.offset) p.offset = std::max<std::int64_t>(*query.offset, 0);
  return p;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Overflow with a positive `b` can only have gone below the minimum, and with a negative one
  // only above the maximum: minimum - 1 stays at the minimum, maximum - (-1) at the maximum.
  return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

sqlite::DbResult<std::int64_t> read_next_id(sqlite::Connection& conn) {
  auto q = conn.query("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'next_id'");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  // A missing row is made an error here so that callers can choose: the page fails, while the
  // single-slot view falls back to 1.
  if (!*row) return std::unexpected(sqlite::DbError{0, "no rows returned by a query that expected to return at least one row"});
  return q->column_int64(0);
}

asio::awaitable<http::Response> list(state::AppState state, LogsQuery query) {
  const Paging paging = effective_paging(query);

  // The page first, then the counter, each on its own lease.
  auto page_op = common::db_run(
      state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::vector<common::OrderedJson>> {
        // `paging` is captured by reference, which holds because the coroutine's frame keeps it
        // alive across the await.
        auto q = conn.query(kPageSql, paging.limit, paging.offset);
        if (!q) return std::unexpected(q.error());
        std::vector<common::OrderedJson> rows;
        while (true) {
          auto step = q->step();
          if (!step) return std::unexpected(step.error());
          if (!*step) break;
          auto row = page_row(*q);
          // One unreadable row fails the whole page; the rows gathered so far are dropped.
          if (!row) return std::unexpected(row.error());
          rows.push_back(std::move(*row));
        }
        return rows;
      });
  auto page = co_await std::move(page_op);
  if (!page) co_return common::fail(kTarget, "/api/logs query failed", page.error());

  auto counter_op = common::db_run(state.pool, [](sqlite::Connection& conn) { return read_next_id(conn); });
  auto next_id = co_await std::move(counter_op);
  if (!next_id) co_return common::fail(kTarget, "meta.next_id query failed", next_id.error());

  auto out = common::OrderedJson::array();
  // The newest row has the number next_id - 1, and each skipped row lowers it by one. With next_id
  // 251 and offset 100 the page starts at 150, and the next row gets 149.
  std::int64_t seq = saturating_sub(saturating_sub(*next_id, 1), paging.offset);
  for (auto& row : *page) {
    // Overwrites the placeholder, so `seq` stays the first member.
    row["seq"] = seq;
    out.push_back(std::move(row));
    seq = saturating_sub(seq, 1);
  }
  co_return common::ordered_json(out);
}

// Binds names to fixed positions, so a SELECT that uses it must keep these 14 columns first and in
// this order. The plain calls are for columns that must hold a value; the optional ones allow
// NULL.
void write_event_columns(row_json::RowWriter& w) {
  w.integer("id", 0);
  w.text("ts", 1);
  w.text("model_id", 2);
  w.text("server_id", 3);
  w.optional_text("api_key_id", 4);
  w.optional_text("api_key_name", 5);
  w.integer("prompt_tokens", 6);
  w.integer("completion_tokens", 7);
  w.integer("total_tokens", 8);
  w.integer("latency_ms", 9);
  w.optional_integer("ttft_ms", 10);
  w.integer("status_code", 11);
  w.optional_text("error_message", 12);
  w.optional_text("error_type", 13);
}

} // namespace orvane_standalone::console::logs
