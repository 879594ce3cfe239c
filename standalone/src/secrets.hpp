#pragma once
// The secrets line: one JSON line on standard input from the supervising
// process, copied into the environment before any thread starts.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.hpp"

namespace orvane_standalone::secrets {

// Longest line accepted; a supervisor sends well under a kilobyte.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// (environment variable, value) pairs in the order they are copied.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Reads one line (up to and including the first line feed, or to the end of
// input) from `fd`, never reading past that line feed.
std::expected<std::string, orvane_core::Error> read_line(int fd);

// Decides what the line copies. Messages never contain any part of the line.
std::expected<Assignments, orvane_core::Error> parse_line(std::string_view line);

// Reads, parses and applies the line, then logs the names copied.
std::expected<void, orvane_core::Error> read_and_apply(int fd);

} // namespace orvane_standalone::secrets
