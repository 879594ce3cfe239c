#pragma once
// A virtual X display (Xvfb) and a private D-Bus session bus, started as
// this process's own children and stopped by pid, with DISPLAY and
// DBUS_SESSION_BUS_ADDRESS pointing at them.
#include <memory>
#include <string>

#include "tests/support/process.hpp"

namespace orvane_gtk::testing {

class DisplaySession {
 public:
  // Throws std::runtime_error when either cannot start.
  DisplaySession();
  ~DisplaySession();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<orvane_test::ChildProcess> xvfb_;
  std::unique_ptr<orvane_test::ChildProcess> bus_;
  std::string display_;
};

// Lets GTK draw everything pending, for about `ms` milliseconds.
void pump(int ms = 200);

// Saves the window's pixels as <screenshot dir>/<name>.png; the path.
std::string save_screenshot(void* gtk_widget, const std::string& name);

} // namespace orvane_gtk::testing

namespace orvane_gtk::testing {

// A mapped top-level window of another client on the display.
struct ForeignWindow {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

// The first viewable window titled `title`, or an empty one.
ForeignWindow find_foreign_window(const std::string& title);
void save_foreign_screenshot(const ForeignWindow& window, const std::string& name);

} // namespace orvane_gtk::testing
