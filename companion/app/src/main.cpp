// orvane-companion: the command-line modes, else the application.
#include "companion/app/src/application_mode.hpp"
#include "companion/app/src/command_line.hpp"
#include "companion/platform/src/http_client.hpp"
#include "companion/platform/src/signals.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask.
  orvane_platform::signals::block_termination_signals();
  orvane_platform::init_http_client();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto status = orvane_companion::run_command_line_mode(args, orvane_companion::process_streams())) {
    return *status;
  }
  return orvane_companion::make_application_mode()->run(args);
}
