/*
 * Finds TCP ports by binding short-lived sockets on 127.0.0.1. ModelPortAllocator builds on
 * PortDiscovery and keeps its choices in the preferences' modelPorts map, working under the
 * store's lock. Each test socket is closed before the number is returned, so a port was free at
 * that moment but nothing reserves it for the caller.
 */
#include "companion/app/src/port_discovery.hpp"

#include "companion/app/src/preferences.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace orvane_companion {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

} // namespace

std::string PortDiscoveryError::description() const {
  const std::string detail = "errno=" + std::to_string(error) + " (" + std::strerror(error) + ")";
  switch (kind) {
    case Kind::socketCreateFailed: return "socket() failed: " + detail;
    case Kind::bindFailed: return "bind(:" + std::to_string(port) + ") failed: " + detail;
    case Kind::getsocknameFailed: return "getsockname() failed: " + detail;
  }
  return detail;
}

bool PortDiscovery::isPortFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets the bind succeed while old connections of a stopped server linger in TIME_WAIT. On Linux
  // a port with a listening socket still fails the test.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

std::uint16_t PortDiscovery::find(const std::vector<std::uint16_t>& preferred) {
  for (const auto port : preferred) {
    if (isPortFree(port)) return port;
  }
  if (const auto kernel = findKernelAssigned()) return *kernel;
  // Not known to be free: the front port has just failed its test, and 8181 was not tested.
  return preferred.empty() ? 8181 : preferred.front();
}

std::expected<std::uint16_t, PortDiscoveryError> PortDiscovery::findKernelAssigned() {
  using Kind = PortDiscoveryError::Kind;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PortDiscoveryError{Kind::socketCreateFailed, 0, errno});
  // Port 0 makes the kernel pick an unused port; getsockname then writes the number into the same
  // address.
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(PortDiscoveryError{Kind::bindFailed, 0, err});
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(PortDiscoveryError{Kind::getsocknameFailed, 0, err});
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::uint16_t ModelPortAllocator::port(const std::string& modelId) {
  // Under the preferences lock, so two allocations in this process never
  // hand out the same port or lose each other's entry.
  std::uint16_t chosen = 0;
  try {
    PreferencesStore::update_if([&](Preferences& preferences) {
      const auto remembered = preferences.modelPorts.find(modelId);
      // A remembered port that is busy, even with this model's own server, is given up and its
      // entry overwritten below.
      if (remembered != preferences.modelPorts.end() && PortDiscovery::isPortFree(remembered->second)) {
        chosen = remembered->second;
        return false;
      }
      // Holds this model's old port too. With 8100 and 8101 remembered, the first port tested is
      // 8102.
      std::set<std::uint16_t> taken;
      for (const auto& [id, port] : preferences.modelPorts) taken.insert(port);
      for (std::uint32_t port = first_port; port <= last_port; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (!taken.contains(candidate) && PortDiscovery::isPortFree(candidate)) {
          chosen = candidate;
          break;
        }
      }
      if (chosen == 0) chosen = PortDiscovery::findKernelAssigned().value_or(first_port);
      preferences.modelPorts[modelId] = chosen;
      return true;
    });
  } catch (const std::exception&) {
    // The port serves this start; the next call chooses again.
  }
  // A failed save still leaves the port in chosen, which the lambda sets by reference; 0 remains
  // when something threw before a choice.
  return chosen == 0 ? first_port : chosen;
}

} // namespace orvane_companion
