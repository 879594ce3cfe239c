#pragma once
// Application updates. An update needs a signed feed and a key to check the
// signatures with; a build without that key is unconfigured: it never
// contacts a feed and answers a user's check with a notice. Linux has no
// update framework, so builds here are unconfigured; the feed choice (three
// feeds probed with HEAD) is kept for a build that has one.
#include "companion/platform/src/http_client.hpp"
#include "companion/ui/src/notifications.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane_lifecycle {

// The three feed addresses (build settings; empty by default).
struct UpdateFeeds {
  std::string primary;    // ".../desktop/macos/appcast.xml" on the primary host
  std::string alternate;  // the same path on the alternate host
  std::string fallback;
  static UpdateFeeds from_build();
};

// Answers the update framework's questions.
class AppUpdateDelegate {
 public:
  explicit AppUpdateDelegate(UpdateFeeds feeds = UpdateFeeds::from_build(), double probe_timeout = 3);
  ~AppUpdateDelegate();
  AppUpdateDelegate(const AppUpdateDelegate&) = delete;
  AppUpdateDelegate& operator=(const AppUpdateDelegate&) = delete;

  // The found-update callback; the menu bar sets it.
  std::function<void(const std::string& update)> onUpdateFound;

  // The feed to use: the primary when it answers, else the alternate (logged),
  // else the fallback unprobed (logged). Blocks up to about 4 s per probe.
  std::string feedURLString() const;
  // The framework found an update: onUpdateFound on the main loop.
  void didFindValidUpdate(const std::string& update);

  // HEAD `url` answers 200 to 399 within `timeout` (waiting at most one
  // second more). Text that is not an http or https URL is not reachable.
  static bool isReachable(const std::string& url, double timeout);
  static bool isReachable(orvane_platform::HttpClient& http, const std::string& url, double timeout);

 private:
  UpdateFeeds feeds_;
  double probe_timeout_;
  // Expires with the delegate: a found-update report queued for the main
  // loop is dropped once the delegate is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The update framework's controller as the manager uses it.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
  // Starts the updater; the error's text when it cannot.
  virtual std::optional<std::string> startUpdater() = 0;
  virtual void checkForUpdates() = 0;
};

class AppUpdateManager {
 public:
  // Builds the framework's controller for a configured build; none where
  // there is no framework (Linux).
  using ControllerFactory =
      std::function<std::unique_ptr<UpdaterController>(AppUpdateDelegate& delegate, bool startBackgroundChecks)>;

  // With the build's key entry and no framework.
  AppUpdateManager(bool startBackgroundChecks, std::shared_ptr<orvane_ui::Notifications> notifications);
  AppUpdateManager(bool startBackgroundChecks, std::shared_ptr<orvane_ui::Notifications> notifications,
                   std::string publicKeyEntry, ControllerFactory factory);

  bool isConfigured() const { return isConfigured_; }
  AppUpdateDelegate* delegateProxy() const { return delegateProxy_.get(); }

  void startUpdater();
  // A user's check; `sender` is the menu action's sender, unused here.
  void checkForUpdates(const void* sender = nullptr);

  // The key entry the build leaves when no key was configured.
  static constexpr const char* unexpandedKeyPlaceholder = "$(ORVANE_UPDATE_PUBLIC_KEY)";
  // The build's key entry (empty: none).
  static std::string buildPublicKeyEntry();

 private:
  void notifyFailure(const std::string& title, const std::string& body);

  std::shared_ptr<orvane_ui::Notifications> notifications_;
  bool isConfigured_ = false;
  std::unique_ptr<AppUpdateDelegate> delegateProxy_;
  std::unique_ptr<UpdaterController> updaterController_;
};

} // namespace orvane_lifecycle
