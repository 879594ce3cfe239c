#pragma once
// The companion's system log: a few lines that belong in the machine's own
// log rather than in Orvane's files (vault boot, start-up failures). On Linux
// they go to syslog(3) with the ident "orvane-companion"; tests install a
// capturing sink instead.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_platform {

enum class SystemLogLevel { info, notice, error, fault };

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(SystemLogLevel level, std::string_view message) = 0;
};

// syslog(3), ident "orvane-companion", facility LOG_USER.
std::shared_ptr<SystemLog> syslog_sink();

// Keeps every line written, for tests.
class CapturingSystemLog final : public SystemLog {
 public:
  struct Line {
    SystemLogLevel level;
    std::string message;
  };
  void write(SystemLogLevel level, std::string_view message) override;
  std::vector<Line> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// The process-wide sink (syslog by default); tests replace it.
SystemLog& system_log();
void set_system_log(std::shared_ptr<SystemLog> sink);

} // namespace orvane_platform
