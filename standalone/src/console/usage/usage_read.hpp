#pragma once
// Row loops of the usage read-outs: a statement with bound parameters on a
// borrowed connection, one callback per row.
#include <string_view>
#include <utility>

#include "standalone/src/sqlite/db.hpp"

namespace orvane_standalone::console::usage_read {

// Runs `sql` with `args` and calls on_row(statement) for each row.
template <typename OnRow, typename... Args>
sqlite::DbResult<void> for_each_row(sqlite::Connection& conn, std::string_view sql, OnRow&& on_row,
                                    const Args&... args) {
  auto q = conn.query(sql, args...);
  if (!q) return std::unexpected(q.error());
  while (true) {
    auto step = q->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return {};
    on_row(*q);
  }
}

} // namespace orvane_standalone::console::usage_read
