/*
 * Reads machine facts by joining a root and the path asked for. The root is normalised once, when
 * the object is made, and nothing changes afterwards, so each call asks the system afresh.
 * Failures come back as empty or missing values.
 */
#include "companion/platform/src/system_facts.hpp"

#include "core/src/files.hpp"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

namespace orvane_platform {

namespace {

class RootedFacts final : public SystemFacts {
 public:
  RootedFacts(std::string root, std::optional<std::string> machine)
      : root_(std::move(root)), machine_(std::move(machine)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // A root of / becomes empty, so /proc/stat is not read as //proc/stat; a root of /tmp/t/ has
    // already become /tmp/t.
    if (root_ == "/") root_.clear();
  }

  std::string machine() const override {
    if (machine_) return *machine_;
    utsname name{};
    if (::uname(&name) != 0) return "";
    return name.machine;
  }

  std::optional<std::string> read_text(const std::string& path) const override {
    return orvane_core::files::read_file(root_ + path);
  }

  std::vector<std::string> list_dir(const std::string& path) const override {
    std::vector<std::string> names;
    DIR* dir = ::opendir((root_ + path).c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  std::optional<std::uint64_t> free_disk_bytes(const std::string& path) const override {
    struct statvfs info{};
    if (::statvfs((root_ + path).c_str(), &info) != 0) return std::nullopt;
    // Blocks are counted in units of f_frsize, not f_bsize; both factors are widened first so that
    // a 32-bit product cannot overflow.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  }

 private:
  std::string root_;
  std::optional<std::string> machine_;
};

} // namespace

std::shared_ptr<SystemFacts> system_facts(std::string root, std::optional<std::string> machine) {
  return std::make_shared<RootedFacts>(std::move(root), std::move(machine));
}

} // namespace orvane_platform
