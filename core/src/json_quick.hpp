#pragma once
// Quick passes over JSON text for the common case: well-formed input with
// plain member names. Each accepts only text nlohmann accepts too, and then
// gives exactly what the full parser would; whatever a pass is not sure of
// (anything it refuses, a byte-order mark, escaped names where names are
// compared, numbers whose conversion could overflow or underflow, a member
// given twice when duplicates are refused, nesting past its own bound) it
// answers with nullopt, and the full parser decides and describes the error.
// nlohmann's lexer costs about 90 instructions a byte whatever is done with
// its tokens; these passes cost a fraction of that.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/json.hpp"

namespace orvane_core::json::detail {

// The memory a parsed document is charged, shared by both parsers. A value is
// its 16-byte slot; an array element another 16 for the room its vector
// keeps to grow; a container its heap block (vector 24 bytes, map 48, as
// malloc rounds them); an object member its tree node beyond the value's
// slot; a string longer than the in-place buffer its heap block.
inline constexpr std::size_t kValueCost = 16;
inline constexpr std::size_t kArrayElementCost = 16;
inline constexpr std::size_t kArrayCost = 32;
inline constexpr std::size_t kObjectCost = 64;
inline constexpr std::size_t kMemberCost = 80;
constexpr std::size_t string_cost(std::size_t size) { return size > 15 ? (size + 1 + 8 + 15) & ~std::size_t{15} : 0; }

// Counts charges against a bound (0: none); false once it is passed. With a
// shared budget, also takes room from it ahead of the charges, a step at a
// time, and is false (with `no_room`) when the budget has none. What it took
// stays with the meter for the caller to keep or give back, also when a
// second parser starts over (`used` reset) after the first gave up.
struct CostMeter {
  std::size_t limit = 0;
  std::size_t used = 0;
  ParseBudget* shared = nullptr;
  std::size_t taken = 0;  // from `shared`
  bool no_room = false;
  bool charge(std::size_t bytes) {
    used += bytes;
    if (limit != 0 && used > limit) return false;
    return shared == nullptr || used <= taken || take_more();
  }
  bool take_more();
};

// The document parse() gives for `text`, charged to `meter`.
std::optional<Json> quick_parse(std::string_view text, const ParseOptions& options, CostMeter& meter);

// What read_inner_members() gives with duplicates allowed: whether the
// top-level object has `outer`, and values[i] for names[i].
std::optional<bool> quick_inner_members(std::string_view text, std::string_view outer,
                                        std::span<const std::string_view> names, std::span<Json> values,
                                        std::size_t max_depth);

} // namespace orvane_core::json::detail
