#pragma once
// GET /api/metrics, /api/metrics/errors and /api/metrics/latency: tokens and
// requests per time bucket from the hourly rollup, and error and latency
// figures over the requests still in the audit tail.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/query.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::metrics {

struct MetricsQuery {
  std::string range;

  static MetricsQuery read(http::QueryReader& r) { return MetricsQuery{.range = r.string_or("range", "24h")}; }
};

// The value at index (n - 1) × p of ascending `sorted`, the index rounded
// half away from zero and held at n - 1; 0.0 for an empty list.
double percentile(const std::vector<std::int64_t>& sorted, double p);

boost::asio::awaitable<http::Response> list(state::AppState state, MetricsQuery query);
boost::asio::awaitable<http::Response> errors(state::AppState state, MetricsQuery query);
boost::asio::awaitable<http::Response> latency(state::AppState state, MetricsQuery query);

} // namespace orvane_standalone::console::metrics
