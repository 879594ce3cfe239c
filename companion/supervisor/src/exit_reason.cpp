/*
 * Builds the texts for why a child ended and for errors around starting and stopping it. An exit
 * reason keeps its fields and is formatted on demand by text(), while each error factory fixes its
 * kind and full message at once.
 */
#include "companion/supervisor/src/exit_reason.hpp"

namespace orvane_supervisor {

namespace {

// Puts a backslash before quotes and backslashes, so the end of the text stays clear: a"b becomes
// "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

} // namespace

std::string SupervisorExitReason::text() const {
  switch (kind) {
    case Kind::crashed:
      // Status 3 without a signal gives crashed(status: 3, signal: nil); status 0 with signal 9
      // gives crashed(status: 0, signal: Optional(9)).
      return "crashed(status: " + std::to_string(status) +
             ", signal: " + (signal ? "Optional(" + std::to_string(*signal) + ")" : std::string("nil")) + ")";
    case Kind::spawnFailed: return "spawnFailed(" + quoted(message) + ")";
    case Kind::stopped: return "stopped";
    case Kind::killed: return "killed";
    case Kind::healthTimeout: return "healthTimeout";
    case Kind::restartLimitExceeded: return "restartLimitExceeded";
  }
  return "stopped";
}

VuzuvaDavevozoroError VuzuvaDavevozoroError::spawnFailed(const std::string& underlying) {
  return {Kind::spawnFailed, "VuzuvaDavevozoro: failed to spawn child: " + underlying};
}

VuzuvaDavevozoroError VuzuvaDavevozoroError::secretsSerializationFailed(const std::string& underlying) {
  return {Kind::secretsSerializationFailed, "VuzuvaDavevozoro: failed to JSON-encode secrets: " + underlying};
}

VuzuvaDavevozoroError VuzuvaDavevozoroError::logFileOpenFailed(const std::string& path, const std::string& underlying) {
  return {Kind::logFileOpenFailed, "VuzuvaDavevozoro: cannot open log file " + path + ": " + underlying};
}

VuzuvaDavevozoroError VuzuvaDavevozoroError::alreadyRunning() {
  return {Kind::alreadyRunning, "VuzuvaDavevozoro: start() called while a child is already running"};
}

VuzuvaDavevozoroError VuzuvaDavevozoroError::notRunning() {
  return {Kind::notRunning, "VuzuvaDavevozoro: stop() called with no child running"};
}

} // namespace orvane_supervisor
