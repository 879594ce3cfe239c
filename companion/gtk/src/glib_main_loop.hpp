#pragma once
// The application's main loop on GLib's default context: the thread that
// runs GTK. Tasks may be posted from any thread.
#include <thread>

#include "companion/platform/src/executors.hpp"

typedef struct _GMainLoop GMainLoop;

namespace orvane_gtk {

class GlibMainLoop final : public orvane_platform::MainLoop {
 public:
  // The calling thread becomes the loop's thread.
  GlibMainLoop();
  ~GlibMainLoop() override;
  GlibMainLoop(const GlibMainLoop&) = delete;
  GlibMainLoop& operator=(const GlibMainLoop&) = delete;

  void post(orvane_platform::Task task) override;
  orvane_platform::TaskHandle post_after(orvane_platform::Duration delay, orvane_platform::Task task) override;
  orvane_platform::TaskHandle repeat(orvane_platform::Duration interval, std::function<void()> task) override;
  bool is_current() const override;

  // Runs until quit(), from any thread.
  void run();
  void quit();

 private:
  std::thread::id owner_;
  GMainLoop* loop_;
};

} // namespace orvane_gtk
