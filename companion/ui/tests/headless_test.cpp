#include <gtest/gtest.h>

#include "orvane/ui/headless.hpp"

using namespace orvane_ui;

TEST(HeadlessUi, AnswersFromItsScriptThenWithTheDefaultButton) {
  HeadlessUi ui;
  ui.script_answer({1, "RESET"});
  const AlertAnswer first = ui.run_modal({AlertStyle::warning, "m", "i", {"Cancel", "Wipe"}, ""});
  EXPECT_EQ(first.button, 1u);
  EXPECT_EQ(first.text, "RESET");
  const AlertAnswer second = ui.run_modal({});
  EXPECT_EQ(second.button, 0u);
  EXPECT_EQ(second.text, "");
  ASSERT_EQ(ui.alerts().size(), 2u);
  EXPECT_EQ(ui.alerts()[0].buttons, (std::vector<std::string>{"Cancel", "Wipe"}));
  ui.post("Updates not available yet", "body");
  ASSERT_EQ(ui.notices().size(), 1u);
  EXPECT_EQ(ui.notices()[0].title, "Updates not available yet");
}
