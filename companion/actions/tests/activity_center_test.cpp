// The activity centre's order, pruning and notifications on a stepped clock,
// and the agent window's life and policy.
#include "companion/actions/src/activity_center.hpp"
#include "companion/actions/src/agent_window.hpp"
#include "companion/ui/testing/headless.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane_actions;
using Clock = std::chrono::system_clock;

// Gives each test an empty centre on a clock that moves only through tick(), so times can be
// compared exactly. The members are initialised in this order: the clock reads now, and the centre
// takes the clock.
struct ActivityTest : ::testing::Test {
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1000));
  WallClock clock = [this] { return now; };
  ActivityCenter center{clock};
  void tick() { now += std::chrono::seconds(1); }
  // The task shares the fixture's clock, so its own times and the centre's are on one scale.
  BackgroundTask task(std::string id, BackgroundTaskStatus status, std::optional<std::string> detail = std::nullopt,
                      std::optional<double> progress = std::nullopt) {
    return BackgroundTask(std::move(id), "T", std::move(detail), std::move(status), progress, clock);
  }
  // Reads snapshot(), the sorted view. The tests that index tasks() rely on push order instead,
  // where a finished task can stand before an active one.
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& t : center.snapshot()) ids.push_back(t.id);
    return ids;
  }
};

TEST_F(ActivityTest, ObserveCallsAtOnceWithFreshTokens) {
  std::vector<std::size_t> sizes;
  const auto a = center.observe([&](const auto& tasks) { sizes.push_back(tasks.size()); });
  const auto b = center.observe([](const auto&) {});
  EXPECT_NE(a, b);
  // The single 0 comes from observe itself, which reports the still empty list before anything is
  // pushed.
  EXPECT_EQ(sizes, std::vector<std::size_t>{0});
  center.unobserve(a);
  center.unobserve("unknown");
  center.push(task("x", BackgroundTaskStatus::running()));
  // Still one call: the removed observer misses the push, and the unknown token before it did no
  // harm.
  EXPECT_EQ(sizes.size(), 1u);
}

TEST_F(ActivityTest, PushAndUpdateRules) {
  center.push(task("done", BackgroundTaskStatus::done()));
  // A task that arrives already finished has an end time at once.
  EXPECT_EQ(center.tasks()[0].endedAt, now);

  center.push(task("a", BackgroundTaskStatus::running(), "first", 0.5));
  tick();
  center.push(task("a", BackgroundTaskStatus::running(), std::nullopt, std::nullopt));
  EXPECT_EQ(center.tasks()[1].detail, "first");      // an absent detail keeps the old one
  EXPECT_EQ(center.tasks()[1].progress, std::nullopt);  // an absent progress clears it
  EXPECT_EQ(center.tasks()[1].updatedAt, now);
  // The second push was built a second later, yet the start of the first one is kept.
  EXPECT_LT(center.tasks()[1].startedAt, now);

  center.push(task("a", BackgroundTaskStatus::failed("x")));
  const auto first_end = center.tasks()[1].endedAt;
  tick();
  center.push(task("a", BackgroundTaskStatus::failed("y")));
  // A repeated failure a second later must not move the end time.
  EXPECT_EQ(center.tasks()[1].endedAt, first_end);

  int calls = 0;
  center.observe([&](const auto&) { ++calls; });
  // Registering already made one call, so the count starts again from zero.
  calls = 0;
  center.setStatus("ghost", BackgroundTaskStatus::done());
  center.setProgress("ghost", 0.3);
  // Unknown ids create no task and notify nobody.
  EXPECT_EQ(calls, 0);
  center.setProgress("a", 1.5);
  // Progress is stored as given, not clamped to 1.
  EXPECT_EQ(center.tasks()[1].progress, 1.5);
  EXPECT_EQ(calls, 1);
}

TEST_F(ActivityTest, OrderAndPruning) {
  center.push(task("active1", BackgroundTaskStatus::running()));
  center.push(task("active2", BackgroundTaskStatus::queued()));  // same time: first pushed first
  for (int i = 0; i < 6; ++i) {
    tick();
    center.push(task("f" + std::to_string(i), BackgroundTaskStatus::running()));
    // Odd numbers end as done and even ones as cancelled, so both kinds of ending count towards
    // the same limit.
    center.setStatus("f" + std::to_string(i), i % 2 ? BackgroundTaskStatus::done() : BackgroundTaskStatus::cancelled());
  }
  // Active tasks come first, then the finished ones, newest first. Six have finished and five are
  // kept, so f0, the oldest, is gone.
  EXPECT_EQ(order(), (std::vector<std::string>{"active1", "active2", "f5", "f4", "f3", "f2", "f1"}));
  EXPECT_EQ(center.activeCount(), 2u);
  tick();
  center.setStatus("active1", BackgroundTaskStatus::running());
  EXPECT_EQ(order().front(), "active1");
  for (int i = 0; i < 10; ++i) center.push(task("more" + std::to_string(i), BackgroundTaskStatus::running()));
  // The two from the start plus ten new ones.
  EXPECT_EQ(center.activeCount(), 12u);  // active tasks are never pruned

  int calls = 0;
  center.observe([&](const auto&) { ++calls; });
  calls = 0;
  center.clearFinished();
  // The five finished tasks go and the twelve active ones stay.
  EXPECT_EQ(center.tasks().size(), 12u);
  center.clearFinished();
  EXPECT_EQ(calls, 2);  // also when nothing was removed
}

TEST_F(ActivityTest, AFinishedTaskBecomesActiveAgainAndKeepsItsEnd) {
  center.push(task("a", BackgroundTaskStatus::done()));
  const auto ended = center.tasks()[0].endedAt;
  tick();
  center.setStatus("a", BackgroundTaskStatus::running());
  EXPECT_TRUE(center.tasks()[0].isActive());
  tick();
  center.setStatus("a", BackgroundTaskStatus::done());
  // Two seconds have passed since the first end, but the second finish doesn't replace it.
  EXPECT_EQ(center.tasks()[0].endedAt, ended);
}

TEST(AgentWindow, OpensOnlyLocalPagesAndRebuildsAfterClose) {
  auto ui = std::make_shared<orvane_ui::HeadlessUi>();
  // The headless double fills both of the window's interface parameters, so one object records the
  // windows and the addresses sent to the browser.
  AgentWindow agent(ui, ui);
  agent.open("http://localhost:4096/");
  auto w = ui->web_windows().at(0);
  EXPECT_EQ(w->spec().title, "Orvane Agent — OpenCode");
  EXPECT_EQ(w->spec().width, 1280);
  EXPECT_EQ(w->spec().height, 860);
  EXPECT_TRUE(w->spec().ephemeral_data_store);
  EXPECT_EQ(w->current_url(), "http://localhost:4096/");
  // Cancelled in the view either way: the web address is passed on to the browser, the ftp one is
  // dropped.
  EXPECT_EQ(w->navigate_from_page("https://outside.example/x"), orvane_ui::NavigationDecision::cancel);
  EXPECT_EQ(w->navigate_from_page("ftp://outside.example/x"), orvane_ui::NavigationDecision::cancel);
  EXPECT_EQ(w->current_url(), "http://localhost:4096/");
  // Exactly one entry, which shows that the ftp address was not passed on.
  EXPECT_EQ(ui->opened_urls(), std::vector<std::string>{"https://outside.example/x"});

  agent.open("http://127.0.0.1:4096/other");  // reused
  // The count stays at one because the second address, though it names another local host, loads
  // in the window already open.
  EXPECT_EQ(ui->web_windows().size(), 1u);
  EXPECT_EQ(w->current_url(), "http://127.0.0.1:4096/other");

  w->user_close();
  // Closing by the user has to be noticed by the agent window, or the next open would go to the
  // closed one.
  EXPECT_FALSE(agent.is_open());
  agent.open("https://elsewhere.example/");  // a new, empty window; the address goes to the browser
  ASSERT_EQ(ui->web_windows().size(), 2u);
  EXPECT_EQ(ui->web_windows()[1]->current_url(), "");
  EXPECT_EQ(ui->opened_urls().back(), "https://elsewhere.example/");
}

} // namespace
