#pragma once
// The command line of orvane-standalone.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane_standalone::cli {

inline constexpr std::string_view kProgram = "orvane-standalone";
// The command line's own version (--version); the product version is separate.
inline constexpr std::string_view kParserVersion = "0.3.1";

enum class Command { Serve, Init, Genkey, Version };

struct Cli {
  bool secrets_from_stdin = false;
  Command command = Command::Serve;
};

// Either a parsed command line, or what to print and the exit status when the
// parser answers by itself (help, version, usage errors).
struct ParseResult {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// `args` excludes the program name.
ParseResult parse(std::span<const std::string_view> args);

} // namespace orvane_standalone::cli
