#pragma once
// Memory that documents parsed at the same time share. A bound per document
// alone lets many documents just under it add up: a parse given a budget
// takes its cost from it as it builds, and the document keeps its share
// until it is gone. Light on purpose: the HTTP layer's request type holds one.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace orvane_core::json {

class ParseBudget {
 public:
  // `limit` in bytes as document_cost() counts them.
  explicit ParseBudget(std::size_t limit) : limit_(limit) {}
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t room() const {
    const auto u = used();
    return u < limit_ ? limit_ - u : 0;
  }

  // Takes `n` bytes when there is room for them now; false (nothing taken)
  // otherwise.
  bool take(std::size_t n) {
    auto used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // A share taken for one document, given back when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<ParseBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::move(o.budget_);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    std::size_t bytes() const { return bytes_; }
    // Gives the share back now.
    void reset() {
      if (budget_ && bytes_) budget_->give(bytes_);
      budget_.reset();
      bytes_ = 0;
    }

   private:
    std::shared_ptr<ParseBudget> budget_;
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

} // namespace orvane_core::json
