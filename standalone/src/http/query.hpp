#pragma once
// Reading a query string into a record, with the plain-text refusal the
// console's routes share: 400 "Failed to deserialize query string: " and the
// first problem (a key given twice, a value that is not an integer).
//
//   auto q = http::query_record(request, [](http::QueryReader& r) {
//     return LogsQuery{.limit = r.optional_integer("limit"), .offset = r.optional_integer("offset")};
//   });
//   if (!q) co_return std::move(q.error());
//
// The text is read as a form: pairs split at "&", key and value at the first
// "=", "+" is a blank and "%XX" a byte (a broken escape stays as written,
// bytes that are not UTF-8 become U+FFFD). Keys the record does not read are
// ignored, however often they occur.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::http {

// The decoded pairs of a query string, in order.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

class QueryReader {
 public:
  explicit QueryReader(std::string_view query);

  // Absent gives none (or the fallback).
  std::optional<std::string> optional_string(std::string_view key);
  std::string string_or(std::string_view key, std::string fallback);
  // A decimal 64-bit integer with an optional sign, nothing else.
  std::optional<std::int64_t> optional_integer(std::string_view key);

  bool ok() const { return !error_; }
  // The first problem in the order of the query string.
  std::optional<std::string> error() const;

 private:
  // The one value of `key`; none when absent or given twice (then noted).
  const std::string* single(std::string_view key, std::size_t* position);
  void problem(std::size_t position, std::string text);

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::optional<std::pair<std::size_t, std::string>> error_;
};

// The 400 answer for a query string that does not fit its record.
Response bad_query(std::string_view detail);

// The query string of `request` as the record built by `decode(QueryReader&)`,
// or the 400 answer with the first problem.
template <typename Decode>
auto query_record(const Request& request, Decode&& decode)
    -> std::expected<std::invoke_result_t<Decode, QueryReader&>, Response> {
  QueryReader reader(request.query);
  auto record = std::forward<Decode>(decode)(reader);
  if (auto detail = reader.error()) return std::unexpected(bad_query(*detail));
  return record;
}

// A path parameter as a 64-bit integer, or the 400 answer
// "Invalid URL: Cannot parse `<name>` to a `i64`" (the value is not quoted).
std::expected<std::int64_t, Response> integer_param(const Request& request, std::string_view name);

// Decimal text with an optional "+" or "-" as a 64-bit integer; the error is
// the reason ("invalid digit found in string", "cannot parse integer from
// empty string", "number too large to fit in target type", "number too small
// to fit in target type").
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

} // namespace orvane_standalone::http
