// Application updates: the unconfigured manager of this build, the rules of
// a configured one, and the feed choice against loopback feeds.
#include "companion/lifecycle/src/app_update.hpp"
#include "companion/lifecycle/src/environment.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/platform/src/system_log.hpp"
#include "companion/ui/testing/headless.hpp"
#include "tests/fixtures/fake_upstream.hpp"

#include <gtest/gtest.h>

#include <future>

namespace orvane_lifecycle {
namespace {

using orvane_test::FakeUpstream;
using orvane_test::Reply;

// Routes the system log into memory for the length of a test and puts the syslog sink back
// afterwards, because the sink is global to the process and would otherwise leak into later tests.
// Notices go to a headless UI, so what the user would be told can be read back.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { orvane_platform::set_system_log(log_); }
  void TearDown() override { orvane_platform::set_system_log(orvane_platform::syslog_sink()); }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) out.push_back(line.message);
    return out;
  }
  std::shared_ptr<orvane_platform::CapturingSystemLog> log_ = std::make_shared<orvane_platform::CapturingSystemLog>();
  std::shared_ptr<orvane_ui::HeadlessUi> ui_ = std::make_shared<orvane_ui::HeadlessUi>();
};

// Stands in for the update framework: it counts calls and, when start_error is set, reports that
// text as the reason the start failed.
class FakeController final : public UpdaterController {
 public:
  std::optional<std::string> start_error;
  int starts = 0, checks = 0;
  std::optional<std::string> startUpdater() override {
    ++starts;
    return start_error;
  }
  void checkForUpdates() override { ++checks; }
};

TEST_F(UpdateTest, ThisBuildIsUnconfiguredAndSaysSoOnEveryCheck) {
  AppUpdateManager manager(true, ui_);
  EXPECT_FALSE(manager.isConfigured());
  EXPECT_EQ(manager.delegateProxy(), nullptr);
  // The whole log is compared, so the constructor has to explain itself in exactly one line.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "AppUpdateManager: automatic updates are disabled for this build (no update-signing key)"}));
  // Starting an unconfigured manager is silent, while a check made by the user is answered. The
  // two checks below give two notices, which shows that the message is not limited to once.
  manager.startUpdater();
  EXPECT_TRUE(ui_->notices().empty());
  manager.checkForUpdates();
  manager.checkForUpdates();
  ASSERT_EQ(ui_->notices().size(), 2u);
  EXPECT_EQ(ui_->notices()[0].title, "Updates not available yet");
  EXPECT_EQ(ui_->notices()[0].body, "Auto-update will be enabled in a future Orvane release.");
}

// The factory leaves a pointer to the controller it made, so a null pointer afterwards proves that
// it was not called. The pointer is borrowed: the manager owns the controller, and made may be
// used only while that manager lives.
TEST_F(UpdateTest, KeyEntryDecidesWhetherAControllerIsMade) {
  FakeController* made = nullptr;
  bool background = false;
  auto factory = [&](AppUpdateDelegate&, bool start_background) {
    background = start_background;
    auto controller = std::make_unique<FakeController>();
    made = controller.get();
    return controller;
  };
  // Four keys that count as no key: empty, blanks alone, the placeholder, and the placeholder with
  // blanks around it. The last one shows that the key is trimmed before it is compared.
  for (const std::string& key : std::vector<std::string>{"", " \t\n", AppUpdateManager::unexpandedKeyPlaceholder,
                                std::string("  ") + AppUpdateManager::unexpandedKeyPlaceholder + "\n"}) {
    AppUpdateManager manager(true, ui_, key, factory);
    EXPECT_FALSE(manager.isConfigured()) << "'" << key << "'";
    EXPECT_EQ(made, nullptr);
  }
  // A key, but no update framework here.
  EXPECT_FALSE(AppUpdateManager(true, ui_, "pk", nullptr).isConfigured());

  // The key is padded to show that surrounding blanks do not spoil a real one. Passing false here,
  // against true above, lets the background check prove that the flag reaches the factory
  // unchanged.
  AppUpdateManager manager(false, ui_, "\n  pk  \n", factory);
  ASSERT_TRUE(manager.isConfigured());
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(background);
  EXPECT_NE(manager.delegateProxy(), nullptr);
  // With a controller present the check is handed on to it, and the manager adds no notice of its
  // own.
  manager.checkForUpdates();
  EXPECT_EQ(made->checks, 1);
  EXPECT_TRUE(ui_->notices().empty());

  // A failed start is told once, by notice and system log.
  made->start_error = "no network";
  manager.startUpdater();
  ASSERT_EQ(ui_->notices().size(), 1u);
  EXPECT_EQ(ui_->notices()[0].title, "Background update check unavailable");
  EXPECT_EQ(ui_->notices()[0].body, "Orvane could not start its update checker. Updates will be retried later.");
  EXPECT_EQ(log_lines().back(), "AppUpdateManager: failed to start the updater: no network");
}

// Walks through the three choices in order of preference. Each step makes a new delegate, while
// the feeds' replies and the captured log carry over from one step to the next, so later
// expectations build on earlier ones.
TEST_F(UpdateTest, FeedChoiceAgainstLoopbackFeeds) {
  FakeUpstream primary, alternate;
  const std::string path = "/desktop/macos/appcast.xml";
  // The fallback points to a port where no feed of this test listens. It can still be chosen below
  // because it is returned without being probed.
  const UpdateFeeds feeds{primary.url(path), alternate.url(path), "http://127.0.0.1:9/fallback.xml"};

  // The primary answers 301: reachable, used.
  primary.on("HEAD", path, Reply::text(301, "").with_header("Location", "https://elsewhere.invalid/"));
  EXPECT_EQ(AppUpdateDelegate(feeds).feedURLString(), feeds.primary);
  EXPECT_TRUE(log_lines().empty());
  // A primary that answers ends the search, so the alternate receives no request at all.
  EXPECT_EQ(alternate.requests().size(), 0u);

  // 404 from the primary, 200 from the alternate: the switch is logged.
  primary.on("HEAD", path, Reply::text(404, "no"));
  alternate.on("HEAD", path, Reply::text(200, ""));
  EXPECT_EQ(AppUpdateDelegate(feeds).feedURLString(), feeds.alternate);
  // Comparing the full log also shows that the earlier 301 step had added nothing to it.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"AppUpdateDelegate: primary update feed unreachable; using the "
                                                   "alternate feed " + feeds.alternate}));
  // The probe asks with HEAD, so the feed's body is not transferred just to learn whether it is
  // there.
  EXPECT_EQ(alternate.requests().at(0).method, "HEAD");

  // Neither answers in time: the fallback, unprobed.
  primary.on("HEAD", path, Reply::stall_before_head());
  alternate.on("HEAD", path, Reply::stall_before_head());
  EXPECT_EQ(AppUpdateDelegate(feeds, 0.5).feedURLString(), feeds.fallback);
  EXPECT_EQ(log_lines().back(), "AppUpdateDelegate: primary and alternate update feeds unreachable; using the "
                                "fallback feed " + feeds.fallback);
}

TEST_F(UpdateTest, ReachableMeansAStatusFrom200To399) {
  FakeUpstream feed;
  auto http = orvane_platform::loopback_http_client();
  // The cases sit on both sides of the upper edge: 399 is still reachable and 400 is not. Each
  // round replaces the reply for the same path, and the status is printed on failure to tell which
  // case broke.
  const struct {
    int status;
    bool reachable;
  } cases[] = {{200, true}, {204, true}, {302, true}, {399, true}, {400, false}, {404, false}, {503, false}};
  for (const auto& c : cases) {
    feed.on("HEAD", "/a", Reply::text(c.status, ""));
    EXPECT_EQ(AppUpdateDelegate::isReachable(*http, feed.url("/a"), 3), c.reachable) << c.status;
  }
  // Addresses that cannot be probed over HTTP: empty, not an address, another scheme, no host in
  // two spellings, and a blank inside the host. Each has to give false rather than an exception.
  for (const std::string& text : std::vector<std::string>{"", "not a url", "ftp://127.0.0.1/a", "http://", "http:///a", "http://a b/"}) {
    EXPECT_FALSE(AppUpdateDelegate::isReachable(*http, text, 3)) << text;
  }
  // Nothing listening.
  EXPECT_FALSE(AppUpdateDelegate::isReachable(*http, "http://127.0.0.1:9/a", 3));
}

// A real loop runs on its own thread and is installed as the main loop of the environment, so the
// report has to cross threads. The callback records whether it ran on that loop, and a promise
// carries the result back to the test thread.
TEST_F(UpdateTest, FoundUpdateReachesTheMenuBarOnTheMainLoop) {
  auto loop = std::make_shared<orvane_platform::ThreadMainLoop>();
  std::thread thread([loop] { loop->run(); });
  LifecycleEnvironment environment;
  environment.runtime.main = loop;
  set_environment(environment);

  std::promise<std::pair<std::string, bool>> heard;
  AppUpdateDelegate delegate;
  delegate.onUpdateFound = [&](const std::string& update) { heard.set_value({update, loop->is_current()}); };
  delegate.didFindValidUpdate("Orvane 1.2");
  auto future = heard.get_future();
  // The wait has a limit, so a report that never arrives fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::pair<std::string, bool>{"Orvane 1.2", true}));

  // A delegate gone before the main loop runs the report: nothing is called.
  std::promise<void> blocked;
  auto release = blocked.get_future().share();
  // Occupies the loop, so the report posted next has to queue behind this task. Without it the
  // loop might run the report while the delegate still exists, and the case would not be tested.
  loop->post([release] { release.wait(); });
  bool called = false;
  {
    AppUpdateDelegate gone;
    gone.onUpdateFound = [&](const std::string&) { called = true; };
    // The delegate is destroyed at the end of this block, while its report is still waiting in the
    // queue.
    gone.didFindValidUpdate("Orvane 1.3");
  }
  blocked.set_value();
  std::promise<void> drained;
  // Queued after the report, so once this task has run the report has had its turn, and called can
  // be read without a race.
  loop->post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(called);

  // The loop's thread has to be finished before the environment is set back to its default, so
  // that nothing still runs on the loop when the test lets go of it.
  loop->quit();
  thread.join();
  set_environment({});
}

} // namespace
} // namespace orvane_lifecycle
