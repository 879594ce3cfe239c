#include "companion/app/src/hardware_probe.hpp"

#include "companion/platform/src/folders.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace orvane_companion {

namespace {

using orvane_platform::SystemFacts;

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::uint64_t> to_u64(std::string_view text) {
  const std::string clean = trim(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ec != std::errc() || end != clean.data() + clean.size() || clean.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// /proc/cpuinfo as blocks of "key : value", one block per processor.
using CpuBlock = std::map<std::string, std::string>;
std::vector<CpuBlock> cpu_blocks(const std::optional<std::string>& cpuinfo) {
  std::vector<CpuBlock> blocks;
  if (!cpuinfo) return blocks;
  CpuBlock current;
  for (const auto& line : lines_of(*cpuinfo)) {
    const auto colon = line.find(':');
    if (trim(line).empty()) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (colon == std::string::npos) continue;
    const std::string key = trim(std::string_view(line).substr(0, colon));
    if (!current.contains(key)) current[key] = trim(std::string_view(line).substr(colon + 1));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

// The first value of `key` in any block.
std::optional<std::string> first_value(const std::vector<CpuBlock>& blocks, const std::string& key) {
  for (const auto& block : blocks) {
    if (const auto it = block.find(key); it != block.end()) return it->second;
  }
  return std::nullopt;
}

bool has_word(const std::optional<std::string>& text, std::string_view word) {
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string token; in >> token;) {
    if (token == word) return true;
  }
  return false;
}

// "MemTotal:  16384 kB" → bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::optional<std::string>& meminfo, std::string_view key) {
  if (!meminfo) return std::nullopt;
  for (const auto& line : lines_of(*meminfo)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream in(line.substr(key.size() + 1));
    std::string number, unit;
    in >> number >> unit;
    const auto value = to_u64(number);
    if (!value) return std::nullopt;
    return unit == "kB" ? *value * 1024 : *value;
  }
  return std::nullopt;
}

MemoryPressureLevel pressure(const std::optional<std::string>& text) {
  if (!text) return MemoryPressureLevel::unknown;
  std::optional<double> some, full;
  for (const auto& line : lines_of(*text)) {
    std::istringstream in(line);
    std::string kind, field;
    in >> kind >> field;
    if (!field.starts_with("avg10=")) continue;
    try {
      std::size_t used = 0;
      const std::string number = field.substr(6);
      const double value = std::stod(number, &used);
      if (used != number.size()) continue;
      if (kind == "some") some = value;
      if (kind == "full") full = value;
    } catch (const std::exception&) {
    }
  }
  if (!some && !full) return MemoryPressureLevel::unknown;
  if (full && *full >= 10) return MemoryPressureLevel::critical;
  if (some && *some >= 10) return MemoryPressureLevel::warning;
  return MemoryPressureLevel::normal;
}

// "0-3,8,10-11" → {0,1,2,3,8,10,11}
std::vector<int> cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::istringstream in(trim(text));
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const auto low = to_u64(part.substr(0, dash));
    const auto high = dash == std::string::npos ? low : to_u64(part.substr(dash + 1));
    if (!low || !high || *high < *low || *high - *low > 4096) continue;
    for (auto cpu = *low; cpu <= *high; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

// Physical cores among `cpus`: threads sharing a package and core id count once.
std::uint32_t physical_cores(const SystemFacts& facts, const std::vector<int>& cpus) {
  std::set<std::pair<std::string, std::string>> cores;
  for (const int cpu : cpus) {
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const auto core = facts.read_text(topology + "core_id");
    const auto package = facts.read_text(topology + "physical_package_id");
    if (core && package) {
      cores.emplace(trim(*package), trim(*core));
    } else {
      cores.emplace("cpu", std::to_string(cpu));
    }
  }
  return static_cast<std::uint32_t>(cores.size());
}

// Physical cores from /proc/cpuinfo; each processor counts when the file
// does not name cores.
std::uint32_t physical_cores(const std::vector<CpuBlock>& blocks) {
  std::set<std::pair<std::string, std::string>> cores;
  std::uint32_t processors = 0;
  for (const auto& block : blocks) {
    if (!block.contains("processor")) continue;
    ++processors;
    const auto core = block.find("core id");
    const auto package = block.find("physical id");
    if (core != block.end() && package != block.end()) cores.emplace(package->second, core->second);
  }
  return cores.empty() ? processors : static_cast<std::uint32_t>(cores.size());
}

std::vector<int> online_cpus(const SystemFacts& facts) {
  std::vector<int> cpus;
  for (const auto& name : facts.list_dir("/sys/devices/system/cpu")) {
    if (!name.starts_with("cpu")) continue;
    if (const auto id = to_u64(name.substr(3))) cpus.push_back(static_cast<int>(*id));
  }
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

std::pair<std::uint32_t, std::uint32_t> core_counts(const SystemFacts& facts, const std::string& arch,
                                                    const std::vector<CpuBlock>& blocks) {
  if (arch == "arm64") {
    // Big and little cores report different capacities; the highest counts
    // as performance.
    std::vector<std::uint64_t> capacities;
    for (const int cpu : online_cpus(facts)) {
      const auto text = facts.read_text("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity");
      if (const auto value = text ? to_u64(*text) : std::nullopt) capacities.push_back(*value);
    }
    if (!capacities.empty()) {
      const auto highest = *std::max_element(capacities.begin(), capacities.end());
      const auto perf = static_cast<std::uint32_t>(std::count(capacities.begin(), capacities.end(), highest));
      return {perf, static_cast<std::uint32_t>(capacities.size()) - perf};
    }
  } else if (const auto core = facts.read_text("/sys/devices/cpu_core/cpus")) {
    // A hybrid x86 processor lists its performance and efficiency cores.
    const auto perf = physical_cores(facts, cpu_list(*core));
    const auto atom = facts.read_text("/sys/devices/cpu_atom/cpus");
    const auto efficiency = atom ? physical_cores(facts, cpu_list(*atom)) : 0;
    if (perf > 0) return {perf, efficiency};
  }
  return {physical_cores(blocks), 0};
}

} // namespace

std::string cpu_tier_text(CPUTier tier) {
  switch (tier) {
    case CPUTier::baseline: return "baseline";
    case CPUTier::mid: return "mid";
    case CPUTier::sme: return "sme";
    case CPUTier::unsupported: return "unsupported";
  }
  return "unsupported";
}

std::string memory_pressure_text(MemoryPressureLevel level) {
  switch (level) {
    case MemoryPressureLevel::normal: return "normal";
    case MemoryPressureLevel::warning: return "warning";
    case MemoryPressureLevel::critical: return "critical";
    case MemoryPressureLevel::unknown: return "unknown";
  }
  return "unknown";
}

HardwareInfo HardwareProbe::probe() {
  return probe(*orvane_platform::system_facts(), orvane_platform::folders::home_dir());
}

HardwareInfo HardwareProbe::probe(const SystemFacts& facts, const std::string& home) {
  HardwareInfo info;
  const std::string machine = facts.machine();
  info.arch = machine == "aarch64" ? "arm64" : machine;

  const auto meminfo = facts.read_text("/proc/meminfo");
  info.totalRamBytes = meminfo_bytes(meminfo, "MemTotal").value_or(0);
  info.totalRamGB = static_cast<std::uint32_t>(info.totalRamBytes / 1073741824ULL);
  const auto free = meminfo_bytes(meminfo, "MemFree");
  const auto inactive = meminfo_bytes(meminfo, "Inactive");
  info.freeRamBytes = free && inactive ? *free + *inactive : 0;
  info.memoryPressure = pressure(facts.read_text("/proc/pressure/memory"));

  const auto blocks = cpu_blocks(facts.read_text("/proc/cpuinfo"));
  const auto [perf, efficiency] = core_counts(facts, info.arch, blocks);
  info.perfCoreCount = perf;
  info.efficiencyCoreCount = efficiency;
  info.freeDiskBytes = facts.free_disk_bytes(home).value_or(0);

  if (info.arch == "arm64") {
    const auto features = first_value(blocks, "Features");
    info.cpuTier = has_word(features, "sme")    ? CPUTier::sme
                   : has_word(features, "i8mm") ? CPUTier::mid
                                                : CPUTier::baseline;
    info.supportsLocalInference = true;
  } else if (info.arch == "x86_64" && has_word(first_value(blocks, "flags"), "avx2")) {
    // llama.cpp's x86 builds need AVX2; such a machine runs the baseline build.
    info.cpuTier = CPUTier::baseline;
    info.supportsLocalInference = true;
  } else {
    info.cpuTier = CPUTier::unsupported;
    info.supportsLocalInference = false;
  }

  if (const auto model = first_value(blocks, "model name")) {
    info.chipName = *model;
  } else if (auto tree = facts.read_text("/proc/device-tree/model")) {
    while (!tree->empty() && (tree->back() == '\0' || tree->back() == '\n')) tree->pop_back();
    info.chipName = *tree;
  } else {
    info.chipName = info.arch;
  }
  info.gpuCoreCount = 0;
  return info;
}

} // namespace orvane_companion
