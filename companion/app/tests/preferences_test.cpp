/*
 * Pins down how preferences travel between the Preferences struct and config.json: which files are
 * accepted, the exact text that is written, and what survives bad input, parallel updates and a
 * failed save. Each test gets its own HOME, from which the paths are derived, so files are real
 * but separate. Most checks go through PreferencesStore and then either load the result again or
 * read the raw text with slurp.
 */
#include "companion/app/src/paths.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/platform/src/system_log.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane_companion {
namespace {

using orvane_test::TempDir;

// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  void write_config(const std::string& text) {
    // An ofstream does not create missing folders, so without this the text would be dropped
    // silently.
    std::filesystem::create_directories(Paths::appSupport());
    std::ofstream(PreferencesStore::path()) << text;
  }
  TempDir home;
};

// ORVANE_DB_PATH is cleared before the first database lookup, so a value inherited from the shell
// cannot decide the result, and again at the end so that later tests do not see it.
TEST_F(PreferencesTest, PathsFollowTheHomeFolder) {
  EXPECT_EQ(Paths::appSupport(), home / ".local/share/orvane");
  EXPECT_EQ(Paths::logsDir(), home / ".local/state/orvane/log");
  EXPECT_EQ(Paths::launchAgentPlist(), home / "Library/LaunchAgents/com.quelk.orvane.zozire.plist");
  EXPECT_EQ(PreferencesStore::path(), home / ".local/share/orvane/config.json");
  ::unsetenv("ORVANE_DB_PATH");
  EXPECT_EQ(gateway_database_path(), home / ".local/share/orvane/orvane.db");
  ::setenv("ORVANE_DB_PATH", "/elsewhere/g.db", 1);
  EXPECT_EQ(gateway_database_path(), "/elsewhere/g.db");
  ::unsetenv("ORVANE_DB_PATH");
}

struct LoadCase {
  const char* name;
  // An empty string is a different case from none: the file then exists but holds no JSON.
  std::optional<std::string> file;  // none: no config.json
  std::function<void(Preferences&)> expect;  // applied to the defaults
};

// A file is taken whole or not at all. The unknown networkAccess text "wifi" also discards the
// valid port 9000 beside it, so the result has the default port 8181. Unknown keys, on the other
// hand, do not spoil a file.
TEST_F(PreferencesTest, LoadingIsATableOfFiles) {
  // Marks the cases whose file must read exactly like the defaults.
  const auto same = [](Preferences&) {};
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, same},
      {"port only", R"({ "port": 9000 })", [](Preferences& p) { p.port = 9000; }},
      {"port as text", R"({"port":"9000"})", same},
      {"port out of range", R"({"port":70000})", same},
      {"negative port", R"({"port":-1})", same},
      {"enum text unknown", R"({"networkAccess":"wifi","port":9000})", same},
      {"lan and per-action", R"({"networkAccess":"lan","consentMode":"per-action"})",
       [](Preferences& p) {
         // In the file the two enums are the texts "lan" and "per-action".
         p.networkAccess = NetworkAccess::lanReachable;
         p.consentMode = ConsentMode::perAction;
       }},
      {"null override reads as absent", R"({"inferenceCtxSizeOverride":null,"inferenceNGPULayersOverride":-1})",
       [](Preferences& p) { p.inferenceNGPULayersOverride = -1; }},
      {"override of the wrong sign", R"({"inferenceParallelOverride":-2})", same},
      {"unknown key ignored", R"({"futureKey":{"a":1},"autoOpenConsole":false})",
       [](Preferences& p) { p.autoOpenConsole = false; }},
      {"bool as number", R"({"firstRunComplete":1})", same},
      {"map of wrong values", R"({"modelPorts":{"a":"8100"}})", same},
      {"maps and lists",
       R"({"installedModelIds":["m1","m2"],"modelPorts":{"m1":8100},"watchdogByModel":{"m1":false},"acceptedLicenses":["apache-2.0"]})",
       [](Preferences& p) {
         // Lists and maps from the file are taken over entry by entry, including a false in
         // watchdogByModel, which is not the same as a missing entry.
         p.installedModelIds = {"m1", "m2"};
         p.modelPorts = {{"m1", 8100}};
         p.watchdogByModel = {{"m1", false}};
         p.acceptedLicenses = {"apache-2.0"};
       }},
      {"not JSON", "{port: 9000", same},
      {"not an object", "[1,2]", same},
      {"empty file", "", same},
  };
  for (const auto& c : cases) {
    // Without this the file of the previous case would still be there, and a case without a file
    // would read it.
    std::filesystem::remove_all(Paths::appSupport());
    if (c.file) write_config(*c.file);
    Preferences expected = Preferences::defaults();
    c.expect(expected);
    // The case name is printed on a mismatch, since the line number is the same for the whole
    // table.
    EXPECT_EQ(PreferencesStore::load(), expected) << c.name;
  }
}

// These values are also what a missing or refused file loads as, so changing one changes the
// behaviour of installations without a readable config.json.
TEST_F(PreferencesTest, DefaultsAreThoseOfTheFile) {
  const auto p = Preferences::defaults();
  EXPECT_EQ(p.networkAccess, NetworkAccess::localOnly);
  EXPECT_EQ(p.port, 8181);
  EXPECT_TRUE(p.autoOpenConsole);
  EXPECT_EQ(p.inferenceServerVariant, "mainline");
  EXPECT_EQ(p.inferenceCacheTypeK, "q8_0");
  EXPECT_EQ(p.inferenceCacheTypeV, "q8_0");
  EXPECT_EQ(p.consentMode, ConsentMode::summary);
}

TEST_F(PreferencesTest, SavingWritesEveryKeySortedAndCreatesTheFolders) {
  Preferences p;
  // Given in reverse order on purpose: the text below must list a-model first.
  p.modelPorts = {{"b-model", 8101}, {"a-model", 8100}};
  p.startOnLaunchByModel = {{"z", true}};
  PreferencesStore::save(p);
  // Saving creates the log folder too, not just the folder of config.json.
  EXPECT_TRUE(std::filesystem::is_directory(Paths::logsDir()));
  const auto text = slurp(PreferencesStore::path());
  // The whole text is compared, which fixes the sorted keys, the indent of two spaces and the
  // final line break. Overrides that are not set do not appear at all, while empty lists and maps
  // do.
  EXPECT_EQ(text,
            "{\n"
            "  \"acceptedLicenses\": [],\n"
            "  \"autoOpenConsole\": true,\n"
            "  \"consentMode\": \"summary\",\n"
            "  \"firstRunComplete\": false,\n"
            "  \"inferenceCacheTypeK\": \"q8_0\",\n"
            "  \"inferenceCacheTypeV\": \"q8_0\",\n"
            "  \"inferenceServerVariant\": \"mainline\",\n"
            "  \"inferenceSettingsCustomized\": false,\n"
            "  \"installedModelIds\": [],\n"
            "  \"localModelBannerDismissed\": false,\n"
            "  \"modelPorts\": {\n"
            "    \"a-model\": 8100,\n"
            "    \"b-model\": 8101\n"
            "  },\n"
            "  \"mtpEnabledByModel\": {},\n"
            "  \"networkAccess\": \"local\",\n"
            "  \"port\": 8181,\n"
            "  \"startOnLaunchByModel\": {\n"
            "    \"z\": true\n"
            "  },\n"
            "  \"startOnLogin\": false,\n"
            "  \"watchdogByModel\": {}\n"
            "}\n");
  EXPECT_EQ(PreferencesStore::load(), p);

  // Once set, an override appears in the file. The value -1 is legal for the GPU layers and must
  // come back as -1, not as absent.
  p.inferenceCtxSizeOverride = 8192;
  p.inferenceNGPULayersOverride = -1;
  PreferencesStore::save(p);
  EXPECT_NE(slurp(PreferencesStore::path()).find("\"inferenceCtxSizeOverride\": 8192"), std::string::npos);
  EXPECT_EQ(PreferencesStore::load(), p);
}

TEST_F(PreferencesTest, UnknownKeysAreGoneAfterTheNextSave) {
  write_config(R"({"port":9000,"futureKey":true})");
  // update loads the file, applies the change and saves the result. The struct has no place for
  // futureKey, so the key is lost on the way, while port 9000 is carried over.
  PreferencesStore::update([](Preferences& p) { p.firstRunComplete = true; });
  const auto text = slurp(PreferencesStore::path());
  EXPECT_EQ(text.find("futureKey"), std::string::npos);
  EXPECT_NE(text.find("\"port\": 9000"), std::string::npos);
}

TEST_F(PreferencesTest, AnUndecodableFileIsSetAsideOnceBeforeTheFirstSave) {
  auto log = std::make_shared<orvane_platform::CapturingSystemLog>();
  orvane_platform::set_system_log(log);
  // The text in port makes the whole file unreadable as preferences, although its model list is
  // valid; that list is what would be lost if the file were simply overwritten.
  write_config(R"({"port":"not a number","installedModelIds":["keep-me"]})");
  EXPECT_EQ(PreferencesStore::load(), Preferences::defaults());
  PreferencesStore::update([](Preferences& p) { p.port = 8182; });
  // The first update has already written a good file, so this one must neither set anything aside
  // nor log a second line.
  PreferencesStore::update([](Preferences& p) { p.port = 8183; });
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(Paths::appSupport())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("config.json.bad-")) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  // The file set aside still has its old content, so the model id can be recovered by hand.
  EXPECT_NE(slurp(aside[0]).find("keep-me"), std::string::npos);
  EXPECT_EQ(PreferencesStore::load().port, 8183);
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_NE(log->lines()[0].message.find("config.json.bad-"), std::string::npos);
  orvane_platform::set_system_log(nullptr);
}

TEST_F(PreferencesTest, ConcurrentChangesInOneProcessAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        // Load, change and save must happen as one step. If two threads loaded the same list, the
        // later save would drop the entry of the earlier one and the count would end below 4 x 10
        // = 40.
        PreferencesStore::update(
            [&](Preferences& p) { p.installedModelIds.push_back(std::to_string(t) + "-" + std::to_string(i)); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(PreferencesStore::load().installedModelIds.size(), 40u);
}

TEST_F(PreferencesTest, ASaveThatFailsLeavesThePreviousFile) {
  PreferencesStore::save(Preferences::defaults());
  // The earlier content is kept for comparison: encoding has to fail before the existing file is
  // touched, or the user would be left with an empty or partial one.
  const auto before = slurp(PreferencesStore::path());
  Preferences bad;
  bad.installedModelIds = {"\xff"};  // not UTF-8: cannot be encoded
  EXPECT_ANY_THROW(PreferencesStore::save(bad));
  EXPECT_EQ(slurp(PreferencesStore::path()), before);
}

} // namespace
} // namespace orvane_companion
