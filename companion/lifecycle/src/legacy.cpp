#include "companion/lifecycle/src/legacy.hpp"

#include "companion/app/src/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvane_lifecycle {

namespace {

// This system never kept secrets in a keychain.
class NoKeychain final : public LegacyKeychain {
 public:
  bool exists(const std::string&) override { return false; }
  int remove(const std::string&) override { return keychain_item_not_found; }
};

// No launch agents here: nothing is ever loaded, which launchctl reports
// with exit status 3 ("No such process").
class NoLaunchAgents final : public LaunchAgentControl {
 public:
  std::expected<int, std::string> bootout(const std::string&) override { return 3; }
};

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

} // namespace

std::shared_ptr<LegacyKeychain> linux_keychain() { return std::make_shared<NoKeychain>(); }
std::shared_ptr<LaunchAgentControl> linux_launch_agent_control() { return std::make_shared<NoLaunchAgents>(); }

bool LegacyDetector::existsInKeychain(LegacyKeychain& keychain, const std::string& purpose) {
  return keychain.exists(purpose);
}

// Purposes are probed in the order of the purposes list, and that order carries over to the
// prompt's bullets and to the lines of the wipe.
LegacyDetector::Report LegacyDetector::detect(LegacyKeychain& keychain) {
  Report report;
  for (const auto& purpose : purposes) {
    if (existsInKeychain(keychain, purpose)) report.keychainPurposes.push_back(purpose);
  }
  report.launchAgentPlistPath = orvane_companion::Paths::launchAgentPlist();
  struct stat info{};
  // A stat that fails for whatever reason, not just a missing file, counts as no plist. The path
  // is kept in the report even then, so legacyPlistExists has to be checked before the path is
  // used.
  report.legacyPlistExists = ::stat(report.launchAgentPlistPath.c_str(), &info) == 0;
  return report;
}

LegacyDetector::Report LegacyDetector::detect() { return detect(*linux_keychain()); }

std::string LegacyDetector::keychainLine(const std::string& purpose, int status) {
  if (status == keychain_success) return "\u2713 Keychain item deleted: " + purpose;
  if (status == keychain_item_not_found) return "\u00b7 Keychain item already absent: " + purpose;
  return "\u2717 Keychain delete failed (" + purpose + "): OSStatus=" + std::to_string(status);
}

// Three outcomes are kept apart: the tool could not be started, it ended with 0, or it ended with
// another status. The Linux control's 3 takes the last branch and reads "exit 3 (often means
// already gone)", a neutral line rather than a failure.
std::string LegacyDetector::bootoutLine(const std::expected<int, std::string>& outcome) {
  if (!outcome) return "\u2717 launchctl bootout spawn failed: " + outcome.error();
  if (*outcome == 0) return "\u2713 launchctl bootout " + launchAgentLabel;
  return "\u00b7 launchctl bootout " + launchAgentLabel + ": exit " + std::to_string(*outcome) +
         " (often means already gone)";
}

std::string LegacyDetector::removePlistLine(const std::string& plistPath, const std::string& error) {
  if (error.empty()) return "\u2713 removed " + file_name(plistPath);
  return "\u2717 remove plist failed: " + error;
}

// A failed step adds its line and the next step still runs, so one stubborn item does not keep the
// others from being removed. An empty report touches nothing and gives an empty string.
std::string LegacyDetector::wipe(const Report& report, LegacyKeychain& keychain, LaunchAgentControl& launchctl) {
  std::vector<std::string> lines;
  for (const auto& purpose : report.keychainPurposes) lines.push_back(keychainLine(purpose, keychain.remove(purpose)));
  if (report.legacyPlistExists) {
    lines.push_back(bootoutLine(launchctl.bootout(launchAgentLabel)));
    std::string error;
    // errno is turned into text at once, before another call can overwrite it. An empty error
    // string is what removePlistLine takes as success.
    if (::unlink(report.launchAgentPlistPath.c_str()) != 0) error = std::strerror(errno);
    lines.push_back(removePlistLine(report.launchAgentPlistPath, error));
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::string LegacyDetector::wipe(const Report& report) {
  return wipe(report, *linux_keychain(), *linux_launch_agent_control());
}

orvane_ui::AlertSpec LegacyWipePrompt::alert(const LegacyDetector::Report& report) {
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::warning;
  spec.message = "Orvane has a new architecture";
  std::string text =
      "An older Orvane install was detected on this Mac. The new version stores secrets in a single encrypted "
      "vault unlocked by a master password. Your old data cannot be migrated.\n\nWhat will be deleted:";
  for (const auto& purpose : report.keychainPurposes) text += "\n  \u2022 Keychain item '" + purpose + "'";
  if (report.legacyPlistExists) text += "\n  \u2022 LaunchAgent: " + file_name(report.launchAgentPlistPath);
  text += "\n\nThe audit database is preserved.\n\n";
  text += "Type RESET below to confirm. Anything else cancels.";
  spec.informative = std::move(text);
  spec.text_field_placeholder = "Type RESET to confirm";
  spec.buttons = {"Wipe and continue", "Quit"};
  return spec;
}

// Button 0 is the first entry of spec.buttons, "Wipe and continue", so reordering the buttons in
// alert() would change what is confirmed here. The text is compared exactly: "reset" or "RESET "
// cancels.
bool LegacyWipePrompt::confirmed(const orvane_ui::AlertAnswer& answer) {
  return answer.button == 0 && answer.text == "RESET";
}

bool LegacyWipePrompt::runModal(const LegacyDetector::Report& report, orvane_ui::Alerts& alerts) {
  return confirmed(alerts.run_modal(alert(report)));
}

} // namespace orvane_lifecycle
