#pragma once
// The log captured for a test: every line, from any thread, while the
// capture lives.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/log.hpp"

namespace orvane_test {

// Log lines, without their line feeds, from construction to destruction. The
// filter is a log filter text ("info", "trace", "orvane_standalone=debug").
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    orvane_core::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    orvane_core::log::init({orvane_core::log::Filter::parse(filter).value(), false});
  }
  // Threads that outlive a test may still log: their lines are dropped.
  ~LogCapture() {
    orvane_core::log::set_sink([](std::string_view) {});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `part` ("" gives every line).
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view part) const { return matching(part).size(); }
  // Every line, each followed by a line feed.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out.append(l).push_back('\n');
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace orvane_test
