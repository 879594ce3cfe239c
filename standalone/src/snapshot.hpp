#pragma once
// A value that readers load without a lock and writers replace whole
// (read-copy-update): a reader keeps the snapshot it loaded for as long as it
// needs it, whatever is swapped in meanwhile.
#include <atomic>
#include <memory>
#include <utility>

namespace orvane_standalone {

template <typename T>
class Snapshot {
 public:
  Snapshot() : current_(std::make_shared<const T>()) {}
  explicit Snapshot(T initial) : current_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> load() const { return current_.load(std::memory_order_acquire); }
  void store(T value) {
    current_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release);
  }

  // Applies `edit` to a copy of the current value and swaps it in, retrying
  // when another writer swapped first, so no concurrent edit is lost.
  template <typename Edit>
  void update(Edit&& edit) {
    auto old = load();
    for (;;) {
      auto next = std::make_shared<const T>([&] {
        T copy = *old;
        edit(copy);
        return copy;
      }());
      if (current_.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        return;
      }
    }
  }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
};

} // namespace orvane_standalone
