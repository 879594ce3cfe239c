// Hermes Agent: the model-block rewrite, YAML scalars read back by a real
// YAML parser, backups and their pruning, and the two routes.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent_fixture.hpp"
#include "standalone/src/console/agents/hermes_agent.hpp"

namespace hermes = orvane_standalone::console::hermes_agent;
namespace fs = std::filesystem;
using nlohmann::json;
using orvane_test::file_mode;
using orvane_test::read_file;
using orvane_test::write_file;

namespace {

// The values managed() repeats as fixed text; change one and the other has to follow, or each
// comparison built on managed() breaks.
const hermes::ConfigureRequest kReq{.base_url = "http://127.0.0.1:8181/v1", .api_key = "sk-orvane-abc",
                                    .model = "gpt-4o"};

// Builds the four lines the rewrite adds when a block holds none of the keys, in the order
// default, provider, base_url, api_key. The text ends with a line feed, so a case without a final
// one has to cut the last character off.
std::string managed(const std::string& indent) {
  return indent + "default: gpt-4o\n" + indent + "provider: custom\n" + indent +
         "base_url: \"http://127.0.0.1:8181/v1\"\n" + indent + "api_key: sk-orvane-abc\n";
}

// The returned clock holds a reference to `now`, so a test moves time by assigning to its
// variable, and that variable has to outlive the clock.
std::function<std::int64_t()> clock_at(std::int64_t& now) {
  return [&now] { return now; };
}

// Directory iteration has no set order, so the names are sorted to be comparable with a fixed
// list. A missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

// Each case is a whole file before and after, so a line lost, moved or re-indented outside the
// managed keys shows up as a difference.
TEST(HermesAgent, RewriteKeepsEveryOtherLine) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // Keys already present are replaced where they stand; missing ones go directly below `model:` in
  // managed() order. The second case has default and provider, so base_url and api_key are
  // inserted first, with the four spaces the block already uses. In the nested case `api_key` is
  // found at six spaces but written back at two, the indent of the block's first non-blank line.
  const Case cases[] = {
      {"empty file: the block alone", "", "model:\n" + managed("  ")},
      {"indented default and provider replaced in place, the rest inserted after model:",
       "foo: 1\nmodel:\n    default: old\n    provider: openrouter\n    other: x\nbar: 2\n",
       "foo: 1\nmodel:\n    base_url: \"http://127.0.0.1:8181/v1\"\n    api_key: sk-orvane-abc\n    default: gpt-4o\n"
       "    provider: custom\n    other: x\nbar: 2\n"},
      {"tab indentation", "model:\n\tdefault: a\n",
       "model:\n\tprovider: custom\n\tbase_url: \"http://127.0.0.1:8181/v1\"\n\tapi_key: sk-orvane-abc\n"
       "\tdefault: gpt-4o\n"},
      {"CRLF becomes LF", "a: 1\r\nmodel:\r\n  default: x\r\n",
       "a: 1\nmodel:\n  provider: custom\n  base_url: \"http://127.0.0.1:8181/v1\"\n  api_key: sk-orvane-abc\n"
       "  default: gpt-4o\n"},
      {"no final line feed stays without", "a: 1", "a: 1\nmodel:\n" + managed("  ").substr(0, managed("  ").size() - 1)},
      {"model: with a comment is not the block", "model:  # c\n  default: x\n",
       "model:  # c\n  default: x\nmodel:\n" + managed("  ")},
      {"model: with a value is not the block", "model: gpt\n", "model: gpt\nmodel:\n" + managed("  ")},
      {"trailing blanks after model: still the block; empty block gets two spaces", "model:   \nnext: 1\n",
       "model:   \n" + managed("  ") + "next: 1\n"},
      {"blank lines belong to the block; key lines at any depth", "model:\n\n  nested:\n      api_key: old\n",
       "model:\n  default: gpt-4o\n  provider: custom\n  base_url: \"http://127.0.0.1:8181/v1\"\n\n  nested:\n"
       "  api_key: sk-orvane-abc\n"},
      {"only the first model block", "model:\n  default: a\nx: 1\nmodel:\n  default: b\n",
       "model:\n  provider: custom\n  base_url: \"http://127.0.0.1:8181/v1\"\n  api_key: sk-orvane-abc\n"
       "  default: gpt-4o\nx: 1\nmodel:\n  default: b\n"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it; the case name
  // tells which it was.
  for (const auto& c : cases) EXPECT_EQ(hermes::rewrite(c.in, kReq), c.out) << c.name;
}

TEST(HermesAgent, KeyValuesForTheStatus) {
  // The sample mixes the forms a hand-edited file can hold: double quotes, single quotes with
  // trailing blanks, a comment after a value, and `defaults`, which shares a prefix with a managed
  // key and must not change the answer for `default`.
  const auto lines = hermes::split_lines(
      "model:\n  default: \"m-1\"\n  base_url: 'http://localhost:1/v1'  \n  other: x # c\n  defaults: no\n");
  const auto block = hermes::find_model_block(lines);
  // The block is dereferenced below, so the test has to stop here if none was found.
  ASSERT_TRUE(block);
  EXPECT_EQ(hermes::key_value(lines, *block, "default"), "m-1");
  EXPECT_EQ(hermes::key_value(lines, *block, "base_url"), "http://localhost:1/v1");
  // Nothing is cut from an unquoted value at `#`: the comment comes back as part of the text.
  EXPECT_EQ(hermes::key_value(lines, *block, "other"), "x # c");
  // An absent key gives nullopt, which keeps it apart from a key with an empty value.
  EXPECT_EQ(hermes::key_value(lines, *block, "api_key"), std::nullopt);
}

// Every value written reads back as exactly the text sent, through a real
// YAML parser; the file keeps exactly the four keys.
TEST(HermesAgent, ValuesReadBackExactlyThroughAYamlParser) {
  // Texts that YAML would change if written bare: words and numbers it resolves to other types
  // (`yes` to true, `1:20` to 80 in base sixty), indicator characters, outer blanks, control
  // characters and Unicode line breaks. Two try to add a key of their own through a line feed. The
  // NUL entry needs its explicit length of 5, since a plain literal would end at the NUL.
  const std::vector<std::string> values = {
      "a\nb", "x\"y", "a #b", "a: b", "", "true", "null", "123", "0x1F", "m:", "1e3", ".inf", "~", "- x", " lead",
      "trail ", "it's", "back\\slash", "tab\there", std::string("nul\0x", 5), "ctrl\x01\x7f", "nel\xc2\x85",
      "ls\xe2\x80\xa8", "bom\xef\xbb\xbf", "2001-12-14", "yes", "No", "off", "y", "0o17", "017", "1_000", "1:20", "-12.5",
      ".", "@at", "%p", "*a", "&a", "!t", "|", ">", "{x}", "[x]", ",x", "?x", "=", "<<", "`b", "\xc3\xbcn\xc3\xaf",
      "emoji\xf0\x9f\x98\x80", "a\r\nkey: injected", "x\n  api_key: stolen", "gpt-4o", "sk-orvane-0123abcd",
      "llama3.1:8b", "org/model-v2", "a: "};
  orvane_test::TempDir dir;
  // One Python process loads every file and prints a single JSON array at the end. Text mode turns
  // a raw CR LF into LF on reading, so a carriage return survives only if it was written as an
  // escape.
  std::vector<std::string> args = {"-c",
                                   "import sys, json, yaml\n"
                                   "out = []\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    with open(p, encoding='utf-8') as f:\n"
                                   "        out.append(yaml.safe_load(f))\n"
                                   "print(json.dumps(out))\n"};
  // Each value goes into all three fields at once, in a file of its own. Paths are appended in the
  // order of `values`, which is what lets docs[i] be compared with values[i] later.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const hermes::ConfigureRequest req{.base_url = values[i], .api_key = values[i], .model = values[i]};
    const std::string path = dir / ("c" + std::to_string(i) + ".yaml");
    write_file(path, hermes::rewrite("other: 1\n", req));
    args.push_back(path);
  }
  // The fixed path is preferred if it exists; otherwise the bare name is handed on, together with
  // the inherited environment.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto r = orvane_test::run_process(python, {.args = args, .inherit_env = true});
  // A file that is not valid YAML, or a Python without the yaml module, ends the script with a
  // nonzero code before it prints, leaving no JSON to parse. Its error output explains which.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto docs = json::parse(r.out);
  // Checked before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(docs.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Comparing the whole document also catches a key that a value managed to add. JSON objects
    // compare without regard to key order, so the order of lines is left to the rewrite test.
    const json expected = {{"other", 1},
                           {"model",
                            {{"default", values[i]}, {"provider", "custom"}, {"base_url", values[i]},
                             {"api_key", values[i]}}}};
    // Dumping the value as JSON escapes control characters, so the failure message stays readable.
    EXPECT_EQ(docs[i], expected) << "value #" << i << ": " << json(values[i]).dump();
  }
}

TEST(HermesAgent, OrdinaryValuesAreWrittenPlain) {
  for (const std::string v : {"gpt-4o", "sk-orvane-0123abcd", "llama3.1:8b", "org/model-v2", "qwen2.5-coder",
                              "\xc3\xbcn\xc3\xaf"}) {
    // Both functions are checked because they have to agree: a value accepted as plain must be
    // written without quotes or other changes, including one with non-ASCII letters.
    EXPECT_TRUE(hermes::plain_scalar_ok(v)) << v;
    EXPECT_EQ(hermes::yaml_scalar(v), v);
  }
  // The raw string is the text as it stands in the file: the quote and backslash gain a backslash,
  // the line feed becomes `\n` and the control byte `\x01`.
  EXPECT_EQ(hermes::double_quoted("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  EXPECT_EQ(hermes::double_quoted("http://127.0.0.1:8181/v1"), "\"http://127.0.0.1:8181/v1\"");
}

TEST(HermesAgent, FreshConfigurationIsFiveLinesAndNoBackup) {
  orvane_test::TempDir home;
  // Without a second argument the folder is `.hermes` below the given home.
  const auto where = hermes::Locations::under(home.path(), std::nullopt);
  std::int64_t now = 1700000000;
  auto done = hermes::configure(where, kReq, clock_at(now));
  // The result is dereferenced below, so a failure has to end the test here.
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->created);
  EXPECT_EQ(done->backup_path, std::nullopt);
  EXPECT_EQ(done->config_path, home / ".hermes/config.yaml");
  EXPECT_EQ(read_file(home / ".hermes/config.yaml"), "model:\n" + managed("  "));
  EXPECT_EQ(file_mode(home / ".hermes/config.yaml"), 0600u);  // it holds an API key
  // The folder listing also shows that no temporary file and no copy of the original stay behind
  // when there was nothing to save.
  EXPECT_EQ(names_in(home / ".hermes"), std::vector<std::string>{"config.yaml"});
}

TEST(HermesAgent, BackupsFirstOnceAndTheFiveNewestTimed) {
  orvane_test::TempDir home;
  const auto where = hermes::Locations::under(home.path(), std::nullopt);
  // The content has no model block, so it can be told apart from every later state of the file.
  write_file(where.config, "original: 1\n");
  // A mode open to other readers, so that the checks for 0600 below cannot pass merely because the
  // old mode was kept.
  fs::permissions(where.config, fs::perms(0644));
  // A stray name that only looks like a timed backup is left alone.
  write_file(home / ".hermes/config.yaml.orvane-12a.bak", "x");
  std::int64_t now = 1000;
  // Seven runs at 1001 to 1007 leave five timed backups, 1003 to 1007. The first run also saves
  // the untouched file under the `original` name, yet the path reported is that of the timed copy.
  for (int i = 1; i <= 7; ++i) {
    now = 1000 + i;
    auto done = hermes::configure(where, kReq, clock_at(now));
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->created);
    EXPECT_EQ(done->backup_path, home / (".hermes/config.yaml.orvane-" + std::to_string(now) + ".bak"));
  }
  // The order is that of plain string sorting: `-1007` comes before `-12a`, and digits before
  // `-original`.
  EXPECT_EQ(names_in(home / ".hermes"),
            (std::vector<std::string>{"config.yaml", "config.yaml.orvane-1003.bak", "config.yaml.orvane-1004.bak",
                                      "config.yaml.orvane-1005.bak", "config.yaml.orvane-1006.bak",
                                      "config.yaml.orvane-1007.bak", "config.yaml.orvane-12a.bak",
                                      "config.yaml.orvane-original.bak"}));
  // Still the text from before the first run, so the six later runs did not overwrite it and
  // pruning did not count it.
  EXPECT_EQ(read_file(home / ".hermes/config.yaml.orvane-original.bak"), "original: 1\n");
  // read_file gives an empty string for the pruned backup, which the listing above shows to be
  // gone.
  EXPECT_EQ(read_file(home / ".hermes/config.yaml.orvane-1001.bak"), "");
  EXPECT_EQ(file_mode(home / ".hermes/config.yaml.orvane-1007.bak"), 0600u);
  EXPECT_EQ(file_mode(home / ".hermes/config.yaml.orvane-original.bak"), 0600u);
  // The rewritten file holds an API key: private, whatever mode it had.
  EXPECT_EQ(file_mode(where.config), 0600u);
  // Seven rewrites leave one block, because from the second run on the four keys are found and
  // replaced in place.
  EXPECT_EQ(read_file(where.config), "original: 1\nmodel:\n" + managed("  "));
}

TEST(HermesAgent, AnUnreadableConfigurationIsNeverReplaced) {
  orvane_test::TempDir home;
  const auto where = hermes::Locations::under(home.path(), std::nullopt);
  // The byte E9 followed by a line feed is not valid UTF-8. The rest is an ordinary model block,
  // so the encoding alone stops the rewrite.
  const std::string latin1 = "name: caf\xe9\nmodel:\n  default: x\n";
  write_file(where.config, latin1);
  std::int64_t now = 5;
  auto done = hermes::configure(where, kReq, clock_at(now));
  ASSERT_FALSE(done);
  // The error value is the HTTP status that the configure route answers with.
  EXPECT_EQ(done.error(), 500);
  EXPECT_EQ(read_file(where.config), latin1);
  // The refusal comes before any backup is made, so the folder is unchanged too.
  EXPECT_EQ(names_in(home / ".hermes"), std::vector<std::string>{"config.yaml"});

  // A folder where the file should be cannot be read either.
  orvane_test::TempDir other;
  const auto where2 = hermes::Locations::under(other.path(), std::nullopt);
  // Creates a directory named config.yaml, so the path exists but cannot be read as a file.
  fs::create_directories(where2.config);
  EXPECT_FALSE(hermes::configure(where2, kReq, clock_at(now)));
}

TEST(HermesAgent, ALinkedConfigurationKeepsItsLink) {
  orvane_test::TempDir home;
  const auto where = hermes::Locations::under(home.path(), std::nullopt);
  write_file(home / "dotfiles/hermes.yaml", "keep: 1\n");
  // The folder has to exist before a link can be placed in it.
  fs::create_directories(where.hermes_home);
  // A relative target is resolved from the link's own folder, so this leads from `.hermes` up to
  // the home and into `dotfiles`.
  fs::create_symlink("../dotfiles/hermes.yaml", where.config);
  std::int64_t now = 7;
  ASSERT_TRUE(hermes::configure(where, kReq, clock_at(now)));
  // Renaming a new file over this path would replace the link with a regular file, so the write
  // has to land on the link's target.
  EXPECT_TRUE(fs::is_symlink(where.config));
  EXPECT_EQ(read_file(home / "dotfiles/hermes.yaml"), "keep: 1\nmodel:\n" + managed("  "));
  // is_symlink is also false for a missing file; reading the old text on the next line proves that
  // the backup exists.
  EXPECT_FALSE(fs::is_symlink(home / ".hermes/config.yaml.orvane-7.bak"));
  EXPECT_EQ(read_file(home / ".hermes/config.yaml.orvane-7.bak"), "keep: 1\n");
}

TEST(HermesAgent, LocationsFollowHermesHome) {
  // An empty override counts as not set.
  auto a = hermes::Locations::under("/h", std::string(""));
  EXPECT_EQ(a.hermes_home, "/h/.hermes");
  auto b = hermes::Locations::under("/h", std::string("/elsewhere"));
  // A given folder is used as it is, with no `.hermes` appended.
  EXPECT_EQ(b.config, "/elsewhere/config.yaml");
  // The per-user application path still follows the home, not the override.
  EXPECT_EQ(b.applications, (std::vector<fs::path>{"/Applications/Hermes.app", "/h/Applications/Hermes.app"}));
}

TEST(HermesAgent, StatusReadsInstallationAndConfiguration) {
  orvane_test::TempDir home;
  auto where = hermes::Locations::under(home.path(), std::nullopt);
  auto s = hermes::read_status(where, false);
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.main_model, std::nullopt);

  // An empty file at this path is enough to count as installed. It is removed again so that the
  // runtime folder below is tested on its own.
  write_file(home / ".local/bin/hermes", "");
  EXPECT_TRUE(hermes::read_status(where, false).installed);
  fs::remove(home / ".local/bin/hermes");
  write_file(home / ".hermes/hermes-agent", "a file, not the runtime folder");
  EXPECT_FALSE(hermes::read_status(where, false).installed);
  fs::remove(home / ".hermes/hermes-agent");
  fs::create_directories(home / ".hermes/hermes-agent");
  EXPECT_TRUE(hermes::read_status(where, false).installed);

  struct Case {
    std::string text;
    bool configured;
    std::optional<std::string> model, url;
  };
  const Case cases[] = {
      {"model:\n  default: m\n  base_url: \"http://localhost:9/v1\"\n", true, "m", "http://localhost:9/v1"},
      {"model:\n  default: m\n  base_url: https://api.example/v1\n", false, "m", "https://api.example/v1"},
      {"model:\n  base_url: http://127.0.0.1:8181/v1\n", true, std::nullopt, "http://127.0.0.1:8181/v1"},
      {"model: x\n", false, std::nullopt, std::nullopt},
      {"model:\n  default: caf\xe9\n", false, std::nullopt, std::nullopt},  // not UTF-8: unreadable
  };
  for (const auto& c : cases) {
    write_file(where.config, c.text);
    auto st = hermes::read_status(where, false);
    EXPECT_EQ(st.configured, c.configured) << c.text;
    EXPECT_EQ(st.main_model, c.model) << c.text;
    EXPECT_EQ(st.main_base_url, c.url) << c.text;
  }
}

// A suite name of its own for the tests that go through the HTTP server of the shared fixture.
class HermesRoutes : public orvane_test::AgentServer {};

TEST_F(HermesRoutes, StatusAndConfigure) {
  auto s = get("/api/hermes-agent/status");
  ASSERT_EQ(s.status, 200);
  // Compared as text, so member order and the explicit nulls are part of what is checked.
  EXPECT_EQ(s.body,
            R"({"installed":false,"appPresent":false,"running":false,"configured":false,"mainModel":null,)"
            R"("mainBaseUrl":null,"appPath":null})");

  auto c = post("/api/hermes-agent/configure",
                json{{"base_url", "http://127.0.0.1:8181/v1"}, {"api_key", "sk-orvane-abc"}, {"model", "gpt-4o"}});
  ASSERT_EQ(c.status, 200) << c.body;
  // The path is pasted in without JSON escaping, which holds as long as the temporary home
  // contains no quote or backslash.
  EXPECT_EQ(c.body, R"({"ok":true,"action":"created","configPath":")" + (home() / ".hermes/config.yaml").string() +
                        R"(","backupPath":null})");
  EXPECT_NE(logs().find("hermes: main model set to gpt-4o @ http://127.0.0.1:8181/v1 (backup=none)"),
            std::string::npos)
      << logs();
  EXPECT_EQ(logs().find("sk-orvane-abc"), std::string::npos);  // the key is never logged

  s = get("/api/hermes-agent/status");
  // Reads back the file that the request above wrote, so the order of the steps in this test
  // matters.
  EXPECT_EQ(json_of(s)["configured"], true);
  EXPECT_EQ(json_of(s)["mainModel"], "gpt-4o");

  // The file now exists, hence `updated` and a backup path. The model carries a line feed that
  // would start a new YAML line if written raw.
  auto again = post("/api/hermes-agent/configure",
                    json{{"base_url", "http://127.0.0.1:8181/v1"}, {"api_key", "k2"}, {"model", "m\nx: 1"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(json_of(again)["action"], "updated");
  EXPECT_TRUE(json_of(again)["backupPath"].is_string());
  // A line feed in a value shows escaped in the log line.
  EXPECT_NE(logs().find("main model set to m\\u{a}x: 1 @"), std::string::npos) << logs();

  // HERMES_HOME set but empty means the default folder.
  ::setenv("HERMES_HOME", "", 1);
  // The expected text holds a backslash and an `n`, not a line feed: the status returns what
  // stands between the quotes with its escapes as written.
  EXPECT_EQ(json_of(get("/api/hermes-agent/status"))["mainModel"], "m\\nx: 1");

  // The body reader refuses a missing member.
  EXPECT_EQ(post("/api/hermes-agent/configure", json{{"base_url", "x"}, {"api_key", "k"}}).status, 422);

  // An unreadable file: 500 and nothing written.
  write_file(home() / ".hermes/config.yaml", "caf\xe9");
  EXPECT_EQ(post("/api/hermes-agent/configure", json{{"base_url", "u"}, {"api_key", "k"}, {"model", "m"}}).status,
            500);
  EXPECT_EQ(read_file(home() / ".hermes/config.yaml"), "caf\xe9");
}
