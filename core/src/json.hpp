#pragma once
// Parsing JSON that comes from outside the process.
//
// nlohmann's own parse errors quote the offending input; these errors never
// do (they carry a kind, a line and a column), so they are safe to log and to
// return to a client even when the input holds secrets. Nesting depth is
// bounded so hostile input cannot exhaust memory or the stack of a consumer.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/json_budget.hpp"

namespace orvane_core::json {

using Json = nlohmann::json;

struct ParseOptions {
  std::size_t max_depth = 128;
  // Bound on what the parsed document may take in memory, in bytes as
  // `document_cost` counts them; 0 for none. A body of a few megabytes made
  // of tiny containers (`[[],[],...]`) would otherwise take twenty times its
  // size.
  std::size_t max_bytes = 0;
  // When false, a member given twice keeps its last value.
  bool reject_duplicate_keys = false;
};

struct ParseError {
  enum class Kind { Syntax, UnexpectedEnd, TrailingCharacters, TooDeep, DuplicateKey, TooLarge, NoRoom };
  Kind kind = Kind::Syntax;
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t max_depth = 0;     // for TooDeep
  std::size_t max_bytes = 0;     // for TooLarge
  std::size_t needed = 0;        // for NoRoom: the share of the budget the parse had reached
  std::string duplicate_key;     // for DuplicateKey; not part of message()

  // e.g. "trailing characters at line 1 column 5"; never quotes the input.
  std::string message() const;
};

std::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// A document and its share of a ParseBudget.
struct HeldDocument {
  Json json;
  ParseBudget::Hold hold;
};

// As parse(), taking what the document costs (as `options.max_bytes` counts
// it) from `budget` while it is built, in steps rather than per value. A
// document past `options.max_bytes` is TooLarge as before; when the budget
// has no room, the parse stops with NoRoom (`needed`: the share it had
// reached) and gives back all it took. A document keeps exactly its cost in
// `hold`. No budget: parse() with an empty hold.
std::expected<HeldDocument, ParseError> parse(std::string_view text, const ParseOptions& options,
                                              std::shared_ptr<ParseBudget> budget);

// Checks `text` exactly as parse() with `options` would and, without building
// a document, reads the members `names` of the value the top-level object
// holds under `outer`: values[i] is the scalar (number, boolean, string,
// null) given for names[i], or null when that member is missing or a
// container. True when the top-level object has `outer` at all (of any type;
// a non-object holds no members). As in parse(), of a member given twice the
// last one counts. `options.max_bytes` plays no part: nothing is built.
std::expected<bool, ParseError> read_inner_members(std::string_view text, std::string_view outer,
                                                   std::span<const std::string_view> names, std::span<Json> values,
                                                   const ParseOptions& options = {});

// What parse() counts against ParseOptions::max_bytes for `document`: an
// estimate of its memory (each value, container, member and long string as
// nlohmann and the allocator lay them out, arrays with room to grow).
std::size_t document_cost(const Json& document);

// Compact text with members in ascending key order (nlohmann's default order).
std::string dump(const Json& value);

} // namespace orvane_core::json
