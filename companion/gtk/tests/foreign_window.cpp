// Windows of other programs on the test display, through Xlib (kept apart:
// its macros clash with other headers).
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <functional>

#include "display_session.hpp"

namespace orvane_gtk::testing {

ForeignWindow find_foreign_window(const std::string& title) {
  Display* x = gdk_x11_get_default_xdisplay();
  ForeignWindow found;
  // Searches depth first, a window before its children, starting at the root. A std::function is
  // used because the lambda has to call itself.
  std::function<void(Window)> walk = [&](Window w) {
    char* name = nullptr;
    if (XFetchName(x, w, &name) && name) {
      XWindowAttributes attrs;
      // The title must match exactly, and IsViewable requires the window and all its ancestors to
      // be mapped, so a hidden window with the same title is passed over.
      if (title == name && XGetWindowAttributes(x, w, &attrs) && attrs.map_state == IsViewable) {
        found = {w, attrs.width, attrs.height};
      }
      XFree(name);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x, w, &root, &parent, &children, &n)) {
      // A nonzero id ends the loop at every level of the recursion, which keeps the first match
      // from being overwritten by a later one.
      for (unsigned int i = 0; i < n && !found.id; ++i) walk(children[i]);
      if (children) XFree(children);
    }
  };
  walk(DefaultRootWindow(x));
  return found;
}

void save_foreign_screenshot(const ForeignWindow& window, const std::string& name) {
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window.id);
  if (!foreign) return;
  if (GdkPixbuf* pixels = gdk_pixbuf_get_from_window(foreign, 0, 0, window.width, window.height)) {
    std::filesystem::create_directories(ORVANE_SCREENSHOT_DIR);
    gdk_pixbuf_save(pixels, (std::string(ORVANE_SCREENSHOT_DIR) + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pixels);
  }
  // Drops the reference to the GDK wrapper; the other client's window itself stays open.
  g_object_unref(foreign);
}

} // namespace orvane_gtk::testing
