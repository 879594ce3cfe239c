#include "companion/app/src/command_line.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/app/src/vault_files.hpp"
#include "companion/platform/src/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane_companion {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

int uninstall(const ConsoleStreams& streams) {
  logErr(streams, "uninstalling");
  if (const auto wiped = vault_files::wipe(); wiped) {
    logErr(streams, "vault wiped (~/.local/share/orvane/vault.{seal,enc})");
  } else {
    logErr(streams, "vault wipe: " + wiped.error());
  }
  // An older installation's launch-agent file; its absence is fine.
  ::unlink(Paths::launchAgentPlist().c_str());
  logErr(streams, "uninstall complete (db at " + gateway_database_path() + " preserved)");
  return 0;
}

int status(const ConsoleStreams& streams) {
  const auto seal = vault_files::seal_file();
  const auto enc = vault_files::enc_file();
  std::string text;
  text += "bundle id:        com.quelk.orvane\n";
  text += "zozire binary:    " + Paths::bundledZozireBinary() + "\n";
  text += "database:         " + gateway_database_path() + "\n";
  text += "log:              " + Paths::logsDir() + "/orvane.log\n";
  text += "vault.seal:       " + seal + "  exists=" + (exists(seal) ? "true" : "false") + "\n";
  text += "vault.enc:        " + enc + "  exists=" + (exists(enc) ? "true" : "false") + "\n";
  text += "zozire state:     not running (--status invokes via CLI; the companion process owns the supervisor)\n";
  streams.out(text);
  return 0;
}

int version(const ConsoleStreams& streams) {
  streams.out("orvane-companion " + orvane_platform::folders::app_version() + " (build " +
              orvane_platform::folders::app_build() + ")\n");
  return 0;
}

} // namespace

ConsoleStreams process_streams() {
  return {[](std::string_view text) { write_all(STDOUT_FILENO, text); },
          [](std::string_view text) { write_all(STDERR_FILENO, text); }};
}

void logErr(const ConsoleStreams& streams, std::string_view message) {
  std::string line = "[orvane-companion] ";
  line += message;
  line += '\n';
  streams.err(line);
}

std::optional<int> run_command_line_mode(const std::vector<std::string>& args, const ConsoleStreams& streams) {
  if (has(args, "--uninstall")) return uninstall(streams);
  if (has(args, "--status")) return status(streams);
  if (has(args, "--version")) return version(streams);
  return std::nullopt;
}

} // namespace orvane_companion
