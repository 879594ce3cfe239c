#pragma once
// GET /api/stats: usage and cost for one time range, by model, by API key
// and by backend, with pricing coverage and a summary. Counts, tokens and
// costs come from the hourly rollups; latency and speed from the requests
// still in the audit tail.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/query.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::stats {

struct StatsQuery {
  std::string range;

  static StatsQuery read(http::QueryReader& r) { return StatsQuery{.range = r.string_or("range", "30d")}; }
};

// The display name of a by-model row: the requested model up to its first
// "[", then up to its first "__"; followed by " (<served>)" when a served
// model is known, not empty and differs from the whole requested model.
std::string model_row_name(const std::string& requested, const std::optional<std::string>& served);

boost::asio::awaitable<http::Response> list(state::AppState state, StatsQuery query);

} // namespace orvane_standalone::console::stats
