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

#include "orvane/core/json.hpp"

namespace orvane_core::json::detail {

// The document parse() gives for `text`.
std::optional<Json> quick_parse(std::string_view text, const ParseOptions& options);

// What read_inner_members() gives with duplicates allowed: whether the
// top-level object has `outer`, and values[i] for names[i].
std::optional<bool> quick_inner_members(std::string_view text, std::string_view outer,
                                        std::span<const std::string_view> names, std::span<Json> values,
                                        std::size_t max_depth);

} // namespace orvane_core::json::detail
