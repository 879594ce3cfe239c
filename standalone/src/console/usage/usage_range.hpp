#pragma once
// The time ranges of the usage read-outs. A range is looked up by its exact
// name; what reaches SQL is the fixed modifier and bucket format of the
// table entry, bound as parameters, never the request's text.
#include <string_view>

namespace orvane_standalone::console::usage_range {

struct Range {
  std::string_view name;           // "24h", "7d", "30d", "1y"
  std::string_view cutoff;         // SQLite modifier for datetime('now', ?)
  std::string_view bucket_format;  // strftime format of the metrics buckets
};

// The metrics routes' table: "24h" (hourly buckets), "7d" and "30d" (daily),
// "1y" (monthly buckets over the same 30 days the rollups keep). None for
// any other text, other letter case included.
const Range* metrics(std::string_view name);

// The statistics route's table: "24h", "7d", "30d".
const Range* stats(std::string_view name);

} // namespace orvane_standalone::console::usage_range
