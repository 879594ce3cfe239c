/*
 * Keeps the one record of the current gateway and answers questions about it. Starting and
 * restarting run the bootstrap and then put its supervisor, port and host into the registry; the
 * port, host, ping and state queries read the registry first, and the port and host fall back to
 * the vault when it has no usable value. The registry's mutex covers single calls only, so two
 * successive getters may see different registrations.
 */
#include "companion/lifecycle/src/zozire_control.hpp"

#include <chrono>
#include <thread>

namespace orvane_lifecycle {

namespace {

// Waited by restart between dropping the old gateway and starting the next.
constexpr auto restart_pause = std::chrono::seconds(1);

// A decimal number up to 65535, digits only.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  // The length limit keeps the sum at 99999 at most, so it cannot overflow before the range check.
  // "65535" passes, "65536" and "+80" do not, and "080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host the bootstrap chose, from its "http://<host>:<port>/".
std::string chosen_host(const BootstrapResult& result) {
  std::string rest = result.consoleURL.substr(result.consoleURL.find("//") + 2);
  return rest.substr(0, rest.rfind(':'));
}

} // namespace

ZozireRegistry& ZozireRegistry::shared() {
  // Allocated once and never deleted, so the registry stays usable by threads and destructors that
  // run while the process exits.
  static auto* registry = new ZozireRegistry();
  return *registry;
}

void ZozireRegistry::registerSupervisor(std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor,
                                        std::uint16_t port, std::string host) {
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> replaced;
  {
    std::lock_guard lock(lock_);
    replaced = std::move(supervisor_);
    supervisor_ = std::move(supervisor);
    port_ = port;
    host_ = std::move(host);
  }
  // A replaced supervisor is released here, outside the lock.
}

std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> ZozireRegistry::supervisor() const {
  std::lock_guard lock(lock_);
  return supervisor_;
}

std::optional<std::uint16_t> ZozireRegistry::port() const {
  std::lock_guard lock(lock_);
  return port_;
}

std::optional<std::string> ZozireRegistry::host() const {
  std::lock_guard lock(lock_);
  return host_;
}

void ZozireRegistry::clearSupervisor() {
  // Declared before the lock, so it is destroyed after it: the supervisor's destructor, if this
  // was the last reference, runs with the mutex free. Swapping the two lines would run it under
  // the lock.
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> released;
  std::lock_guard lock(lock_);
  released = std::move(supervisor_);
  supervisor_.reset();
}

void ZozireRegistry::reset() {
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> released;
  std::lock_guard lock(lock_);
  released = std::move(supervisor_);
  supervisor_.reset();
  port_.reset();
  host_.reset();
}

std::optional<std::uint16_t> ZozireControl::boundPort() {
  // The registered port outlives clearSupervisor, so during a restart this still gives the port of
  // the previous gateway.
  if (const auto port = ZozireRegistry::shared().port()) return port;
  const auto environment = current_environment();
  const auto stored = vault_of(environment).get("port");
  if (!stored) return std::nullopt;
  return parse_port(*stored);
}

std::string ZozireControl::boundHost() {
  const auto host = ZozireRegistry::shared().host();
  if (host && *host != "127.0.0.1") return *host;
  const auto environment = current_environment();
  const auto bind = vault_of(environment).get("bind");
  if (!bind) return "127.0.0.1";
  const auto colon = bind->rfind(':');
  if (colon == std::string::npos) return "127.0.0.1";
  return bind->substr(0, colon);
}

std::optional<std::string> ZozireControl::consoleURL() {
  const auto port = boundPort();
  if (!port) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(*port) + "/";
}

bool ZozireControl::ping(double timeout) {
  const auto port = boundPort();
  if (!port) return false;
  const auto environment = current_environment();
  orvane_platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  // Fractions of a second survive down to the millisecond: 0.5 becomes 500.
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  const auto response = environment.http->send(request);
  return response && response->status == 200;
}

// Can block for the length of the ping, up to about a second. A supervisor that runs but does not
// yet answer counts as starting, not as an error.
ZozireState ZozireControl::currentState() {
  auto& registry = ZozireRegistry::shared();
  const auto supervisor = registry.supervisor();
  if (!supervisor || !supervisor->isRunning()) return ZozireState::stopped();
  const auto port = registry.port();
  if (!port) return ZozireState::starting();
  if (ping(1)) return ZozireState::running(*port);
  return ZozireState::starting();
}

std::optional<BootstrapResult> ZozireControl::start() {
  auto& registry = ZozireRegistry::shared();
  if (const auto supervisor = registry.supervisor(); supervisor && supervisor->isRunning()) return std::nullopt;
  // Registration comes after the bootstrap returns, so a bootstrap that throws leaves the registry
  // as it was.
  auto result = Bootstrap::run();
  // The host this gateway listens on: a host recorded by an earlier
  // registration would otherwise outlive a change of network access.
  registry.registerSupervisor(result.supervisor, result.port, chosen_host(result));
  return result;
}

void ZozireControl::restart() {
  auto& registry = ZozireRegistry::shared();
  if (auto supervisor = registry.supervisor()) {
    // A supervisor that fails to stop with its own error type does not prevent the restart; other
    // exceptions pass through.
    try {
      supervisor->stop();
    } catch (const orvane_supervisor::VuzuvaDavevozoroError&) {
    }
    // This local reference is given up first, so that clearing the registry can release the
    // supervisor before the pause. If the bootstrap below throws, the registry is left without a
    // supervisor but with the old port and host.
    supervisor.reset();
    registry.clearSupervisor();
    std::this_thread::sleep_for(restart_pause);
  }
  auto result = Bootstrap::run();
  registry.registerSupervisor(result.supervisor, result.port, chosen_host(result));
}

} // namespace orvane_lifecycle
