#pragma once
// ORVANE_TEST_TIME_LIMIT_MS: when set to a positive number of milliseconds,
// it replaces every connection time limit of the gateway (server and
// upstream client alike), so a test can watch a limit pass without waiting
// a minute. For tests only; not a setting.
#include <chrono>
#include <optional>

namespace orvane_core {

std::optional<std::chrono::milliseconds> test_time_limit();

} // namespace orvane_core
