/*
 * Checks the hardware probe against invented machines. Machine writes the given /proc and /sys
 * files into a temporary folder and passes that folder as the root to system_facts, along with an
 * architecture name, so the expected values don't depend on the computer running the tests. The
 * helpers make cpuinfo text for x86 and ARM, and most cases supply just the files their facts
 * need. The last test is the exception and probes the real computer.
 */
#include "companion/app/src/hardware_probe.hpp"
#include "companion/platform/src/system_facts.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace orvane_companion {
namespace {

using Files = std::map<std::string, std::string>;

// A machine as a tree of /proc and /sys files.
class Machine {
 public:
  Machine(std::string machine, const Files& files) : machine_(std::move(machine)) {
    for (const auto& [path, text] : files) {
      // Joined as strings on purpose: the path operator / would drop the temporary folder when the
      // right side is absolute. The keys must therefore start with a slash.
      const std::filesystem::path full = dir_.path() + path;
      std::filesystem::create_directories(full.parent_path());
      std::ofstream(full, std::ios::binary) << text;
    }
    // Gives the default home a real folder, so that free disk space can be measured for it.
    std::filesystem::create_directories(dir_ / "home/user");
  }
  HardwareInfo probe(const std::string& home = "/home/user") const {
    return HardwareProbe::probe(*orvane_platform::system_facts(dir_.path(), machine_), home);
  }

 private:
  std::string machine_;
  orvane_test::TempDir dir_;
};

std::string x86_cpuinfo(const std::string& model, const std::string& flags, int processors, int threads_per_core) {
  std::string text;
  for (int i = 0; i < processors; ++i) {
    // Dividing by threads_per_core makes neighbouring processors share a core: 4 processors with 2
    // threads each get core ids 0, 0, 1, 1. The vendor line is the same whatever the model name.
    text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\nmodel name\t: " + model +
            "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i / threads_per_core) + "\nflags\t\t: " + flags +
            "\n\n";
  }
  return text;
}

std::string arm_cpuinfo(const std::string& features, int processors) {
  std::string text;
  for (int i = 0; i < processors; ++i) {
    // Has no model name line, so the chip name has to come from elsewhere.
    text += "processor\t: " + std::to_string(i) + "\nBogoMIPS\t: 108.00\nFeatures\t: " + features +
            "\nCPU implementer\t: 0x41\n\n";
  }
  return text;
}

// Free memory is expected to be MemFree plus Inactive, 1000 + 500 = 1500 kB. MemAvailable has a
// different value, so using it instead would be noticed.
const std::string meminfo = "MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    9000 kB\n"
                            "Active:          100 kB\nInactive:         500 kB\n";
const std::string calm = "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";

TEST(HardwareProbe, X86DesktopWithAvx2RunsTheBaselineBuild) {
  const Machine machine("x86_64", {{"/proc/cpuinfo", x86_cpuinfo("AMD Ryzen 7 5800X 8-Core Processor",
                                                                 "fpu sse4_2 avx avx2 fma", 4, 2)},
                                   {"/proc/meminfo", meminfo},
                                   {"/proc/pressure/memory", calm}});
  const auto info = machine.probe();
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_EQ(info.cpuTier, CPUTier::baseline);
  EXPECT_TRUE(info.supportsLocalInference);
  EXPECT_EQ(info.chipName, "AMD Ryzen 7 5800X 8-Core Processor");
  EXPECT_EQ(info.perfCoreCount, 2u);
  EXPECT_EQ(info.efficiencyCoreCount, 0u);
  EXPECT_EQ(info.totalRamBytes, 16384000ull * 1024);
  // 16384000 kB are 16777216000 bytes, or 15.625 GiB, and the fraction is dropped.
  EXPECT_EQ(info.totalRamGB, 15u);
  EXPECT_EQ(info.freeRamBytes, 1500ull * 1024);
  EXPECT_EQ(info.memoryPressure, MemoryPressureLevel::normal);
  // Comes from the real file system under the temporary folder, so no exact figure can be
  // expected.
  EXPECT_GT(info.freeDiskBytes, 0u);
  EXPECT_EQ(info.gpuCoreCount, 0u);
}

TEST(HardwareProbe, X86WithoutAvx2IsUnsupported) {
  // Lists avx but not avx2, so the older extension alone must not count as support.
  const Machine machine("x86_64", {{"/proc/cpuinfo", x86_cpuinfo("Intel(R) Core(TM)2 Duo", "fpu sse4_1 avx", 2, 1)}});
  const auto info = machine.probe();
  EXPECT_EQ(info.cpuTier, CPUTier::unsupported);
  EXPECT_FALSE(info.supportsLocalInference);
  // Cores are still counted on a processor that cannot run local inference.
  EXPECT_EQ(info.perfCoreCount, 2u);
}

TEST(HardwareProbe, HybridX86CountsPerformanceAndEfficiencyCores) {
  // This cpuinfo alone describes eight separate cores. The expected 2 and 4 can only come from the
  // cpu lists combined with the topology files below.
  Files files = {{"/proc/cpuinfo", x86_cpuinfo("12th Gen Intel(R) Core(TM) i5-1240P", "avx2", 8, 1)},
                 {"/sys/devices/cpu_core/cpus", "0-3\n"},
                 {"/sys/devices/cpu_atom/cpus", "4-7\n"}};
  // Two performance cores with two threads each, four single-thread efficiency cores.
  const int core_of[] = {0, 0, 1, 1, 8, 9, 10, 11};
  for (int cpu = 0; cpu < 8; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    files[base + "core_id"] = std::to_string(core_of[cpu]) + "\n";
    files[base + "physical_package_id"] = "0\n";
  }
  const auto info = Machine("x86_64", files).probe();
  EXPECT_EQ(info.perfCoreCount, 2u);
  EXPECT_EQ(info.efficiencyCoreCount, 4u);
}

struct ArmCase {
  const char* name;
  std::string features;
  CPUTier tier;
};

// The last case guards against substring matching: "sme2" contains "sme" but must not give that
// tier. With both sme and i8mm present, sme wins.
TEST(HardwareProbe, ArmTiersFromTheFeaturesLine) {
  const std::vector<ArmCase> cases = {
      {"sme and i8mm", "fp asimd i8mm bf16 sme sme2", CPUTier::sme},
      {"i8mm", "fp asimd asimddp i8mm bf16", CPUTier::mid},
      {"neither", "fp asimd evtstrm crc32", CPUTier::baseline},
      {"sme2 alone is not sme", "fp asimd sme2", CPUTier::baseline},
  };
  for (const auto& c : cases) {
    // The explicit length of 31 keeps the zero byte after the 30 characters, as device-tree
    // strings end with one. The expected chip name is without it.
    Files files = {{"/proc/cpuinfo", arm_cpuinfo(c.features, 8)},
                   {"/proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31)}};
    for (int cpu = 0; cpu < 8; ++cpu) {
      // The two processors with the higher capacity should count as performance cores and the
      // other six as efficiency cores.
      files["/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity"] = cpu < 2 ? "1024\n" : "446\n";
    }
    const auto info = Machine("aarch64", files).probe();
    // The kernel's name aarch64 is reported as arm64.
    EXPECT_EQ(info.arch, "arm64") << c.name;
    EXPECT_EQ(info.cpuTier, c.tier) << c.name;
    EXPECT_TRUE(info.supportsLocalInference) << c.name;
    EXPECT_EQ(info.perfCoreCount, 2u) << c.name;
    EXPECT_EQ(info.efficiencyCoreCount, 6u) << c.name;
    EXPECT_EQ(info.chipName, "Raspberry Pi 5 Model B Rev 1.0") << c.name;
  }
}

TEST(HardwareProbe, ArmWithoutCapacitiesCountsProcessors) {
  const auto info = Machine("aarch64", {{"/proc/cpuinfo", arm_cpuinfo("fp asimd", 4)}}).probe();
  // With no capacities to compare, all four processors count as performance cores.
  EXPECT_EQ(info.perfCoreCount, 4u);
  EXPECT_EQ(info.efficiencyCoreCount, 0u);
  // Without a device-tree model the chip name falls back to the architecture, in its reported
  // form.
  EXPECT_EQ(info.chipName, "arm64");
}

TEST(HardwareProbe, MissingFilesDegradeEachFact) {
  // No files and no home folder: the probe still returns, with zero or unknown for each fact it
  // could not read.
  const auto info = Machine("x86_64", {}).probe("/no/such/home");
  EXPECT_EQ(info.arch, "x86_64");
  EXPECT_EQ(info.totalRamBytes, 0u);
  EXPECT_EQ(info.totalRamGB, 0u);
  EXPECT_EQ(info.freeRamBytes, 0u);
  EXPECT_EQ(info.memoryPressure, MemoryPressureLevel::unknown);
  EXPECT_EQ(info.perfCoreCount, 0u);
  EXPECT_EQ(info.efficiencyCoreCount, 0u);
  EXPECT_EQ(info.freeDiskBytes, 0u);
  EXPECT_EQ(info.cpuTier, CPUTier::unsupported);
  EXPECT_FALSE(info.supportsLocalInference);
  EXPECT_EQ(info.chipName, "x86_64");
  // Here cpuinfo exists, but the architecture is neither x86 nor ARM, which is enough for
  // unsupported.
  const auto other = Machine("riscv64", {{"/proc/cpuinfo", "processor\t: 0\nisa\t: rv64imafdc\n"}}).probe();
  EXPECT_EQ(other.cpuTier, CPUTier::unsupported);
  EXPECT_FALSE(other.supportsLocalInference);
}

TEST(HardwareProbe, MemoryPressureFromPsi) {
  // The 9.99 case has a high avg60 that must not raise the level, and it lacks the full line,
  // which is no error. Unparsable and empty text both give unknown rather than normal.
  const std::vector<std::pair<std::string, MemoryPressureLevel>> cases = {
      {calm, MemoryPressureLevel::normal},
      {"some avg10=12.50 avg60=1.00 avg300=0.00 total=5\nfull avg10=3.00 avg60=0.00 avg300=0.00 total=1\n",
       MemoryPressureLevel::warning},
      {"some avg10=40.00 avg60=1.00 avg300=0.00 total=5\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=1\n",
       MemoryPressureLevel::critical},
      {"some avg10=9.99 avg60=50.00 avg300=0.00 total=5\n", MemoryPressureLevel::normal},
      {"garbage\n", MemoryPressureLevel::unknown},
      {"", MemoryPressureLevel::unknown},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(Machine("x86_64", {{"/proc/pressure/memory", text}}).probe().memoryPressure, level) << text;
  }
}

TEST(HardwareProbe, WholeGigabytesRoundDown) {
  // 8589934591 bytes are just under 8 GiB; the kernel counts in kB.
  EXPECT_EQ(Machine("x86_64", {{"/proc/meminfo", "MemTotal: 8388607 kB\n"}}).probe().totalRamGB, 7u);
  // 8388608 kB times 1024 is exactly 8 GiB; one kB less already rounds down to 7.
  EXPECT_EQ(Machine("x86_64", {{"/proc/meminfo", "MemTotal: 8388608 kB\n"}}).probe().totalRamGB, 8u);
}

TEST(HardwareProbe, ThisMachine) {
  // Reads the real computer, so only loose bounds can be checked.
  const auto info = HardwareProbe::probe();
  EXPECT_FALSE(info.arch.empty());
  EXPECT_GT(info.totalRamBytes, 0u);
  EXPECT_GT(info.perfCoreCount, 0u);
  EXPECT_EQ(cpu_tier_text(CPUTier::sme), "sme");
  EXPECT_EQ(memory_pressure_text(MemoryPressureLevel::critical), "critical");
}

} // namespace
} // namespace orvane_companion
