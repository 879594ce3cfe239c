/*
 * Reads power state from sysfs attribute files and the memory size from sysconf. Each attribute is
 * reduced to its trimmed first line, and numeric ones must parse completely. An attribute that
 * cannot be read does not fail the call; the facts are filled in from what remains.
 */
#include "standalone/src/host/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

namespace orvane_standalone::host {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs attribute, without surrounding blanks.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  // An empty file gives an empty string; nullopt is kept for a file that cannot be opened.
  if (!std::getline(in, line)) return std::string{};
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string{};
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // Text left over after the digits rejects the value: "85" gives 85, "85%" gives nullopt.
  if (ec != std::errc{} || p != text->data() + text->size()) return std::nullopt;
  return v;
}

} // namespace

PowerFacts read_power_facts(const std::string& sys_root) {
  PowerFacts facts;
  const fs::path root(sys_root);

  if (auto profile = attribute(root / "firmware/acpi/platform_profile")) {
    facts.low_power_mode = *profile == "low-power";
  }

  std::vector<fs::path> supplies;
  std::error_code ec;
  for (fs::directory_iterator it(root / "class/power_supply", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    supplies.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes BAT0 come before BAT1 on each call.
  std::sort(supplies.begin(), supplies.end());

  bool any_mains = false;
  bool mains_online = false;
  bool battery_discharging = false;
  for (const auto& supply : supplies) {
    const auto type = attribute(supply / "type");
    if (!type) continue;
    if (*type == "Mains") {
      any_mains = true;
      if (number(attribute(supply / "online")) == std::uint64_t{1}) mains_online = true;
    } else if (*type == "Battery") {
      if (attribute(supply / "status") == std::string("Discharging")) battery_discharging = true;
      if (!facts.battery_percent) {
        // The limit keeps the cast from wrapping. A rejected value leaves the field unset, so a
        // later battery may fill it.
        if (auto cap = number(attribute(supply / "capacity")); cap && *cap <= 255) {
          facts.battery_percent = static_cast<std::uint8_t>(*cap);
        }
      }
    }
  }
  if (any_mains) facts.external_connected = mains_online;
  // An online mains supply takes precedence over a discharging battery.
  if (mains_online) {
    facts.power_source = "AC Power";
  } else if (battery_discharging) {
    facts.power_source = "Battery Power";
  }
  return facts;
}

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it has no value, which becomes 0 here.
  if (pages <= 0 || page_size <= 0) return 0;
  // Both factors are widened before multiplying, so the product does not overflow a 32-bit long.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

} // namespace orvane_standalone::host
