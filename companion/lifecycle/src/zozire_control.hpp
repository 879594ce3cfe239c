#pragma once
// Where the running gateway is and whether it answers: the process-wide
// registry of the gateway's supervisor and port, and the control operations
// (port, host, console address, ping, state, start, restart) on top of the
// bootstrap.
#include "companion/lifecycle/src/bootstrap.hpp"
#include "companion/supervisor/src/supervisor.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane_lifecycle {

class ZozireRegistry {
 public:
  static ZozireRegistry& shared();

  // Sets the supervisor, port and host together. (The registry's
  // "register" operation; the word is reserved in C++.)
  void registerSupervisor(std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor, std::uint16_t port,
                          std::string host);

  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor() const;
  std::optional<std::uint16_t> port() const;
  std::optional<std::string> host() const;
  // Drops the supervisor (keeps port and host); restart uses it.
  void clearSupervisor();
  // Back to empty; for tests.
  void reset();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> host_;
};

struct ZozireState {
  enum class Kind { running, errored, stopped, starting };
  Kind kind = Kind::stopped;
  std::uint16_t port = 0;  // running
  std::string message;     // errored

  static ZozireState running(std::uint16_t port) { return {Kind::running, port, {}}; }
  static ZozireState errored(std::string message) { return {Kind::errored, 0, std::move(message)}; }
  static ZozireState stopped() { return {}; }
  static ZozireState starting() { return {Kind::starting, 0, {}}; }
  bool operator==(const ZozireState&) const = default;
};

// All synchronous; ping, currentState, start and restart block and belong on
// background threads.
struct ZozireControl {
  // The registry's port, else the vault item "port" as a decimal number.
  static std::optional<std::uint16_t> boundPort();
  // The registry's host unless it is "127.0.0.1", else the vault item "bind"
  // before its last colon, else "127.0.0.1".
  static std::string boundHost();
  // "http://127.0.0.1:<port>/" whatever the listen host.
  static std::optional<std::string> consoleURL();
  // GET /health on 127.0.0.1 answers 200 within `timeout` seconds.
  static bool ping(double timeout);
  // running, starting or stopped.
  static ZozireState currentState();
  // None when the registered gateway runs; else a bootstrap whose supervisor
  // is registered. Throws what the bootstrap throws.
  static std::optional<BootstrapResult> start();
  // Stops the registered gateway (1 s pause), bootstraps and registers anew.
  static void restart();
};

} // namespace orvane_lifecycle
