#pragma once
// TCP ports for the processes the companion starts: the gateway's, and one
// per local model server in 8100..8180, remembered in the preferences so a
// model keeps its port from one start to the next. A port is free when a
// test socket can bind it on 127.0.0.1 at this moment.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvane_companion {

struct PortDiscoveryError {
  enum class Kind { socketCreateFailed, bindFailed, getsocknameFailed };
  Kind kind;
  std::uint16_t port = 0;  // bindFailed
  int error = 0;           // errno
  // e.g. "bind(:0) failed: errno=98 (Address already in use)"
  std::string description() const;
};

struct PortDiscovery {
  static bool isPortFree(std::uint16_t port);
  // The first port of the list that is free, else one the kernel assigns,
  // else the list's first port (8181 for an empty list).
  static std::uint16_t find(const std::vector<std::uint16_t>& preferred);
  static std::expected<std::uint16_t, PortDiscoveryError> findKernelAssigned();
};

struct ModelPortAllocator {
  static constexpr std::uint16_t first_port = 8100;
  static constexpr std::uint16_t last_port = 8180;
  // The model's remembered port when still free; else the first free port of
  // the range that no model remembers, else a kernel port, else 8100. A new
  // port is saved in the preferences (a failed save is ignored).
  static std::uint16_t port(const std::string& modelId);
};

} // namespace orvane_companion
