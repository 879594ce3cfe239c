#pragma once
// What the gateway can learn about the machine it runs on, read from the
// kernel's own files: power profile and supplies from sysfs, memory from
// sysconf. Nothing here starts a process. The sysfs root is a parameter so
// tests can point it at a fixture tree.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane_standalone::host {

struct PowerFacts {
  // On when the platform profile is "low-power"; none when there is no profile.
  std::optional<bool> low_power_mode;
  // "AC Power" when a mains supply is online, "Battery Power" when none is
  // and a battery discharges; none otherwise.
  std::optional<std::string> power_source;
  // Whether a mains supply is online; none when the machine reports no
  // mains supply.
  std::optional<bool> external_connected;
  // The first battery's capacity, 0 to 255; none when unknown.
  std::optional<std::uint8_t> battery_percent;
};

PowerFacts read_power_facts(const std::string& sys_root = "/sys");

// Physical memory in bytes; 0 when unknown.
std::uint64_t physical_memory_bytes();

} // namespace orvane_standalone::host
