#pragma once
// What this machine can run: architecture, memory and its pressure, core
// counts, free disk, the processor's name and its CPU tier, read afresh at
// every call from /proc, /sys, uname and statvfs. Never fails: a fact that
// cannot be read degrades to 0, a fallback or `unknown`.
#include "companion/platform/src/system_facts.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane_companion {

enum class MemoryPressureLevel { normal, warning, critical, unknown };

enum class CPUTier { baseline, mid, sme, unsupported };

// "baseline", "mid", "sme", "unsupported"
std::string cpu_tier_text(CPUTier tier);
// "normal", "warning", "critical", "unknown"
std::string memory_pressure_text(MemoryPressureLevel level);

struct HardwareInfo {
  std::string arch;
  std::uint64_t totalRamBytes = 0;
  std::uint32_t totalRamGB = 0;
  std::uint64_t freeRamBytes = 0;
  MemoryPressureLevel memoryPressure = MemoryPressureLevel::unknown;
  std::uint32_t perfCoreCount = 0;
  std::uint32_t efficiencyCoreCount = 0;
  std::uint64_t freeDiskBytes = 0;
  bool supportsLocalInference = false;
  CPUTier cpuTier = CPUTier::unsupported;
  std::string chipName;
  std::uint32_t gpuCoreCount = 0;

  bool operator==(const HardwareInfo&) const = default;
};

struct HardwareProbe {
  // The running machine.
  static HardwareInfo probe();
  // The machine that `facts` describes; `home` is the folder whose file
  // system's free space is reported.
  static HardwareInfo probe(const orvane_platform::SystemFacts& facts, const std::string& home);
};

} // namespace orvane_companion
