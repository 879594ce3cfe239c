// The main of the GTK test programs: one virtual display session for the
// process, then GTK, then the tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "display_session.hpp"

// Libraries under GTK keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libgtk-3.so\n"
         "leak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libpango\nleak:libcairo\n"
         "leak:libgio-2.0.so\nleak:libharfbuzz\nleak:libatk\nleak:libdbus\nleak:libayatana\nleak:libdbusmenu\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::unique_ptr<orvane_gtk::testing::DisplaySession> session;
  try {
    session = std::make_unique<orvane_gtk::testing::DisplaySession>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no display session: %s\n", e.what());
    return 1;
  }
  gtk_init(&argc, &argv);
  const int status = RUN_ALL_TESTS();
  session.reset();
  return status;
}
