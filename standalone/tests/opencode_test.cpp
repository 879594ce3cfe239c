// OpenCode configuration files: the user's file edited by the four
// opencode routes, and the gateway's managed document with the merge into
// the user's file.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent_fixture.hpp"
#include "standalone/src/console/agents/opencode.hpp"
#include "standalone/src/console/agents/opencode_config.hpp"

namespace opencode = orvane_standalone::console::opencode;
namespace occ = orvane_standalone::console::opencode_config;
namespace fs = std::filesystem;
using nlohmann::json;
using orvane_test::file_mode;
using orvane_test::read_file;
using orvane_test::write_file;

// ---- Comment removal ------------------------------------------------------------

TEST(OpenCodeStrip, UserConfigurationVariant) {
  struct Case {
    std::string in, out;
  };
  // Two cases need tracing. In the unterminated block comments the final character is dropped
  // before line feeds are kept: "x\ny\n" loses its last line feed and leaves one, while "x\ny\nz"
  // loses the z and leaves two. In the last case the removed comment leaves two blanks before the
  // comma, and with the comma gone the blank after it makes three.
  const Case cases[] = {
      {R"({"a": "http://x"})", R"({"a": "http://x"})"},
      {"{\"a\": 1 // c\n}", "{\"a\": 1 \n}"},
      {"a://b", "a://b"},              // "//" right after ":" is text
      {"a: //b\nc", "a: \nc"},         // after a blank it is a comment
      {"a:///b", "a:/"},               // the second "/" starts a comment of its own
      {"/* x\ny */{}", "\n{}"},        // block comments keep their line feeds
      {"a/*/b*/c", "ac"},              // the "/" right after "/*" does not close it
      {"a/*x\ny\n", "a\n"},            // unterminated: line feeds but the last character
      {"a/*x\ny\nz", "a\n\n"},
      {"a//x", "a"},                   // unterminated line comment
      {R"({"a":1,})", R"({"a":1})"},
      {"[1,2, \n]", "[1,2 \n]"},
      {"[1,\t\r\n}", "[1\t\r\n}"},
      {R"({"a":"x,}"})", R"({"a":"x,}"})"},  // a comma inside a string stays
      {"[1, ", "[1, "},                     // only white space to the end: stays
      {R"({"a":"x\"//y"})", R"({"a":"x\"//y"})"},
      {"\"abc//", "\"abc//"},                // unterminated string runs to the end
      {"\"a\\", "\"a\\"},
      {"[1 /* c */ , ]", "[1   ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode::strip_jsonc(c.in), c.out) << c.in;
}

TEST(OpenCodeStrip, MergeVariant) {
  struct Case {
    std::string in, out;
  };
  // Differs from the variant above on purpose-built inputs: "//" after a colon starts a comment, a
  // block comment takes its line feeds along, and trailing commas remain. A line comment still
  // leaves its line feed, and markers inside strings are untouched, even after an escaped quote.
  const Case cases[] = {
      {"a://b", "a:"},                 // no exception after ":"
      {"/* x\ny */{}", "{}"},          // line feeds go with the comment
      {R"({"a":1,})", R"({"a":1,})"},  // commas stay
      {R"("//x")", R"("//x")"},
      {"a/*/b*/c", "ac"},
      {"a/* x\n", "a"},
      {"a// x\nb", "a\nb"},
      {R"("a\"/*b")", R"("a\"/*b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(occ::strip_comments(c.in), c.out) << c.in;
}

TEST(OpenCodeUserConfig, FileChoiceAndBackupName) {
  orvane_test::TempDir home;
  // Without a home folder there is no path at all, not a relative one.
  EXPECT_EQ(opencode::config_path(std::nullopt), std::nullopt);
  const fs::path dir = home / ".config/opencode";
  // Neither file exists yet, so this is the name a new file would get.
  EXPECT_EQ(opencode::config_path(home.path()), dir / "opencode.jsonc");
  write_file(dir / "opencode.json", "{}");
  EXPECT_EQ(opencode::config_path(home.path()), dir / "opencode.json");
  write_file(dir / "opencode.jsonc", "{}");
  // With both files present the .jsonc one wins, although the .json one was there first.
  EXPECT_EQ(opencode::config_path(home.path()), dir / "opencode.jsonc");
  // Both file names share one backup name, so code that looks for a backup need not know which of
  // the two was edited.
  EXPECT_EQ(opencode::backup_path(dir / "opencode.json"), dir / "opencode.jsonc.bak");
  EXPECT_EQ(opencode::backup_path(dir / "opencode.jsonc"), dir / "opencode.jsonc.bak");
}

TEST(OpenCodeUserConfig, RenameKeys) {
  // Renaming changes the document in place, so each case starts from a fresh copy.
  auto doc = [] {
    return json::parse(
        R"({"provider": {"orvane-desktop": {"models": {"a": {"name": "A"}, "a__x": {"name": "AX"}, "ab": {"name": "AB"}}}}})");
  };
  auto d1 = doc();
  // With the prefix flag, "a" matches exactly and "a__x" matches through the "a__" separator,
  // which makes 2. "ab" merely begins with the same letter and must stay.
  EXPECT_EQ(opencode::rename_model_keys(d1, "a", "b", true), 2u);
  EXPECT_EQ(d1["provider"]["orvane-desktop"]["models"],
            json::parse(R"({"b": {"name": "A"}, "b__x": {"name": "AX"}, "ab": {"name": "AB"}})"));
  auto d2 = doc();
  EXPECT_EQ(opencode::rename_model_keys(d2, "a", "b", false), 1u);
  EXPECT_TRUE(d2["provider"]["orvane-desktop"]["models"].contains("a__x"));
  auto d3 = doc();
  // Renaming to the same name counts as no change, so a caller can tell that nothing needs
  // writing.
  EXPECT_EQ(opencode::rename_model_keys(d3, "a", "a", true), 0u);
  // Here "models" is a string, and below the whole document is an array. Both must count 0 rather
  // than throw, since a user's file may have any shape.
  json no_models = {{"provider", {{"orvane-desktop", {{"models", "x"}}}}}};
  EXPECT_EQ(opencode::rename_model_keys(no_models, "a", "b", true), 0u);
  json array = json::array();
  EXPECT_EQ(opencode::rename_model_keys(array, "a", "b", true), 0u);
}

TEST(OpenCodeUserConfig, ExecutableLookupForDetect) {
  orvane_test::TempDir dir;
  write_file(dir / "bin2/opencode", "", true);
  // The first folder on the path does not exist and is passed over.
  EXPECT_EQ(opencode::detect_executable(dir.path() + "/bin1:" + dir.path() + "/bin2", "/nohome"), dir / "bin2/opencode");
  EXPECT_EQ(opencode::detect_executable(std::nullopt, "/nohome"), std::nullopt);
  write_file(dir / ".bun/bin/opencode", "", true);
  // The path leads nowhere, so the lookup goes on to the known folders below the home folder.
  EXPECT_EQ(opencode::detect_executable(std::string("/nonexistent"), dir.path()), dir / ".bun/bin/opencode");
  write_file(dir / ".local/bin/opencode", "", true);
  // Both home folders now hold a copy, so this result fixes their order: .local/bin comes before
  // .bun/bin.
  EXPECT_EQ(opencode::detect_executable(std::nullopt, dir.path()), dir / ".local/bin/opencode");
}

// Drives the routes over HTTP against a home folder of the test's own. No agent is started here,
// so the preferred port need not be held.
class OpenCodeRoutes : public orvane_test::AgentServer {
 protected:
  fs::path jsonc() const { return home() / ".config/opencode/opencode.jsonc"; }
  fs::path backup() const { return home() / ".config/opencode/opencode.jsonc.bak"; }
  // The default values give a valid request. Tests pass others when they need to see an update
  // take effect.
  orvane_test::HttpResult provider(const std::string& url = "http://127.0.0.1:8181/v1", const std::string& key = "sk-1") {
    return post("/api/opencode/configure-provider", json{{"base_url", url}, {"api_key", key}});
  }
};

TEST_F(OpenCodeRoutes, DetectAndFirstProvider) {
  // The path is reported even though no file exists: it is where a new configuration would be
  // written.
  EXPECT_EQ(get("/api/opencode/detect").body,
            R"({"opencode_installed":false,"opencode_path":null,"config_exists":false,"config_path":")" +
                jsonc().string() + R"(","orvane_provider_configured":false,"model_count":0})");
  // Renaming with nothing configured is a success that does nothing, so a caller need not check
  // for OpenCode first.
  EXPECT_EQ(json_of(post("/api/opencode/rename-model", json{{"from", "a"}, {"to", "b"}})),
            (json{{"ok", true}, {"action", "noop"}, {"message", "OpenCode is not configured; nothing to update."}}));

  auto r = provider();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"action":"created","message":"Orvane Desktop provider configured in OpenCode."})");
  // There was no earlier file, hence nothing to back up.
  EXPECT_FALSE(fs::exists(backup()));
  // Compared as text to fix the layout: members sorted by name, two blanks of indentation and a
  // closing line feed.
  EXPECT_EQ(read_file(jsonc()), R"({
  "$schema": "https://opencode.ai/config.json",
  "provider": {
    "orvane-desktop": {
      "models": {},
      "name": "Orvane Desktop",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "apiKey": "sk-1",
        "baseURL": "http://127.0.0.1:8181/v1"
      }
    }
  }
}
)");
  EXPECT_EQ(file_mode(jsonc()), 0600u);
  auto d = json_of(get("/api/opencode/detect"));
  EXPECT_EQ(d["opencode_installed"], true);  // the file alone counts
  EXPECT_EQ(d["opencode_path"], nullptr);
  EXPECT_EQ(d["orvane_provider_configured"], true);

  // An executable on PATH is found.
  write_file(home() / "bin/opencode", "", true);
  ::setenv("PATH", (home().string() + "/bin:/usr/bin:/bin").c_str(), 1);
  // PATH was changed while the server was running, so the lookup reads it for each request instead
  // of remembering it from the start.
  EXPECT_EQ(json_of(get("/api/opencode/detect"))["opencode_path"], (home() / "bin/opencode").string());
}

TEST_F(OpenCodeRoutes, ModelsAndRenames) {
  // A model needs a provider entry to live in, so this is refused with 412 until the provider is
  // configured.
  EXPECT_EQ(post("/api/opencode/configure-model", json{{"model_name", "m"}}).status, 412);
  ASSERT_EQ(provider().status, 200);
  auto added = post("/api/opencode/configure-model", json{{"model_name", "gw__m"}});
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(added.body, R"({"ok":true,"action":"added","message":"Model 'gw__m' added in OpenCode."})");
  // Naming a model that is already there rewrites its entry. "context" becomes limit.context and
  // "max_tokens" becomes limit.output.
  auto updated = post("/api/opencode/configure-model",
                      json{{"model_name", "gw__m"}, {"display_name", "M"}, {"context", 8192}, {"max_tokens", 512}});
  EXPECT_EQ(json_of(updated)["action"], "updated");
  // Together with gw__m, these two prepare the rename below: gw matches exactly, gw__m by its
  // prefix, and gwx must not match.
  EXPECT_EQ(post("/api/opencode/configure-model", json{{"model_name", "gw"}}).status, 200);
  EXPECT_EQ(post("/api/opencode/configure-model", json{{"model_name", "gwx"}}).status, 200);
  EXPECT_EQ(post("/api/opencode/configure-model", json{{"model_name", ""}}).status, 422);
  EXPECT_EQ(post("/api/opencode/configure-model", json{{"model_name", "x"}, {"context", -1}}).status, 422);

  auto doc = json::parse(read_file(jsonc()));
  auto& models = doc["provider"]["orvane-desktop"]["models"];
  EXPECT_EQ(models["gw__m"], (json{{"limit", {{"context", 8192}, {"output", 512}}}, {"name", "M"}}));
  // With only a name given, the display name falls back to the model name and the limits to 131072
  // and 16384.
  EXPECT_EQ(models["gw"], (json{{"limit", {{"context", 131072}, {"output", 16384}}}, {"name", "gw"}}));
  // Counts gw__m, gw and gwx. The update added no entry, and neither did the two requests refused
  // with 422.
  EXPECT_EQ(json_of(get("/api/opencode/detect"))["model_count"], 3);

  // A provider update keeps the models.
  auto again = provider("http://127.0.0.1:9999/v1", "sk-2");
  EXPECT_EQ(json_of(again)["action"], "updated");
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(file_mode(backup()), 0600u);
  doc = json::parse(read_file(jsonc()));
  EXPECT_EQ(doc["provider"]["orvane-desktop"]["models"].size(), 3u);
  EXPECT_EQ(doc["provider"]["orvane-desktop"]["options"]["apiKey"], "sk-2");

  // The prefix flag carries gw__m along to new__m, so the count is 2 and gwx keeps its name.
  auto renamed = post("/api/opencode/rename-model", json{{"from", "gw"}, {"to", "new"}, {"prefix", true}});
  EXPECT_EQ(renamed.body, R"({"ok":true,"action":"renamed","message":"Updated 2 model ids in OpenCode."})");
  doc = json::parse(read_file(jsonc()));
  EXPECT_EQ(doc["provider"]["orvane-desktop"]["models"].size(), 3u);
  EXPECT_TRUE(doc["provider"]["orvane-desktop"]["models"].contains("new__m"));
  EXPECT_TRUE(doc["provider"]["orvane-desktop"]["models"].contains("new"));
  EXPECT_TRUE(doc["provider"]["orvane-desktop"]["models"].contains("gwx"));
  // The prefix flag is left out and counts as false: only "new" is renamed, new__m stays, and the
  // message uses the singular.
  EXPECT_EQ(json_of(post("/api/opencode/rename-model", json{{"from", "new"}, {"to", "n2"}}))["message"],
            "Updated 1 model id in OpenCode.");
  const std::string before = read_file(jsonc());
  EXPECT_EQ(json_of(post("/api/opencode/rename-model", json{{"from", "gwx"}, {"to", "gwx"}}))["message"],
            "No matching OpenCode models to update.");
  // Equal bytes show that a rename without a match leaves the file as it was.
  EXPECT_EQ(read_file(jsonc()), before);
  EXPECT_EQ(post("/api/opencode/rename-model", json{{"from", ""}, {"to", "b"}}).status, 422);
}

TEST_F(OpenCodeRoutes, ExistingFilesOfEveryKind) {
  // Comments, trailing commas and any member order are read; the rewrite
  // is plain sorted JSON ending in a line feed.
  write_file(jsonc(), "// mine\n{\n  \"z\": [1, 2,],\n  \"a\": {\"url\": \"http://x//y\", /* c */ \"k\": 1,},\n}\n");
  ASSERT_EQ(provider().status, 200);
  auto text = read_file(jsonc());
  // The "//" inside the address survives, because comment removal leaves strings alone.
  EXPECT_TRUE(text.starts_with("{\n  \"a\": {\n    \"k\": 1,\n    \"url\": \"http://x//y\"\n  },\n  \"provider\""))
      << text;
  EXPECT_TRUE(text.ends_with("  \"z\": [\n    1,\n    2\n  ]\n}\n")) << text;
  // The rewrite drops the user's comments, so the backup is the one place where they remain.
  EXPECT_TRUE(read_file(backup()).starts_with("// mine\n"));

  // No provider entry yet: the second noop, after nothing is written.
  write_file(jsonc(), "{\"provider\": {}}");
  EXPECT_EQ(json_of(post("/api/opencode/rename-model", json{{"from", "a"}, {"to", "b"}}))["message"],
            "Orvane is not configured in OpenCode; nothing to update.");

  struct Refused {
    std::string text;
    int status;
  };
  // The status depends on where reading stops: text that was read but cannot be used gives 422,
  // while bytes that cannot be read as text give 500.
  const Refused refused[] = {
      {"{\"a\": }", 422},          // does not parse
      {"[1, 2]", 422},             // not an object: nothing to store the entry in
      {"{\"provider\": \"x\"}", 422},
      {"{\"x\": \"caf\xe9\"}", 500},  // not UTF-8: cannot be read as text
  };
  for (const auto& r : refused) {
    write_file(jsonc(), r.text);
    // Removed before each request, so that finding no backup afterwards proves the refusal came
    // before the backup step. The managed merge further down works the other way round and backs
    // up first.
    fs::remove(backup());
    EXPECT_EQ(provider().status, r.status) << r.text;
    EXPECT_EQ(read_file(jsonc()), r.text);
    EXPECT_FALSE(fs::exists(backup())) << r.text;
  }
  // The provider entry is there but its models are an array, which cannot take a named entry.
  write_file(jsonc(), R"({"provider": {"orvane-desktop": {"models": []}}})");
  EXPECT_EQ(post("/api/opencode/configure-model", json{{"model_name", "m"}}).status, 422);
  EXPECT_NE(logs().find("opencode: JSON parse failed: "), std::string::npos);
  EXPECT_NE(logs().find("opencode: read failed: "), std::string::npos);
}

TEST_F(OpenCodeRoutes, PlainJsonFileLinksAndNoHome) {
  const fs::path json_file = home() / ".config/opencode/opencode.json";
  write_file(json_file, R"({"theme": "dark"})");
  ASSERT_EQ(provider().status, 200);
  // Only the .json file existed, so it was edited in place. A new .jsonc beside it would have
  // taken precedence and hidden the user's settings.
  EXPECT_FALSE(fs::exists(jsonc()));
  EXPECT_EQ(json::parse(read_file(json_file))["theme"], "dark");
  // The backup holds the text from before the edit, under the .jsonc name even though the source
  // was the .json file.
  EXPECT_EQ(read_file(backup()), R"({"theme": "dark"})");
  // Cleared away so that the link made next is the only configuration file.
  fs::remove(json_file);

  // A linked file keeps its link; the file it leads to is rewritten.
  write_file(home() / "dotfiles/oc.jsonc", "{}");
  // Starts out readable by the group, so the mode check at the end has something to tighten.
  fs::permissions(home() / "dotfiles/oc.jsonc", fs::perms(0640));
  fs::create_symlink(home() / "dotfiles/oc.jsonc", jsonc());
  ASSERT_EQ(provider().status, 200);
  // Looks at the link itself. Replacing the path with a new file would have turned the link into a
  // plain file and left the linked one stale.
  EXPECT_TRUE(fs::is_symlink(jsonc()));
  EXPECT_TRUE(json::parse(read_file(home() / "dotfiles/oc.jsonc"))["provider"].contains("orvane-desktop"));
  // It now holds an API key: private, whatever mode it had.
  EXPECT_EQ(file_mode(home() / "dotfiles/oc.jsonc"), 0600u);

  ::unsetenv("HOME");
  // Without a home folder there is no file to write, so configuring fails, while detection still
  // answers and gives an empty path.
  EXPECT_EQ(provider().status, 500);
  EXPECT_EQ(json_of(get("/api/opencode/detect"))["config_path"], "");
}

// ---- The managed document and the merge -------------------------------------------

TEST(OpenCodeManaged, DocumentLayout) {
  // Compared as text because the order matters here: "name" precedes "npm" and "models" comes
  // last, unlike the sorted members of the user's file. There is no closing line feed.
  EXPECT_EQ(occ::generate_orvane_config({{"m1", "m1"}}, "http://127.0.0.1:8181/v1", "k", std::string("m1")), R"({
  "$schema": "https://opencode.ai/config.json",
  "provider": {
    "orvane": {
      "name": "Orvane Desktop",
      "npm": "@ai-sdk/openai-compatible",
      "options": {
        "apiKey": "k",
        "baseURL": "http://127.0.0.1:8181/v1"
      },
      "models": {
        "m1": {
          "name": "m1",
          "limit": {
            "context": 131072,
            "output": 16384
          }
        }
      }
    }
  },
  "model": "orvane/m1"
})");
  // With no models the member is still present as an empty object, while the default model is left
  // out altogether.
  const auto empty = json::parse(occ::generate_orvane_config({}, "u", "k", std::nullopt));
  EXPECT_EQ(empty["provider"]["orvane"]["models"], json::object());
  EXPECT_FALSE(empty.contains("model"));
}

TEST(OpenCodeManaged, WrittenPrivatelyUnderTheDataRoot) {
  orvane_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto written = occ::write_orvane_config("{}");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, home / ".local/share/orvane/opencode/opencode.jsonc");
  EXPECT_EQ(read_file(*written), "{}");
  EXPECT_EQ(file_mode(*written), 0600u);
  // The folder is private as well as the file, since the document carries an API key.
  EXPECT_EQ(file_mode(home / ".local/share/orvane/opencode"), 0700u);
}

TEST(OpenCodeManaged, UserPathRule) {
  EXPECT_EQ(occ::user_config_path(std::string("/x"), "/h"), "/x/opencode/opencode.jsonc");
  // An empty variable is treated like one that is not set. Taken literally, it would lead to a
  // path at the file system's root.
  EXPECT_EQ(occ::user_config_path(std::string(""), "/h"), "/h/.config/opencode/opencode.jsonc");
  EXPECT_EQ(occ::user_config_path(std::nullopt, "/h"), "/h/.config/opencode/opencode.jsonc");
}

TEST(OpenCodeManaged, MergeIntoTheUserFile) {
  orvane_test::TempDir dir;
  const fs::path file = dir / "opencode/opencode.jsonc";
  const fs::path bak = dir / "opencode/opencode.jsonc.orvane-1234.bak";
  // The clock is passed in so that the backup name can be foreseen: the value 1234 becomes part of
  // it.
  std::int64_t now = 1234;
  auto clock = [&now] { return now; };
  const occ::ModelList two = {{"a", "a"}, {"b", "b"}};
  // Each call uses the same file, models and key, so the outcomes below differ only through what
  // the file held before.
  auto merge = [&] { return occ::add_to_user_config_at(file, two, "http://127.0.0.1:8181/v1", "k", clock); };

  // No file: created, no backup, only the provider.
  auto r = merge();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->action, "created");
  EXPECT_EQ(r->backup_path, std::nullopt);
  EXPECT_EQ(r->models_added, 2u);
  auto doc = json::parse(read_file(file));
  // The provider is the sole member: unlike the managed document, a new user file gets no
  // "$schema".
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["provider"]["orvane"]["models"]["b"], (json{{"limit", {{"context", 131072}, {"output", 16384}}},
                                                            {"name", "b"}}));
  EXPECT_FALSE(read_file(file).ends_with("\n"));
  EXPECT_TRUE(read_file(file).starts_with("{\n  \"provider\": {\n    \"orvane\": {\n      \"models\""));
  EXPECT_EQ(file_mode(file), 0600u);

  // An entry already there: replaced whole; comments go, members sorted,
  // other values kept.
  write_file(file, "{ /* c */ \"z\": 1, // x\n \"provider\": {\"orvane\": {\"extra\": true}, \"other\": {\"q\": 2}}, "
                   "\"a\": \"//\"}");
  // Opened up so that the check after the merge shows the mode being tightened, not merely kept.
  fs::permissions(file, fs::perms(0644));
  r = merge();
  ASSERT_TRUE(r);
  EXPECT_EQ(file_mode(file), 0600u);  // it received an API key
  EXPECT_EQ(r->action, "updated");
  EXPECT_EQ(r->backup_path, bak.string());
  EXPECT_EQ(file_mode(bak), 0600u);
  doc = json::parse(read_file(file));
  // The entry is exchanged as a whole, so the old "extra" member must not survive, while the
  // neighbouring provider is left as it was.
  EXPECT_FALSE(doc["provider"]["orvane"].contains("extra"));
  EXPECT_EQ(doc["provider"]["other"], (json{{"q", 2}}));
  EXPECT_EQ(doc["z"], 1);
  EXPECT_EQ(doc["a"], "//");
  EXPECT_EQ(read_file(file).find("/*"), std::string::npos);

  // White space only: backed up and replaced.
  write_file(file, "  \n\t");
  ASSERT_TRUE(merge());
  // The clock has not moved, so this backup has the same name as the one before and replaces it.
  EXPECT_EQ(read_file(bak), "  \n\t");

  struct Refused {
    std::string text;
    std::string error;
  };
  // The third text would parse but for its trailing comma, which this variant of comment removal
  // keeps.
  const Refused refused[] = {
      {"[1]", "config is not an object"},
      {R"({"provider": "x"})", "provider is not an object"},
      {R"({"a": 1,})", "parse: "},
      {"{\"x\": \"caf\xe9\"}", "read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : refused) {
    write_file(file, c.text);
    // Removed so that the backup found afterwards can only come from this call.
    fs::remove(bak);
    auto e = merge();
    ASSERT_FALSE(e) << c.text;
    EXPECT_TRUE(e.error().starts_with(c.error)) << e.error();
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_EQ(read_file(bak), c.text);  // the backup is made first
  }

  // Something that cannot be read (or copied) stops the merge.
  fs::remove(file);
  // A folder now stands where the file should be. The error names the backup step because that one
  // runs before the reading.
  fs::create_directories(file);
  auto e = merge();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("backup: ")) << e.error();
}

// Uses the entry point that finds the file by itself, through XDG_CONFIG_HOME first and the home
// folder second.
TEST(OpenCodeManaged, MergeFollowsXdgConfigHome) {
  orvane_test::TempDir home;
  orvane_test::TempDir xdg;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  auto clock = [] { return std::int64_t{1}; };
  auto r = occ::add_to_user_config({{"m", "m"}}, "u", "k", clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->config_path, xdg / "opencode/opencode.jsonc");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  r = occ::add_to_user_config({{"m", "m"}}, "u", "k", clock);
  ASSERT_TRUE(r);
  // The variable is empty rather than unset here, and the home folder is used all the same. It is
  // unset afterwards so that later tests in this process do not find it.
  EXPECT_EQ(r->config_path, home / ".config/opencode/opencode.jsonc");
  ::unsetenv("XDG_CONFIG_HOME");
}
