/*
 * Starts a private X server and session bus, points this process's environment at them, and offers
 * helpers that run GTK and capture a window. The constructor has to finish before gtk_init,
 * because GTK picks its backend and display from the variables set here. save_screenshot calls
 * pump first, so that pending drawing is done before the pixels are read.
 */
#include "display_session.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace orvane_gtk::testing {

DisplaySession::DisplaySession() {
  orvane_test::ProcessOptions x;
  // With -displayfd the server picks a free display number itself and writes it to stdout, so no
  // number has to be agreed on beforehand.
  x.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
  x.inherit_env = true;
  x.timeout = std::chrono::hours(1);
  xvfb_ = std::make_unique<orvane_test::ChildProcess>("/usr/bin/Xvfb", x);
  if (!xvfb_->wait_for_output("\n", std::chrono::seconds(30))) {
    throw std::runtime_error("Xvfb did not start: " + xvfb_->err());
  }
  // The line end waited for above marks the number as complete; "99\n" is trimmed and becomes
  // ":99".
  std::string number = xvfb_->out();
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);

  // Started after DISPLAY is set, so the environment the bus inherits already names the new
  // display.
  orvane_test::ProcessOptions d;
  d.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
  d.inherit_env = true;
  d.timeout = std::chrono::hours(1);
  bus_ = std::make_unique<orvane_test::ChildProcess>("/usr/bin/dbus-daemon", d);
  if (!bus_->wait_for_output("\n", std::chrono::seconds(30))) {
    throw std::runtime_error("dbus-daemon did not start: " + bus_->err());
  }
  std::string address = bus_->out();
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // The tests run as root in a container, where WebKit's sandbox cannot
  // start; the application itself keeps it on.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

DisplaySession::~DisplaySession() {
  if (bus_) {
    bus_->signal(SIGTERM);
    bus_->wait(std::chrono::seconds(5));
  }
  if (xvfb_) {
    xvfb_->signal(SIGTERM);
    xvfb_->wait(std::chrono::seconds(5));
  }
}

void pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // The short sleep keeps the wait from spinning while timers or other processes have nothing
    // ready.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string save_screenshot(void* widget, const std::string& name) {
  GtkWidget* w = static_cast<GtkWidget*>(widget);
  pump(300);
  GdkWindow* window = gtk_widget_get_window(w);
  // A widget that is not realized has no GdkWindow; the empty string reports that no picture was
  // taken.
  if (!window) return {};
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (!pixels) return {};
  std::filesystem::create_directories(ORVANE_SCREENSHOT_DIR);
  const std::string path = std::string(ORVANE_SCREENSHOT_DIR) + "/" + name + ".png";
  gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return path;
}

} // namespace orvane_gtk::testing
