// The command line, through the real binary.
#include <gtest/gtest.h>

#include "generated/version.hpp"

#include "tests/support/process.hpp"

using orvane_test::ProcessOptions;
using orvane_test::run_process;

namespace {

// HOME points to a directory meant not to exist, so the results don't depend on the files of
// whoever runs the tests. Leaving input out is different from passing an empty string, which sets
// stdin_data.
orvane_test::ProcessResult run(std::vector<std::string> args, std::optional<std::string> input = {}) {
  ProcessOptions o;
  o.args = std::move(args);
  o.stdin_data = std::move(input);
  o.env["HOME"] = "/nonexistent-home-for-cli-tests";
  return run_process(ORVANE_STANDALONE_BIN, o);
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

} // namespace

TEST(Cli, PrintingCommands) {
  // The subcommand and the flags print different lines: only the first has the "v" and the build
  // name. The flags' number is written out below and not taken from kProductVersion.
  auto v = run({"version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "orvane-standalone v" + std::string(orvane_build::kProductVersion) + " (build=standalone)\n");
  EXPECT_EQ(v.err, "");

  for (const char* flag : {"--version", "-V"}) {
    auto p = run({flag});
    EXPECT_EQ(p.exit_code, 0) << flag;
    EXPECT_EQ(p.out, "orvane-standalone 0.3.1\n") << flag;
  }
}

TEST(Cli, GenkeyPrintsSixtyFiveBytesAndNeverWaitsForStdin) {
  auto a = run({"genkey"});
  // The flag is given before the subcommand here and after it in the third run, and both orders
  // must work.
  auto b = run({"--secrets-from-stdin", "genkey"});
  ASSERT_EQ(a.exit_code, 0);
  ASSERT_EQ(b.exit_code, 0);
  // 32 random bytes make 64 hex digits, plus a newline. Finding the first other character at index
  // 64 proves that the digits are all lowercase hex and that nothing comes before the newline.
  ASSERT_EQ(a.out.size(), 65u);
  EXPECT_EQ(a.out.back(), '\n');
  EXPECT_EQ(a.out.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_NE(a.out, b.out);

  // Standard input held open and never written: genkey must not read it.
  ProcessOptions o;
  o.args = {"genkey", "--secrets-from-stdin"};
  o.stdin_data = "";
  // With the pipe left open, a read to the end of input would never finish. The timeout turns such
  // a hang into a failure after ten seconds.
  o.close_stdin_after_write = false;
  o.timeout = std::chrono::seconds(10);
  auto c = run_process(ORVANE_STANDALONE_BIN, o);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.out.size(), 65u);
}

TEST(Cli, HelpTexts) {
  // The short and long flags give different texts, so each has its own list. Only parts are
  // compared, which leaves the layout around them free to change.
  auto short_help = run({"-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  for (const char* part :
       {"Single-binary Orvane: SQLite-backed, console fused, frontend embedded.",
        "Start the HTTP server (default subcommand if none given)",
        "Open / create the SQLite database, run migrations, and exit. Idempotent — safe to re-run",
        "Print 32 random bytes as a hex string. Use for ORVANE_MASTER_KEY",
        "Print the version and build identifier",
        "--secrets-from-stdin  Read JSON-encoded secrets from stdin instead of from env vars"}) {
    EXPECT_TRUE(contains(short_help.out, part)) << part;
  }

  auto long_help = run({"--help"});
  EXPECT_EQ(long_help.exit_code, 0);
  for (const char* part :
       {"Single-binary version of Orvane for laptop / Pi deploys. See standalone/README.md for the "
        "full operator guide.",
        "Read JSON-encoded secrets from stdin instead of from env vars.\n\n",
        "passes one JSON line of the form `{\"master_key\":\"<hex>\",\"console_token\":\"<hex>\"}`",
        "that don't yet use a supervisor."}) {
    EXPECT_TRUE(contains(long_help.out, part)) << part;
  }
  // The help subcommand must print exactly what the flag does, both for the program and for a
  // single subcommand.
  EXPECT_EQ(run({"help"}).out, long_help.out);

  auto sub = run({"init", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_TRUE(contains(sub.out, "Usage: orvane-standalone init [OPTIONS]"));
  EXPECT_EQ(run({"help", "init"}).out, sub.out);
}

TEST(Cli, UsageErrorsExitTwo) {
  // The -V that works at the top level is refused after init, and the secrets flag takes no value
  // and may appear only once.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"serve", "extra"}, "error: unexpected argument 'extra' found"},
      {{"init", "-V"}, "error: unexpected argument '-V' found"},
      {{"--secrets-from-stdin", "--secrets-from-stdin"}, "cannot be used multiple times"},
      {{"--secrets-from-stdin=yes"}, "error: unexpected value 'yes'"},
      {{"help", "nope"}, "error: unrecognized subcommand 'nope'"},
  };
  // A usage error writes its message and the usage line to standard error and leaves standard
  // output empty, so a script reading the output never takes an error for a result.
  for (const auto& [args, message] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_TRUE(contains(r.err, message)) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: orvane-standalone")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}
