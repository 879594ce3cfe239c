#pragma once
// A main loop on virtual time, an executor that runs at once, and a fresh
// home folder per test.
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "companion/platform/src/executors.hpp"
#include "tests/support/process.hpp"

namespace orvane_desktop::testing {

class ManualLoop final : public orvane_platform::MainLoop {
 public:
  void post(orvane_platform::Task task) override;
  orvane_platform::TaskHandle post_after(orvane_platform::Duration delay, orvane_platform::Task task) override;
  orvane_platform::TaskHandle repeat(orvane_platform::Duration interval, std::function<void()> task) override;
  bool is_current() const override { return true; }

  // Runs what is due now (and what that posts), then moves the clock on by
  // `by` in steps, running each task at its time.
  void run_pending();
  void advance(orvane_platform::Duration by);
  std::size_t timers() const;

 private:
  struct Entry {
    orvane_platform::TimePoint due;
    orvane_platform::Duration interval{};  // zero: once
    std::function<void()> task;
    orvane_platform::TaskHandle handle;
    std::uint64_t seq = 0;
  };
  orvane_platform::TimePoint now_{};
  std::uint64_t seq_ = 0;
  std::vector<Entry> entries_;
};

// Runs each task on the caller's thread at once.
class InlineExecutor final : public orvane_platform::Executor {
 public:
  void post(orvane_platform::Task task) override { task(); }
  orvane_platform::TaskHandle post_after(orvane_platform::Duration, orvane_platform::Task task) override {
    task();
    return {};
  }
};

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  orvane_test::TempDir home;
};

} // namespace orvane_desktop::testing
