#include "companion/app/src/application_mode.hpp"
#include "companion/app/src/command_line.hpp"

namespace orvane_companion {

namespace {

// Stands in until the desktop front end is part of the build.
class Unavailable final : public ApplicationMode {
 public:
  int run(const std::vector<std::string>&) override {
    logErr(process_streams(), "this build has no desktop interface; use --status, --version or --uninstall");
    return 1;
  }
};

} // namespace

std::unique_ptr<ApplicationMode> make_application_mode() { return std::make_unique<Unavailable>(); }

} // namespace orvane_companion
