#pragma once
// The inference engine's named choices: the six memory windows, the three
// presets of server build and cache types, and the context limit of two
// active requests.
#include "companion/app/src/hardware_probe.hpp"
#include "companion/catalog/src/package_catalog.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace orvane_actions {

inline constexpr std::array<std::uint32_t, 6> kMemoryWindows{16000, 32000, 64000, 80000, 100000, 132000};

struct HumanPreset {
  std::string name;  // "Maximum savings", "Long memory", "Balanced"
  orvane_catalog::InferenceServerVariant variant;
  std::string cacheK;
  std::string cacheV;
  bool operator==(const HumanPreset&) const = default;
};

// The nearest memory window; ties go to the smaller one.
std::uint32_t closestHumanContext(std::uint32_t context);
HumanPreset humanInferencePreset(const std::string& server, const std::string& cacheK, const std::string& cacheV);
// The largest context two active requests may use with `effective_gb` of memory.
std::uint32_t two_request_limit(std::uint32_t effective_gb);
// Memory in GB that models may plan on (the catalog filter's rule).
std::uint32_t effective_memory_gb(const orvane_companion::HardwareInfo& hardware);

} // namespace orvane_actions
