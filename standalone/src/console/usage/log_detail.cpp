/*
 * Fetches one audit slot with its raw texts and adds the lifetime counter as `seq`. Both reads
 * happen in one task on one connection, and the coroutine then chooses the status: 400 for a slot
 * out of range, a failure answer for a database error, 404 for an empty slot, otherwise the row.
 */
#include "standalone/src/console/usage/log_detail.hpp"

#include <optional>
#include <string>

#include "core/src/log.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/usage/logs.hpp"
#include "standalone/src/console/usage/row_json.hpp"

namespace orvane_standalone::console::log_detail {

namespace asio = boost::asio;
namespace log = orvane_core::log;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::log_detail";

constexpr std::string_view kSlotSql =
    "SELECT a.id, a.ts, a.model_id, a.server_id, a.api_key_id, k.name AS api_key_name, a.prompt_tokens, "
    "a.completion_tokens, a.total_tokens, a.latency_ms, a.ttft_ms, a.status_code, a.error_message, a.error_type, "
    "a.prompt_raw, a.response_raw "
    "FROM audit_logs a LEFT JOIN api_keys k ON k.id = a.api_key_id WHERE a.id = ?1";

struct Read {
  std::optional<common::OrderedJson> row;  // none: the slot is empty
  std::int64_t next_id = 1;
};

} // namespace

asio::awaitable<http::Response> get(state::AppState state, std::int64_t id) {
  if (id < 1 || id > 500) co_return http::Response::empty(400);

  auto op = common::db_run(state.pool, [id](sqlite::Connection& conn) -> sqlite::DbResult<Read> {
    Read out;
    {
      // The inner scope ends this statement before the counter is queried on the same connection.
      auto q = conn.query(kSlotSql, id);
      if (!q) return std::unexpected(q.error());
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      // Leaves `row` empty, which becomes the 404; the counter is not read in that case.
      if (!*step) return out;
      common::OrderedJson row;
      // The JSON keeps insertion order, so this placeholder reserves the first position for the
      // value set after the read.
      row["seq"] = 0;
      row_json::RowWriter w(*q, row);
      logs::write_event_columns(w);
      // Columns 14 and 15 follow the shared ones, so the SELECT list and these indexes must change
      // together.
      w.optional_text("prompt_raw", 14);
      w.optional_text("response_raw", 15);
      // A value of the wrong type fails the read (an error of our own, code 0).
      if (w.error()) return std::unexpected(sqlite::DbError{0, *w.error()});
      out.row = std::move(row);
    }
    // A counter that cannot be read counts as 1 (so `seq` 0), unlogged.
    if (auto next_id = logs::read_next_id(conn)) out.next_id = *next_id;
    return out;
  });
  auto read = co_await std::move(op);
  if (!read) co_return common::fail(kTarget, "/api/logs/:id query failed", read.error(), {log::field("slot", id)});
  if (!read->row) co_return http::Response::empty(404);
  auto& row = *read->row;
  // `next_id` is one ahead of the count: 41 gives 40, and the fallback of 1 gives 0.
  row["seq"] = logs::saturating_sub(read->next_id, 1);
  co_return common::ordered_json(row);
}

} // namespace orvane_standalone::console::log_detail
