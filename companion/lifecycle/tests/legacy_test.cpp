// The legacy clean-up: detection, the confirmation prompt, the RESET rule and
// the wipe report.
#include "companion/lifecycle/src/legacy.hpp"
#include "companion/ui/testing/headless.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace orvane_lifecycle {
namespace {

namespace fs = std::filesystem;

class FakeKeychain final : public LegacyKeychain {
 public:
  std::map<std::string, int> items;  // purpose -> status of the delete
  std::vector<std::string> removed;
  bool exists(const std::string& purpose) override { return items.contains(purpose); }
  int remove(const std::string& purpose) override {
    removed.push_back(purpose);
    return items.at(purpose);
  }
};

// Answers each bootout with the same outcome: a number is the tool's exit status, an unexpected
// string means the tool could not be started.
class FakeLaunchctl final : public LaunchAgentControl {
 public:
  std::expected<int, std::string> outcome = 0;
  std::vector<std::string> labels;
  std::expected<int, std::string> bootout(const std::string& label) override {
    labels.push_back(label);
    return outcome;
  }
};

// Gives each test its own temporary HOME, so detection and removal work on a plist below home_ and
// not on the one of the user running the tests.
class LegacyTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  std::string plist() const { return home_ / "Library/LaunchAgents/com.quelk.orvane.zozire.plist"; }
  void write_plist() {
    // An ofstream does not create missing folders, so these must exist first. The temporary stream
    // closes at the end of its statement, which puts the file on disk before the next detect().
    fs::create_directories(fs::path(plist()).parent_path());
    std::ofstream(plist()) << "<plist/>";
  }
  orvane_test::TempDir home_;
};

TEST_F(LegacyTest, LinuxFindsNothingUntilTheOldAgentFileExists) {
  auto report = LegacyDetector::detect();
  EXPECT_TRUE(report.empty());
  // The path is filled in even when no file is there; emptiness therefore can't be judged by the
  // path.
  EXPECT_EQ(report.launchAgentPlistPath, plist());
  EXPECT_EQ(LegacyDetector::wipe(report), "");

  write_plist();
  report = LegacyDetector::detect();
  EXPECT_TRUE(report.keychainPurposes.empty());
  EXPECT_TRUE(report.legacyPlistExists);
  // The Linux launch-agent control reports "not loaded"; the file still goes.
  EXPECT_EQ(LegacyDetector::wipe(report),
            "\u00b7 launchctl bootout com.quelk.orvane.zozire: exit 3 (often means already gone)\n"
            "\u2713 removed com.quelk.orvane.zozire.plist");
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(LegacyTest, PromptListsEachLeftoverAndNeedsExactlyReset) {
  LegacyDetector::Report only_plist{{}, true, plist()};
  auto spec = LegacyWipePrompt::alert(only_plist);
  EXPECT_EQ(spec.style, orvane_ui::AlertStyle::warning);
  EXPECT_EQ(spec.message, "Orvane has a new architecture");
  EXPECT_EQ(spec.informative,
            "An older Orvane install was detected on this Mac. The new version stores secrets in a single encrypted "
            "vault unlocked by a master password. Your old data cannot be migrated.\n\nWhat will be deleted:"
            "\n  \u2022 LaunchAgent: com.quelk.orvane.zozire.plist"
            "\n\nThe audit database is preserved.\n\nType RESET below to confirm. Anything else cancels.");
  EXPECT_EQ(spec.buttons, (std::vector<std::string>{"Wipe and continue", "Quit"}));
  EXPECT_EQ(spec.text_field_placeholder, "Type RESET to confirm");

  LegacyDetector::Report all{{"master_key", "api_key"}, true, plist()};
  // The pattern runs from the heading to the blank line after the list, so an extra, missing or
  // reordered entry would break the match.
  EXPECT_NE(LegacyWipePrompt::alert(all).informative.find(
                "What will be deleted:\n  \u2022 Keychain item 'master_key'\n  \u2022 Keychain item 'api_key'\n"
                "  \u2022 LaunchAgent: com.quelk.orvane.zozire.plist\n\n"),
            std::string::npos);

  // Button 0 is "Wipe and continue" and 1 is "Quit". Confirmation takes both button 0 and the
  // exact text: neither case nor surrounding white space is forgiven, and the right word with Quit
  // still cancels.
  const struct {
    std::size_t button;
    std::string text;
    bool confirmed;
  } cases[] = {
      {0, "RESET", true}, {0, "reset", false}, {0, " RESET", false}, {0, "RESET\n", false},
      {0, "", false},     {1, "RESET", false},
  };
  for (const auto& c : cases) {
    // A new UI for each case keeps the alert count at one.
    orvane_ui::HeadlessUi ui;
    ui.script_answer({c.button, c.text});
    EXPECT_EQ(LegacyWipePrompt::runModal(only_plist, ui), c.confirmed) << c.button << " '" << c.text << "'";
    ASSERT_EQ(ui.alerts().size(), 1u);
    EXPECT_EQ(ui.alerts()[0].message, "Orvane has a new architecture");
  }
}

TEST_F(LegacyTest, WipeReportsEveryActionInOrder) {
  FakeKeychain keychain;
  // One status for each outcome the report tells apart: 0 is deleted, -25300 is already absent,
  // and -25293 stands for the other failures, printed with its number.
  keychain.items = {{"master_key", 0}, {"console_token", -25300}, {"api_key", -25293}};
  auto report = LegacyDetector::detect(keychain);
  // The map would iterate api_key first, so this order comes from the detector's own list.
  EXPECT_EQ(report.keychainPurposes, (std::vector<std::string>{"master_key", "console_token", "api_key"}));
  EXPECT_FALSE(report.legacyPlistExists);

  write_plist();
  // The file was written after detection, so the flag is set by hand to bring keychain and agent
  // steps into one report.
  report.legacyPlistExists = true;
  FakeLaunchctl launchctl;
  EXPECT_EQ(LegacyDetector::wipe(report, keychain, launchctl),
            "\u2713 Keychain item deleted: master_key\n"
            "\u00b7 Keychain item already absent: console_token\n"
            "\u2717 Keychain delete failed (api_key): OSStatus=-25293\n"
            "\u2713 launchctl bootout com.quelk.orvane.zozire\n"
            "\u2713 removed com.quelk.orvane.zozire.plist");
  EXPECT_EQ(launchctl.labels, (std::vector<std::string>{"com.quelk.orvane.zozire"}));

  // The file vanished meanwhile and the tool could not start: both reported.
  launchctl.outcome = std::unexpected(std::string("No such file or directory"));
  // The wipe above removed the plist, yet the flag still says it exists, so the removal is tried
  // and fails. The launch failure before it does not end the wipe.
  EXPECT_EQ(LegacyDetector::wipe({{}, true, plist()}, keychain, launchctl),
            "\u2717 launchctl bootout spawn failed: No such file or directory\n"
            "\u2717 remove plist failed: No such file or directory");
}

} // namespace
} // namespace orvane_lifecycle
