#pragma once
#include <optional>
#include <string>

namespace orvane_actions {

// Lower-case hexadecimal SHA-256 of a file read 8 MiB at a time (one chunk
// in memory); none when it cannot be opened or read.
std::optional<std::string> sha256Hex(const std::string& path);

} // namespace orvane_actions
