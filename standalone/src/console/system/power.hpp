#pragma once
// GET /api/power-state: whether the machine runs at full power, from the
// host layer's facts. Always 200; what cannot be read is null.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/host/host.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::console::power {

struct PowerState {
  std::string mode;  // "full_power", "throttled" or "unknown"
  std::optional<bool> low_power_mode;
  std::optional<std::string> power_source;
  std::optional<bool> external_connected;
  std::optional<std::uint8_t> battery_percent;
  std::string summary;
  std::string detail;
};

// The verdict, summary and detail for a set of facts.
PowerState verdict(const host::PowerFacts& facts);
std::string to_json(const PowerState& state);
boost::asio::awaitable<http::Response> get(std::string sys_root = "/sys");

} // namespace orvane_standalone::console::power
