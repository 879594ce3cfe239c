/*
 * Each writer method names the storage class its member needs, and one shared check compares that
 * with the class of the row's value before the value is read. The member is written in either
 * case, as the value or as null, so a failing row still yields an object with its keys in order.
 * Whoever uses the object has to look at error() first, since a null in it can also stand for a
 * mismatch.
 */
#include "standalone/src/console/usage/row_json.hpp"

namespace orvane_standalone::console::row_json {

namespace {

using Type = sqlite::Statement::ColumnType;

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Integer: return "INTEGER";
    case Type::Float: return "REAL";
    case Type::Text: return "TEXT";
    case Type::Blob: return "BLOB";
    case Type::Null: return "NULL";
  }
  return "NULL";
}

} // namespace

bool RowWriter::check(std::string_view name, int column, bool nullable, std::string_view expected) {
  const Type t = row_.column_type(column);
  // An INTEGER 3 under a REAL member passes and is read as 3.0; a REAL 3.0 under an INTEGER member
  // fails.
  const bool fits = (t == Type::Null && nullable) || type_name(t) == expected ||
                    (expected == "REAL" && t == Type::Integer);
  if (!fits) {
    // Later mismatches still write null but leave the first message in place.
    if (!error_) {
      error_ = "mismatched types in column `" + std::string(name) + "`: expected " + std::string(expected) +
               ", found " + std::string(type_name(t));
    }
    out_[std::string(name)] = nullptr;
    return false;
  }
  if (t == Type::Null) {
    out_[std::string(name)] = nullptr;
    return false;
  }
  return true;
}

void RowWriter::integer(std::string_view name, int column) {
  if (check(name, column, false, "INTEGER")) out_[std::string(name)] = row_.column_int64(column);
}

void RowWriter::optional_integer(std::string_view name, int column) {
  if (check(name, column, true, "INTEGER")) out_[std::string(name)] = row_.column_int64(column);
}

void RowWriter::text(std::string_view name, int column) {
  if (check(name, column, false, "TEXT")) out_[std::string(name)] = row_.column_text(column);
}

void RowWriter::optional_text(std::string_view name, int column) {
  if (check(name, column, true, "TEXT")) out_[std::string(name)] = row_.column_text(column);
}

void RowWriter::optional_real(std::string_view name, int column) {
  if (check(name, column, true, "REAL")) out_[std::string(name)] = row_.column_double(column);
}

} // namespace orvane_standalone::console::row_json
