#pragma once
// GET /api/system-log: the newest lines of the log folder's files (the
// gateway's output as the companion keeps it, and one file per local model
// server), each classified and labelled with its source.
#include <string>
#include <string_view>
#include <vector>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::system_log {

struct SystemLogLine {
  std::string level;    // "error", "warn" or "info"
  std::string message;  // the line without surrounding white space
  std::string raw;      // the line as read, without its break
  std::string source;
};

struct SystemLogResponse {
  std::string path;
  std::vector<SystemLogLine> lines;
};

// At most this much of the end of each file is read; a read that starts
// inside the file drops the partial first line.
inline constexpr std::size_t kReadWindow = 1 << 20;

SystemLogLine parse_line(std::string_view line, std::string_view source);

// "orvane.log" first when it is a regular file, then every "inference-*.log"
// entry in byte order of its path.
std::vector<std::string> log_paths(const std::string& folder);

// The whole read-out over `folder`.
SystemLogResponse read(const std::string& folder);

std::string to_json(const SystemLogResponse& response);

// The route: reads the paths module's log folder on the blocking pool.
boost::asio::awaitable<http::Response> tail();

} // namespace orvane_standalone::console::system_log
