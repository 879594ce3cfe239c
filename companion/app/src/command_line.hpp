#pragma once
// The companion's command-line modes, decided before anything else runs:
// --uninstall, --status and --version print and end the process with status
// 0, without opening the vault and without starting any child.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_companion {

struct ConsoleStreams {
  std::function<void(std::string_view)> out;  // standard output, whole lines
  std::function<void(std::string_view)> err;  // standard error, one write per line
};

// The process's own streams.
ConsoleStreams process_streams();

// "[orvane-companion] " + message + "\n" as one write to `streams.err`.
void logErr(const ConsoleStreams& streams, std::string_view message);

// The exit status of the mode the arguments (without the program's own
// path) ask for, or none when they ask for the application.
std::optional<int> run_command_line_mode(const std::vector<std::string>& args, const ConsoleStreams& streams);

} // namespace orvane_companion
