#pragma once
// Copies the columns of one result row into an ordered JSON object, each
// checked against the type its member has: a value of another storage class
// fails the row (as a typed read would) instead of being coerced into a
// wrong number or text.
#include <optional>
#include <string>
#include <string_view>

#include "standalone/src/console/common.hpp"
#include "standalone/src/sqlite/db.hpp"

namespace orvane_standalone::console::row_json {

class RowWriter {
 public:
  RowWriter(const sqlite::Statement& row, common::OrderedJson& out) : row_(row), out_(out) {}

  // INTEGER only.
  void integer(std::string_view name, int column);
  // INTEGER, or NULL written as null.
  void optional_integer(std::string_view name, int column);
  // TEXT only.
  void text(std::string_view name, int column);
  // TEXT, or NULL written as null.
  void optional_text(std::string_view name, int column);
  // REAL (an INTEGER is taken as its value), or NULL written as null.
  void optional_real(std::string_view name, int column);

  // The first mismatch: "mismatched types in column `<name>`: expected
  // <type>, found <type>".
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool check(std::string_view name, int column, bool nullable, std::string_view expected);

  const sqlite::Statement& row_;
  common::OrderedJson& out_;
  std::optional<std::string> error_;
};

} // namespace orvane_standalone::console::row_json
