/*
 * Turns an environment variable into an optional duration, read afresh on each call.
 */
#include "core/src/test_limits.hpp"

#include <charconv>
#include <string>

#include "core/src/text.hpp"

namespace orvane_core {

std::optional<std::chrono::milliseconds> test_time_limit() {
  const auto value = text::env("ORVANE_TEST_TIME_LIMIT_MS");
  if (!value) return std::nullopt;
  long ms = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
  // The end check refuses "500ms", which from_chars alone would accept as 500.
  if (ec != std::errc{} || end != value->data() + value->size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

} // namespace orvane_core
