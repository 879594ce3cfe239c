#pragma once
// Brings the gateway daemon up from nothing: kills leftover gateways, opens
// or creates the vault, chooses the listen host and port and records them,
// starts orvane-standalone under a supervisor with its secrets on standard
// input and waits up to 15 s for its health route. Blocks; never call it on
// the main loop, which must stay free to deliver the supervisor's reports.
#include "companion/lifecycle/src/environment.hpp"
#include "companion/supervisor/src/supervisor.hpp"
#include "companion/vault/src/vault_boot.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_lifecycle {

struct BootstrapResult {
  std::uint16_t port = 0;
  std::string consoleURL;  // "http://" + bind + "/"
  bool firstRun = false;
  std::optional<std::vector<std::string>> recoveryMnemonic;  // 24 words when this run created the vault
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor;
};

class BootstrapError : public std::exception {
 public:
  enum class Kind { vault, spawn, zozireNotHealthy };

  static BootstrapError vault(const orvane_vault::VaultBootError& error);
  static BootstrapError spawn(const orvane_supervisor::VuzuvaDavevozoroError& error);
  static BootstrapError zozireNotHealthy(std::uint16_t port, double timeoutSecs);

  Kind kind() const { return kind_; }
  // "Bootstrap vault step: ...", "Bootstrap daemon-spawn step: ...",
  // "Bootstrap: daemon on port 8181 did not return /health=200 within 15.0s"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  std::uint16_t port() const { return port_; }
  double timeoutSecs() const { return timeout_secs_; }

 private:
  BootstrapError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
  std::uint16_t port_ = 0;
  double timeout_secs_ = 0;
};

struct Bootstrap {
  // With the process-wide environment. Throws BootstrapError; other errors of
  // the vault step and of the spawn pass through unchanged.
  static BootstrapResult run();
  static BootstrapResult run(const LifecycleEnvironment& environment);
};

// Seconds as Bootstrap's texts print them: shortest form, with at least one
// decimal place ("15.0", "2.5").
std::string seconds_text(double seconds);

} // namespace orvane_lifecycle
