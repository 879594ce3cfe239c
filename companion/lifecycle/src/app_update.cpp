/*
 * Chooses an update feed by probing addresses and puts an optional updater controller behind a
 * manager that still works without one. The manager's constructor creates a delegate, hands it by
 * reference to the factory and keeps both only when the factory returns a controller. From then
 * on, start and check calls go to that controller; without one, a start does nothing and a user's
 * check ends in a notification. The delegate serves the controller from the other side, naming the
 * feed and passing a found update to the main loop.
 */
#include "companion/lifecycle/src/app_update.hpp"

#include "companion/lifecycle/src/environment.hpp"
#include "companion/platform/src/system_log.hpp"

#include <chrono>

namespace orvane_lifecycle {

namespace {

// Trims blanks, tabs and line breaks from both ends.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  // Text of blanks alone must return here, because substr would throw when given npos as its
  // start.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool is_http_url(const std::string& text) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix = scheme;
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
      // A host must follow, and no blank or control character anywhere.
      if (text[prefix.size()] == '/') return false;
      for (const char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
      }
      return true;
    }
  }
  return false;
}

} // namespace

UpdateFeeds UpdateFeeds::from_build() {
  return {ORVANE_UPDATE_FEED_URL, ORVANE_UPDATE_FEED_ALTERNATE_URL, ORVANE_UPDATE_FEED_FALLBACK_URL};
}

AppUpdateDelegate::AppUpdateDelegate(UpdateFeeds feeds, double probe_timeout)
    : feeds_(std::move(feeds)), probe_timeout_(probe_timeout) {}

AppUpdateDelegate::~AppUpdateDelegate() = default;

std::string AppUpdateDelegate::feedURLString() const {
  // An empty or malformed feed fails the URL test without a request, so it costs no waiting time.
  // At most two probes run; the fallback is returned as it stands, even when it is empty.
  if (isReachable(feeds_.primary, probe_timeout_)) return feeds_.primary;
  auto& log = orvane_platform::system_log();
  if (isReachable(feeds_.alternate, probe_timeout_)) {
    log.write(orvane_platform::SystemLogLevel::notice,
              "AppUpdateDelegate: primary update feed unreachable; using the alternate feed " + feeds_.alternate);
    return feeds_.alternate;
  }
  log.write(orvane_platform::SystemLogLevel::notice,
            "AppUpdateDelegate: primary and alternate update feeds unreachable; using the fallback feed " +
                feeds_.fallback);
  return feeds_.fallback;
}

void AppUpdateDelegate::didFindValidUpdate(const std::string& update) {
  const auto environment = current_environment();
  // The task holds a weak pointer because it may run after the delegate has gone. The test and the
  // callback share one main-loop task, so a delegate destroyed on that loop cannot vanish between
  // them.
  std::weak_ptr<bool> alive = alive_;
  environment.runtime.main->post([this, alive, update] {
    if (alive.expired()) return;
    // The callback is read when the task runs, so one set after the report was queued is still
    // called.
    if (onUpdateFound) onUpdateFound(update);
  });
}

bool AppUpdateDelegate::isReachable(const std::string& url, double timeout) {
  return isReachable(*current_environment().http, url, timeout);
}

bool AppUpdateDelegate::isReachable(orvane_platform::HttpClient& http, const std::string& url, double timeout) {
  if (!is_http_url(url)) return false;
  orvane_platform::HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  // The client's own limit stands for both the request's time-out and the
  // wait of one second more: it never answers later than that.
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  const auto response = http.send(request);
  // A transport error or a time-out leaves no response and counts as unreachable. Redirect
  // statuses count as an answer.
  return response && response->status >= 200 && response->status <= 399;
}

std::string AppUpdateManager::buildPublicKeyEntry() { return ORVANE_UPDATE_PUBLIC_KEY; }

// The null factory becomes an empty function, so this constructor ends unconfigured whatever the
// key entry holds.
AppUpdateManager::AppUpdateManager(bool startBackgroundChecks, std::shared_ptr<orvane_ui::Notifications> notifications)
    : AppUpdateManager(startBackgroundChecks, std::move(notifications), buildPublicKeyEntry(), nullptr) {}

AppUpdateManager::AppUpdateManager(bool startBackgroundChecks, std::shared_ptr<orvane_ui::Notifications> notifications,
                                   std::string publicKeyEntry, ControllerFactory factory)
    : notifications_(std::move(notifications)) {
  const std::string key = trimmed(publicKeyEntry);
  if (!key.empty() && key != unexpandedKeyPlaceholder && factory) {
    // The delegate lives on the heap, so the reference given to the factory stays valid when
    // ownership moves to the member. If no controller comes back, the delegate dies at the end of
    // this block, and the factory must not have kept the reference.
    auto delegate = std::make_unique<AppUpdateDelegate>();
    auto controller = factory(*delegate, startBackgroundChecks);
    if (controller) {
      delegateProxy_ = std::move(delegate);
      updaterController_ = std::move(controller);
      isConfigured_ = true;
      return;
    }
  }
  orvane_platform::system_log().write(
      orvane_platform::SystemLogLevel::notice,
      key.empty() || key == unexpandedKeyPlaceholder
          ? "AppUpdateManager: automatic updates are disabled for this build (no update-signing key)"
          : "AppUpdateManager: automatic updates are disabled for this build (no update framework)");
}

void AppUpdateManager::startUpdater() {
  if (!updaterController_) return;
  // A returned value means failure: the user sees a general text, and only the log receives the
  // error's detail.
  if (const auto error = updaterController_->startUpdater()) {
    notifyFailure("Background update check unavailable",
                  "Orvane could not start its update checker. Updates will be retried later.");
    orvane_platform::system_log().write(orvane_platform::SystemLogLevel::error,
                                        "AppUpdateManager: failed to start the updater: " + *error);
  }
}

void AppUpdateManager::checkForUpdates(const void*) {
  if (updaterController_) {
    updaterController_->checkForUpdates();
    return;
  }
  notifyFailure("Updates not available yet", "Auto-update will be enabled in a future Orvane release.");
}

void AppUpdateManager::notifyFailure(const std::string& title, const std::string& body) {
  if (notifications_) notifications_->post(title, body);
}

} // namespace orvane_lifecycle
