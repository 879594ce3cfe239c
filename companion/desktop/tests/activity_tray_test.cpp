/*
 * Checks the activity tray by rebuilding it from task lists and reading the resulting form: its
 * height, status colours, progress bars and the clear button.
 */
#include "companion/desktop/src/activity_tray.hpp"

#include <gtest/gtest.h>

namespace orvane_desktop {
namespace {

// From one task on, the height is 42 for each task plus one more row, plus 24, capped at 480. Nine
// tasks give 10 * 42 + 24 = 444; ten would give 486 and are cut to 480. An empty tray is 80.
TEST(ActivityTray, HeightRule) {
  const std::vector<std::pair<std::size_t, int>> cases = {{0, 80}, {1, 108}, {2, 150}, {9, 444}, {10, 480}, {50, 480}};
  for (const auto& [n, h] : cases) EXPECT_EQ(tray_height(n), h) << n;
}

TEST(ActivityTray, EmptyShowsOnlyTheLabel) {
  ActivityTray tray({});
  EXPECT_EQ(tray.form().at(ActivityTray::emptyLabel).text, "No background activity.");
  EXPECT_EQ(tray.form().at(ActivityTray::emptyLabel).colour, Colour::secondary);
  EXPECT_EQ(tray.look().width, 360);
  EXPECT_EQ(tray.look().height, 80);
  EXPECT_EQ(tray.form().find(ActivityTray::clearButton), nullptr);
}

TEST(ActivityTray, RowsDotsBarsAndClearCompleted) {
  int clears = 0;
  ActivityTray tray([&] { ++clears; });
  tray.rebuild({{"Downloading A", TrayTaskStatus::running, std::nullopt, std::string("12 MB of 40 MB")}});
  // The reference is read again after the next rebuild, so the tray must keep the same Form object
  // and replace its content.
  const Form& f = tray.form();
  EXPECT_EQ(tray.look().height, 108);
  EXPECT_EQ(f.at("dot0").colour, Colour::blue);
  EXPECT_TRUE(f.at("progress0").indeterminate);
  EXPECT_EQ(f.at("progress0").width, 320);
  EXPECT_EQ(f.at("detail0").text, "12 MB of 40 MB");
  EXPECT_EQ(f.find(ActivityTray::clearButton), nullptr);
  EXPECT_EQ(f.find(ActivityTray::emptyLabel), nullptr);

  // Task A is done but still carries a fraction of 0.5, which shows that the status, not the
  // fraction, decides whether a bar appears.
  tray.rebuild({{"A", TrayTaskStatus::done, 0.5, std::nullopt},
                {"B", TrayTaskStatus::running, 0.25, std::nullopt},
                {"C", TrayTaskStatus::failed, std::nullopt, std::string("boom")},
                {"D", TrayTaskStatus::cancelled, std::nullopt, std::nullopt},
                {"E", TrayTaskStatus::queued, std::nullopt, std::nullopt}});
  EXPECT_EQ(f.at("dot0").colour, Colour::green);
  EXPECT_EQ(f.find("progress0"), nullptr);
  EXPECT_FALSE(f.at("progress1").indeterminate);
  EXPECT_DOUBLE_EQ(f.at("progress1").value, 0.25);
  EXPECT_EQ(f.at("dot2").colour, Colour::red);
  EXPECT_EQ(f.at("detail2").text, "boom");
  EXPECT_EQ(f.at("dot3").colour, Colour::orange);
  EXPECT_EQ(f.at("dot4").colour, Colour::grey);
  EXPECT_EQ(f.at(ActivityTray::clearButton).text, "Clear completed");
  EXPECT_EQ(tray.look().height, 6 * 42 + 24);
  press(tray, ActivityTray::clearButton);
  EXPECT_EQ(clears, 1);
}

} // namespace
} // namespace orvane_desktop
