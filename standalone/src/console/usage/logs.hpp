#pragma once
// GET /api/logs: the audit tail, newest first, one page at a time, each row
// numbered with `seq` counted down from the lifetime counter of stored
// requests.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/console/usage/row_json.hpp"
#include "standalone/src/http/query.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/sqlite/db.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::logs {

struct LogsQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  static LogsQuery read(http::QueryReader& r) {
    return LogsQuery{.limit = r.optional_integer("limit"), .offset = r.optional_integer("offset")};
  }
};

struct Paging {
  std::int64_t limit = 100;  // 1 to 500
  std::int64_t offset = 0;   // 0 or more
};
Paging effective_paging(const LogsQuery& query);

// a - b, held at the 64-bit limits instead of wrapping.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// The `meta` row `next_id` as an integer; an error when the row is missing.
sqlite::DbResult<std::int64_t> read_next_id(sqlite::Connection& conn);

// The event's first fourteen members (columns 0 to 13, id to error_type),
// which the page and the detail both select first and in this order.
void write_event_columns(row_json::RowWriter& w);

boost::asio::awaitable<http::Response> list(state::AppState state, LogsQuery query);

} // namespace orvane_standalone::console::logs
