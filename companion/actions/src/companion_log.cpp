/*
 * Formats single log lines and appends them to the log file. append_companion_log() builds the
 * whole line in memory first, then opens, writes and closes the file within the call, so no
 * descriptor stays open between calls.
 */
#include "companion/actions/src/companion_log.hpp"

#include "companion/app/src/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <exception>

namespace orvane_actions {

std::string companion_log_line(std::chrono::system_clock::time_point at, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // A stamp with a four-digit year takes 20 characters and the terminator, so it fits.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = stamp;
  line += " [companion] ";
  line += message;
  line += '\n';
  return line;
}

std::string companion_log_path() { return orvane_companion::Paths::logsDir() + "/orvane.log"; }

void append_companion_log(std::string_view message, std::chrono::system_clock::time_point at) {
  try {
    orvane_companion::Paths::ensureDirectories();
  } catch (const std::exception&) {
    // The open below reports what matters.
  }
  const std::string line = companion_log_line(at, message);
  // Mode 0600 applies only when this call creates the file; an existing file keeps its mode.
  const int fd = ::open(companion_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write: the kernel appends it whole at the end, between the gateway's
  // own writes.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

} // namespace orvane_actions
