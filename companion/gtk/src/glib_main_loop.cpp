/*
 * Runs tasks as GLib sources on the default context. Each call wraps its task in a heap record
 * that run_scheduled() executes and GLib frees with the source. Delayed and repeating tasks share
 * a cancel flag with the returned handle, and run_scheduled() reads it when the source fires.
 */
#include "companion/gtk/src/glib_main_loop.hpp"

#include <glib.h>

#include <chrono>

namespace orvane_gtk {

namespace {

struct Scheduled {
  orvane_platform::Task task;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool repeating = false;
};

// The flag is read again after the task, so a repeating task can cancel itself and not run once
// more.
gboolean run_scheduled(gpointer data) {
  auto* s = static_cast<Scheduled*>(data);
  if (s->cancelled && s->cancelled->load()) return G_SOURCE_REMOVE;
  s->task();
  if (!s->repeating) return G_SOURCE_REMOVE;
  return s->cancelled && s->cancelled->load() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void free_scheduled(gpointer data) { delete static_cast<Scheduled*>(data); }

// Fractions are cut off: 500 microseconds give 0, which repeat() raises to 1 ms to avoid spinning.
guint to_ms(orvane_platform::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0u : static_cast<guint>(ms);
}

} // namespace

GlibMainLoop::GlibMainLoop() : owner_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GlibMainLoop::~GlibMainLoop() { g_main_loop_unref(loop_); }

void GlibMainLoop::post(orvane_platform::Task task) {
  auto* s = new Scheduled{std::move(task), nullptr, false};
  // Default priority instead of the lower idle one, so redrawing does not hold posted tasks back.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_scheduled, s, free_scheduled);
}

orvane_platform::TaskHandle GlibMainLoop::post_after(orvane_platform::Duration delay, orvane_platform::Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto* s = new Scheduled{std::move(task), flag, false};
  g_timeout_add_full(G_PRIORITY_DEFAULT, to_ms(delay), run_scheduled, s, free_scheduled);
  return orvane_platform::TaskHandle(flag);
}

orvane_platform::TaskHandle GlibMainLoop::repeat(orvane_platform::Duration interval, std::function<void()> task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto* s = new Scheduled{std::move(task), flag, true};
  g_timeout_add_full(G_PRIORITY_DEFAULT, std::max(1u, to_ms(interval)), run_scheduled, s, free_scheduled);
  return orvane_platform::TaskHandle(flag);
}

bool GlibMainLoop::is_current() const { return std::this_thread::get_id() == owner_; }

void GlibMainLoop::run() { g_main_loop_run(loop_); }

void GlibMainLoop::quit() { g_main_loop_quit(loop_); }

} // namespace orvane_gtk
