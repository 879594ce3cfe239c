#pragma once
// The companion's application mode: what runs when no command-line mode was
// asked for. The desktop front end provides it; the build without one gets a
// stand-in that says so.
#include <memory>
#include <string>
#include <vector>

namespace orvane_companion {

class ApplicationMode {
 public:
  virtual ~ApplicationMode() = default;
  // Runs the application until it quits; returns the exit status.
  // `args` excludes the program's own path.
  virtual int run(const std::vector<std::string>& args) = 0;
};

std::unique_ptr<ApplicationMode> make_application_mode();

} // namespace orvane_companion
