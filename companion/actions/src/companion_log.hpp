#pragma once
// The companion's lines in orvane.log, beside the gateway's own output:
// "<UTC time> [companion] <message>".
#include <chrono>
#include <string>
#include <string_view>

namespace orvane_actions {

// "2026-12-15T21:10:01Z [companion] <message>\n"
std::string companion_log_line(std::chrono::system_clock::time_point at, std::string_view message);

// orvane.log in the log folder.
std::string companion_log_path();

// Appends one line with a single write on a descriptor opened with O_APPEND
// (the gateway appends to the same file through its own handle), creating
// the file when absent and never truncating it. The message is composed by
// the caller; values from outside must already be plain text. Failures drop
// the line.
void append_companion_log(std::string_view message,
                          std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

} // namespace orvane_actions
