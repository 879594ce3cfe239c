/*
 * Routes log lines through one process-wide sink held in an atomic shared pointer. The sink is
 * syslog until set_system_log stores another, and system_log loads whichever is current at each
 * call. The capturing sink appends to a list under a mutex instead.
 */
#include "companion/platform/src/system_log.hpp"

#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>

namespace orvane_platform {

namespace {

int priority(SystemLogLevel level) {
  switch (level) {
    case SystemLogLevel::info: return LOG_INFO;
    case SystemLogLevel::notice: return LOG_NOTICE;
    case SystemLogLevel::error: return LOG_ERR;
    case SystemLogLevel::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

class Syslog final : public SystemLog {
 public:
  // openlog keeps the pointer it is given, so the ident must outlive all logging, as a literal
  // does.
  Syslog() { openlog("orvane-companion", LOG_PID, LOG_USER); }
  void write(SystemLogLevel level, std::string_view message) override {
    // A string_view need not end in a null byte, which %s requires.
    const std::string text(message);
    ::syslog(priority(level), "%s", text.c_str());
  }
};

std::atomic<std::shared_ptr<SystemLog>>& current() {
  static std::atomic<std::shared_ptr<SystemLog>> sink{syslog_sink()};
  return sink;
}

} // namespace

std::shared_ptr<SystemLog> syslog_sink() {
  static const auto sink = std::make_shared<Syslog>();
  return sink;
}

struct CapturingSystemLog::State {
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

std::shared_ptr<CapturingSystemLog::State> CapturingSystemLog::make_state() { return std::make_shared<State>(); }

void CapturingSystemLog::write(SystemLogLevel level, std::string_view message) {
  std::lock_guard lock(state_->mutex);
  state_->lines.push_back({level, std::string(message)});
}

std::vector<CapturingSystemLog::Line> CapturingSystemLog::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

// The returned reference stays valid while the sink is installed; a sink is
// replaced only by tests, between operations.
SystemLog& system_log() { return *current().load(); }

// A null sink puts syslog back, so system_log never dereferences null.
void set_system_log(std::shared_ptr<SystemLog> sink) { current().store(sink ? std::move(sink) : syslog_sink()); }

} // namespace orvane_platform
