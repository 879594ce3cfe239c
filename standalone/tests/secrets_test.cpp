// The secrets line: parsing rules, and their effect through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "standalone/src/secrets.hpp"
#include "tests/support/process.hpp"

using orvane_standalone::secrets::Assignments;
using orvane_standalone::secrets::parse_line;

namespace {

// Blank input has to give this same text at both levels: the parser's message is checked as
// starting with it, and the binary's stderr must be exactly "Error: ", this text and a newline.
constexpr const char* kClosed =
    "--secrets-from-stdin: stdin closed without sending a secrets line. Spawner must pipe one JSON "
    "line then close stdin.";

} // namespace

// Each row compares the whole result, so an extra or missing assignment fails as surely as a wrong
// value.
TEST(SecretsLine, WhatIsCopied) {
  struct Case {
    std::string line;
    Assignments expected;
  };
  const Case cases[] = {
      {R"({"bind":"127.0.0.1:9","console_token":"c","master_key":"m"})",
       {{"ORVANE_MASTER_KEY", "m"}, {"ORVANE_CONSOLE_TOKEN", "c"}, {"ORVANE_BIND", "127.0.0.1:9"}}},
      {"  {\"db_path\":\"/x/y.db\"}  \n", {{"ORVANE_DB_PATH", "/x/y.db"}}},
      // Non-string values are skipped, other keys ignored.
      {R"({"master_key":12,"bind":"h:1","other":"z","console_token":null})", {{"ORVANE_BIND", "h:1"}}},
      // Not an object: valid, nothing copied.
      {"[1,2]", {}},
      {"42", {}},
      // The later of two equal keys counts; values are copied untrimmed.
      {R"({"bind":"a:1","bind":" b:2 "})", {{"ORVANE_BIND", " b:2 "}}},
  };
  for (const auto& c : cases) {
    auto r = parse_line(c.line);
    // Stops at the first refused line, because the next check dereferences the result.
    ASSERT_TRUE(r) << c.line << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.line;
  }
}

TEST(SecretsLine, FailuresNeverEchoTheInput) {
  // The same marker stands inside a truncated object, after a complete object, as the bare line
  // and in a value that parses but is refused. One search of each message then covers these ways
  // of failing.
  const std::string secret = "deadbeefcafef00d";
  struct Case {
    std::string line;
    std::string message_start;
  };
  // The last row sends the JSON escape for a NUL character, so the line itself is valid JSON and
  // the refusal concerns the value. An environment variable cannot hold a NUL, since it would end
  // the string there.
  const Case cases[] = {
      {"", kClosed},
      {" \t \n", kClosed},
      {"{\"master_key\":\"" + secret + "\"", "--secrets-from-stdin: stdin line is not valid JSON: "},
      {"{\"master_key\":\"" + secret + "\"} " + secret, "--secrets-from-stdin: stdin line is not valid JSON: "},
      {secret, "--secrets-from-stdin: stdin line is not valid JSON: "},
      {"{\"master_key\":\"" + secret + "\\u0000\"}", "--secrets-from-stdin: the value of \"master_key\""},
  };
  for (const auto& c : cases) {
    auto r = parse_line(c.line);
    ASSERT_FALSE(r) << c.line;
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail that
    // follows the prefix is left open.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
}

namespace {

orvane_test::ProcessResult run_init(const std::string& input, std::map<std::string, std::string> env) {
  orvane_test::ProcessOptions o;
  o.args = {"init", "--secrets-from-stdin"};
  o.stdin_data = input;
  o.env = std::move(env);
  // Set after the caller's map is moved in, so it overrides an entry of the same name. The tests
  // search the output for literal text, which colour codes would split.
  o.env["NO_COLOR"] = "1";
  return orvane_test::run_process(ORVANE_STANDALONE_BIN, o);
}

} // namespace

TEST(SecretsLine, BinaryAppliesTheLineBeforeTheDatabaseStep) {
  orvane_test::TempDir dir;
  const auto from_env = dir / "env.db";
  // The test never creates "sub", so a successful run also shows that init makes the missing
  // parent folder.
  const auto from_line = dir / "sub/line.db";
  // Environment and line name different databases, so the file that appears tells which one won.
  // The second line would be invalid trailing data if it were parsed together with the first; exit
  // code 0 shows it is left out.
  auto r = run_init("{\"db_path\":\"" + from_line + "\",\"master_key\":\"k\"}\n{\"ignored\":1}\n",
                    {{"ORVANE_DB_PATH", from_env}, {"HOME", dir.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(from_line));
  EXPECT_FALSE(std::filesystem::exists(from_env));
  // The line gives db_path before master_key, yet the log lists the master key first: the order is
  // not that of the input.
  EXPECT_NE(r.out.find(" INFO orvane_standalone: secrets-from-stdin: env vars populated from stdin "
                       "JSON; spawner closed stdin populated=[\"ORVANE_MASTER_KEY\", "
                       "\"ORVANE_DB_PATH\"]\n"),
            std::string::npos)
      << r.out;
  // The quotes belong to the search, as a bare k would match ordinary words in the log.
  EXPECT_EQ(r.out.find("\"k\""), std::string::npos);  // values are never logged
}

TEST(SecretsLine, BinaryFailuresExitOneBeforeTouchingAnything) {
  orvane_test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", std::string("Error: ") + kClosed + "\n"},
      {"   \n", std::string("Error: ") + kClosed + "\n"},
      // Only the first line is read: an object spread over lines is invalid.
      {"{\n\"bind\":\"x:1\"}\n", "Error: --secrets-from-stdin: stdin line is not valid JSON: "
                                 "unexpected end of input at line 1 column 1\n"},
      {"\xff\xfe\n", "Error: --secrets-from-stdin: read stdin failed: stream did not contain valid "
                     "UTF-8\n"},
  };
  for (const auto& [input, err] : cases) {
    auto r = run_init(input, {{"ORVANE_DB_PATH", dir / "never.db"}});
    EXPECT_EQ(r.exit_code, 1) << input;
    // Compares all of stderr, so a second error line would fail too.
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out.find("opening SQLite audit store"), std::string::npos);
  }
  // The runs share this path, so one check after the loop covers them all.
  EXPECT_FALSE(std::filesystem::exists(dir / "never.db"));
}

TEST(SecretsLine, NonObjectLineLogsAnEmptyList) {
  orvane_test::TempDir dir;
  auto r = run_init("[1]\n", {{"ORVANE_DB_PATH", dir / "a.db"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("spawner closed stdin populated=[]\n"), std::string::npos) << r.out;
}
