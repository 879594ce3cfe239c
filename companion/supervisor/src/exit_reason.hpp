#pragma once
// Why a supervised child ended, as the supervisor reports it, and the
// errors its calls throw.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane_supervisor {

struct SupervisorExitReason {
  enum class Kind { crashed, spawnFailed, stopped, killed, healthTimeout, restartLimitExceeded };

  Kind kind = Kind::stopped;
  std::int32_t status = 0;             // crashed
  std::optional<std::int32_t> signal;  // crashed by a signal
  std::string message;                 // spawnFailed

  static SupervisorExitReason crashed(std::int32_t status, std::optional<std::int32_t> signal) {
    return {Kind::crashed, status, signal, {}};
  }
  static SupervisorExitReason spawnFailed(std::string message) {
    return {Kind::spawnFailed, 0, std::nullopt, std::move(message)};
  }
  static SupervisorExitReason stopped() { return {Kind::stopped, 0, std::nullopt, {}}; }
  static SupervisorExitReason killed() { return {Kind::killed, 0, std::nullopt, {}}; }
  static SupervisorExitReason healthTimeout() { return {Kind::healthTimeout, 0, std::nullopt, {}}; }
  static SupervisorExitReason restartLimitExceeded() { return {Kind::restartLimitExceeded, 0, std::nullopt, {}}; }

  bool operator==(const SupervisorExitReason&) const = default;

  // The case name with its values, as other components embed it in their
  // messages: "crashed(status: 1, signal: nil)",
  // "crashed(status: 9, signal: Optional(9))", "spawnFailed(\"...\")".
  std::string text() const;
};

class VuzuvaDavevozoroError : public std::runtime_error {
 public:
  enum class Kind { spawnFailed, secretsSerializationFailed, logFileOpenFailed, alreadyRunning, notRunning };

  static VuzuvaDavevozoroError spawnFailed(const std::string& underlying);
  static VuzuvaDavevozoroError secretsSerializationFailed(const std::string& underlying);
  static VuzuvaDavevozoroError logFileOpenFailed(const std::string& path, const std::string& underlying);
  static VuzuvaDavevozoroError alreadyRunning();
  static VuzuvaDavevozoroError notRunning();

  Kind kind() const { return kind_; }

 private:
  VuzuvaDavevozoroError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

} // namespace orvane_supervisor
