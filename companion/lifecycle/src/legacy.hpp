#pragma once
// Leftovers of an older generation of the product: secrets kept as separate
// keychain items and the gateway run as a per-user launch agent. At every
// launch they are looked for; the user confirms their removal by typing
// RESET; they are removed and each action reported in one line. Secrets of
// the old installation are not migrated.
//
// The keychain and the launch-agent control are interfaces. Their Linux
// implementations find no keychain item and boot nothing out (reported as
// not loaded); the launch-agent file is a plain file test at its path.
#include "companion/ui/src/alerts.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace orvane_lifecycle {

// Status of a keychain call: 0 success, -25300 item not found.
inline constexpr int keychain_success = 0;
inline constexpr int keychain_item_not_found = -25300;

class LegacyKeychain {
 public:
  virtual ~LegacyKeychain() = default;
  // A generic password with service "com.quelk.orvane." + purpose for the
  // current user exists.
  virtual bool exists(const std::string& purpose) = 0;
  // Deletes it; the status of the call.
  virtual int remove(const std::string& purpose) = 0;
};

class LaunchAgentControl {
 public:
  virtual ~LaunchAgentControl() = default;
  // Boots the agent with `label` out of the user's session: the tool's exit
  // status, or the text of the error that kept it from starting.
  virtual std::expected<int, std::string> bootout(const std::string& label) = 0;
};

// Linux: no keychain items; nothing loaded (exit status 3, "No such process").
std::shared_ptr<LegacyKeychain> linux_keychain();
std::shared_ptr<LaunchAgentControl> linux_launch_agent_control();

struct LegacyDetector {
  struct Report {
    std::vector<std::string> keychainPurposes;  // among "master_key", "console_token", "api_key"
    bool legacyPlistExists = false;
    std::string launchAgentPlistPath;           // Paths::launchAgentPlist()
    bool empty() const { return keychainPurposes.empty() && !legacyPlistExists; }
  };

  static inline const std::vector<std::string> purposes{"master_key", "console_token", "api_key"};
  static inline const std::string launchAgentLabel = "com.quelk.orvane.zozire";

  static Report detect(LegacyKeychain& keychain);
  static Report detect();
  static bool existsInKeychain(LegacyKeychain& keychain, const std::string& purpose);
  // Removes what the report names; one line per action, joined by "\n".
  static std::string wipe(const Report& report, LegacyKeychain& keychain, LaunchAgentControl& launchctl);
  static std::string wipe(const Report& report);

  // The report's lines.
  static std::string keychainLine(const std::string& purpose, int status);
  static std::string bootoutLine(const std::expected<int, std::string>& outcome);
  static std::string removePlistLine(const std::string& plistPath, const std::string& error);
};

struct LegacyWipePrompt {
  static orvane_ui::AlertSpec alert(const LegacyDetector::Report& report);
  // "Wipe and continue" pressed with exactly "RESET" typed.
  static bool confirmed(const orvane_ui::AlertAnswer& answer);
  static bool runModal(const LegacyDetector::Report& report, orvane_ui::Alerts& alerts);
};

} // namespace orvane_lifecycle
