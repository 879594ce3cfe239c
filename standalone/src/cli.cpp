/*
 * Turns the argument list into either a chosen command with its flag or a finished answer: text
 * for one output stream and an exit status. The parser walks the arguments once from left to
 * right, and the first one that asks for help or version, or that is wrong, decides the result, so
 * nothing after it is judged. Help and usage texts are built from the same subcommand table that
 * the parser searches. Nothing here prints or exits; that is left to the caller, who tells the two
 * outcomes apart by whether `cli` is set.
 */
#include "standalone/src/cli.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace orvane_standalone::cli {
namespace {

constexpr std::string_view kAbout =
    "Single-binary Orvane: SQLite-backed, console fused, frontend embedded.";
constexpr std::string_view kLongAbout =
    "Single-binary version of Orvane for laptop / Pi deploys. See standalone/README.md for the "
    "full operator guide.";

constexpr std::string_view kFlagHelp = "Read JSON-encoded secrets from stdin instead of from env vars";
// Each element is one paragraph of the long help, which puts a blank line between them.
constexpr std::string_view kFlagLongHelp[] = {
    "Read JSON-encoded secrets from stdin instead of from env vars.",
    "The companion app (VuzuvaDavevozoro, see packaging/macos/) passes one JSON line of the form "
    "`{\"master_key\":\"<hex>\",\"console_token\":\"<hex>\"}` to the daemon's stdin at spawn "
    "time, then closes stdin. This keeps secrets out of the LaunchAgent plist (where env vars "
    "live in plaintext) and out of the process's command line.",
    "When this flag is absent (the default), `ORVANE_MASTER_KEY` and `ORVANE_CONSOLE_TOKEN` are "
    "still read from the environment as before — preserves the existing smoke-test deploy story "
    "and any systemd / launchd installs that don't yet use a supervisor.",
};

struct Subcommand {
  std::string_view name;
  std::string_view help;
  std::optional<Command> command;  // none for "help"
};

// Table order is the order in which help lists the commands. An entry without a command is taken
// by the parser as a request for help, so a new subcommand needs a Command value here.
constexpr Subcommand kSubcommands[] = {
    {"serve", "Start the HTTP server (default subcommand if none given)", Command::Serve},
    {"init",
     "Open / create the SQLite database, run migrations, and exit. Idempotent — safe to re-run",
     Command::Init},
    {"genkey", "Print 32 random bytes as a hex string. Use for ORVANE_MASTER_KEY", Command::Genkey},
    {"version", "Print the version and build identifier", Command::Version},
    {"help", "Print this message or the help of the given subcommand(s)", std::nullopt},
};

// Exact, case-sensitive match. The result points into the static table and stays valid; null means
// the name is unknown.
const Subcommand* find_subcommand(std::string_view name) {
  for (const auto& s : kSubcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

struct Option {
  std::string_view names;  // as shown, e.g. "-h, --help"
  std::string_view short_help;
  std::vector<std::string_view> long_help;
};

std::string usage_line(const Subcommand* sub) {
  if (sub) return fmt::format("Usage: {} {} [OPTIONS]", kProgram, sub->name);
  return fmt::format("Usage: {} [OPTIONS] [COMMAND]", kProgram);
}

// Describes the options but does not parse them, so a change here needs the matching change in
// parse(). The version option is left out for a subcommand because parse() refuses it there too.
std::vector<Option> options_for(const Subcommand* sub) {
  std::vector<Option> opts;
  // The four leading spaces take the place of "-h, ", so the long names line up in one column.
  opts.push_back({"    --secrets-from-stdin", kFlagHelp,
                  std::vector<std::string_view>(std::begin(kFlagLongHelp), std::end(kFlagLongHelp))});
  opts.push_back({"-h, --help", "Print help (see more with '--help')",
                  {"Print help (see a summary with '-h')"}});
  if (!sub) opts.push_back({"-V, --version", "Print version", {"Print version"}});
  return opts;
}

// A null `sub` gives the top-level help, the only one with a command list. The long form spreads
// each option over indented paragraphs, while the short form keeps one line per option.
std::string render_help(const Subcommand* sub, bool long_form) {
  std::string out;
  if (sub) {
    out += fmt::format("{}\n\n", sub->help);
  } else {
    out += fmt::format("{}\n\n", long_form ? kLongAbout : kAbout);
  }
  out += usage_line(sub) + "\n";
  if (!sub) {
    out += "\nCommands:\n";
    std::size_t width = 0;
    for (const auto& s : kSubcommands) width = std::max(width, s.name.size());
    for (const auto& s : kSubcommands) {
      // The inner braces take `width`: with "version" the longest at 7, "init" gets three spaces
      // of padding before the two that separate the columns.
      out += fmt::format("  {:<{}}  {}\n", s.name, width, s.help);
    }
  }
  out += "\nOptions:\n";
  const auto opts = options_for(sub);
  if (long_form) {
    for (std::size_t i = 0; i < opts.size(); ++i) {
      if (i) out += "\n";
      out += fmt::format("  {}\n", opts[i].names);
      for (std::size_t p = 0; p < opts[i].long_help.size(); ++p) {
        if (p) out += "\n";
        out += fmt::format("          {}\n", opts[i].long_help[p]);
      }
    }
  } else {
    std::size_t width = 0;
    for (const auto& o : opts) width = std::max(width, o.names.size());
    // A subcommand's own help has no longer form of -h to point at.
    for (const auto& o : opts) {
      auto help = o.short_help;
      // Matched against the literal text from options_for(), so the two strings must stay
      // identical.
      if (sub && o.names == "-h, --help") help = "Print help";
      out += fmt::format("  {:<{}}  {}\n", o.names, width, help);
    }
  }
  return out;
}

// Exit status 2 with the text on stderr. `sub` only selects the usage line, and `cli` stays unset
// so that the caller does not go on to run a command.
ParseResult usage_error(std::string message, const Subcommand* sub) {
  ParseResult r;
  r.exit_code = 2;
  r.stderr_text = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                              usage_line(sub));
  return r;
}

ParseResult print(std::string text) {
  ParseResult r;
  r.exit_code = 0;
  r.stdout_text = std::move(text);
  return r;
}

} // namespace

ParseResult parse(std::span<const std::string_view> args) {
  Cli cli;
  // Kept for the whole walk, so the flag may stand before or after the subcommand but counts once:
  // giving it in both places is an error.
  bool flag_seen = false;
  const Subcommand* sub = nullptr;
  bool positional_only = false;  // after "--"

  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    // Only the first "--" is a separator. A second one is treated as a positional and fails as a
    // subcommand name.
    if (!positional_only && arg == "--") {
      positional_only = true;
      continue;
    }
    if (!positional_only && arg.starts_with("--")) {
      const auto eq = arg.find('=');
      // Without '=' the position is npos and substr returns the whole argument.
      const auto name = arg.substr(0, eq);
      if (name == "--secrets-from-stdin") {
        // Any '=' is refused, even with nothing after it, since the flag takes no value.
        if (eq != std::string_view::npos) {
          return usage_error(fmt::format("unexpected value '{}' for '--secrets-from-stdin' found; "
                                         "no more were expected",
                                         arg.substr(eq + 1)),
                             sub);
        }
        if (flag_seen) {
          return usage_error("the argument '--secrets-from-stdin' cannot be used multiple times",
                             sub);
        }
        flag_seen = true;
        cli.secrets_from_stdin = true;
        continue;
      }
      // Compares the whole argument rather than `name`, so "--help=x" falls through to the error
      // below.
      if (arg == "--help") return print(render_help(sub, true));
      if (arg == "--version" && !sub) return print(fmt::format("{} {}\n", kProgram, kParserVersion));
      return usage_error(fmt::format("unexpected argument '{}' found", arg), sub);
    }
    // A lone "-" is too short to be an option and goes on as a positional. Only the first letter
    // after the dash counts: "-hx" prints help, and "-xyz" is reported as '-x'.
    if (!positional_only && arg.size() > 1 && arg.starts_with("-")) {
      const char c = arg[1];
      if (c == 'h') return print(render_help(sub, false));
      if (c == 'V' && !sub) return print(fmt::format("{} {}\n", kProgram, kParserVersion));
      return usage_error(fmt::format("unexpected argument '{}' found", arg.substr(0, 2)), sub);
    }
    if (sub) return usage_error(fmt::format("unexpected argument '{}' found", arg), sub);
    const Subcommand* found = find_subcommand(arg);
    if (!found) return usage_error(fmt::format("unrecognized subcommand '{}'", arg), nullptr);
    if (!found->command) {
      // help [COMMAND]
      if (i + 1 >= args.size()) return print(render_help(nullptr, true));
      // The word after "help" is looked up as it stands, without option handling, so "help --help"
      // ends as an unrecognized subcommand.
      const Subcommand* target = find_subcommand(args[i + 1]);
      if (!target || i + 2 < args.size()) {
        return usage_error(fmt::format("unrecognized subcommand '{}'", args[i + 1]), nullptr);
      }
      // "help help" finds an entry without a command and therefore shows the top-level help.
      return print(render_help(target->command ? target : nullptr, true));
    }
    // From here on options are judged in the subcommand's context: -V is refused and a further
    // positional is an error.
    sub = found;
    cli.command = *found->command;
  }

  // With no arguments at all this returns the defaults, Serve without reading secrets from stdin.
  ParseResult r;
  r.cli = cli;
  return r;
}

} // namespace orvane_standalone::cli
