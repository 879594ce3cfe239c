/*
 * Both lookups scan one static table by exact name and return a pointer to its entry, or null when
 * no name matches.
 */
#include "standalone/src/console/usage/usage_range.hpp"

#include <array>

namespace orvane_standalone::console::usage_range {

namespace {

constexpr std::array<Range, 4> kRanges{{
    {"24h", "-24 hours", "%Y-%m-%dT%H:00:00Z"},
    {"7d", "-7 days", "%Y-%m-%d"},
    {"30d", "-30 days", "%Y-%m-%d"},
    {"1y", "-30 days", "%Y-%m"},
}};

const Range* find(std::string_view name, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (kRanges[i].name == name) return &kRanges[i];
  }
  return nullptr;
}

} // namespace

const Range* metrics(std::string_view name) { return find(name, kRanges.size()); }

// Searches the first three entries, so "1y" has to stay behind them in kRanges.
const Range* stats(std::string_view name) { return find(name, 3); }

} // namespace orvane_standalone::console::usage_range
