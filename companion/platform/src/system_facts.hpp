#pragma once
// Where hardware facts come from: files under /proc and /sys, the machine
// field of uname and statvfs. Everything is read under a root folder, so
// tests run the probe on fixture trees.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_platform {

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // The machine field of uname ("x86_64", "aarch64").
  virtual std::string machine() const = 0;
  // A file's text, e.g. read_text("/proc/cpuinfo"); none when unreadable.
  virtual std::optional<std::string> read_text(const std::string& path) const = 0;
  // The names in a folder (without "." and ".."); empty when unreadable.
  virtual std::vector<std::string> list_dir(const std::string& path) const = 0;
  // Free bytes of the file system holding `path`, as an unprivileged user
  // may use them; none when the query fails.
  virtual std::optional<std::uint64_t> free_disk_bytes(const std::string& path) const = 0;
};

// The running system (`root` "/"), or a tree under `root` whose machine
// field is `machine` (taken from uname when not given).
std::shared_ptr<SystemFacts> system_facts(std::string root = "/", std::optional<std::string> machine = std::nullopt);

} // namespace orvane_platform
