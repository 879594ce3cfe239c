#pragma once
// Reading a JSON request body, with the plain-text refusals every JSON route
// shares: 415 for a content type that is not JSON, 400 for text that is not
// JSON, 422 for JSON of the wrong shape (a member given twice included).
//
// Routes that take a record read it with `json_record`:
//
//   auto read = http::json_record(request, [](http::ObjectReader& r) {
//     return CreateThing{.name = r.string("name"), .note = r.optional_string("note")};
//   });
//   auto body = co_await std::move(read);
//   if (!body) co_return std::move(body.error());
//
// Members are read in the order the record declares them (a braced
// initialiser evaluates left to right). Unknown members are ignored.
//
// Parsed documents draw on the room the server gives every request
// (Request::parse_room): a body that finds none waits for it within the
// body time limit, then is answered an empty 503, as a raw body that finds
// no room in the buffered-body budget is.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/src/json.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::http {

// "application/json", or any "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// What a parsed body may take in memory (as orvane_core::json counts it).
// A 10 MiB body of ordinary chat history or tool definitions stays well
// below it; one made of tiny containers reaches it after a few megabytes
// and is refused instead of taking a hundred and more.
inline constexpr std::size_t kParsedBodyBudget = 32 * 1024 * 1024;

// A parsed body and its share of the request's parse room, given back when
// this is destroyed: keep it as long as the document lives, and no longer
// (a route that streams its answer lets it go when it returns).
using JsonBody = orvane_core::json::HeldDocument;

// Parses the body (depth-limited, duplicate members refused with 422, a
// document past kParsedBodyBudget refused with 413, no room in the parse
// room within its wait answered 503).
asio::awaitable<std::expected<JsonBody, Response>> json_body(const Request& request);

// The 422 answer, for a handler whose record does not fit the document.
Response unprocessable(std::string_view detail);

// Reads the members of one JSON object into a record. A failure does not
// stop the reading (the caller builds its record in one expression); the
// reader keeps the first type error and the first missing member, and a type
// error is reported before a missing member, as a deserializer that walks the
// document first and checks for absent members at the end would. Details name
// the member but never quote its value: bodies may carry secrets.
class ObjectReader {
 public:
  explicit ObjectReader(const orvane_core::json::Json& document);

  // Required members: absent is "missing field", any other type (null
  // included) is "invalid type".
  std::string string(std::string_view name);
  bool boolean(std::string_view name);
  std::int64_t integer(std::string_view name);
  std::vector<std::string> string_list(std::string_view name);
  // Any JSON value, null included; only absence is an error.
  orvane_core::json::Json value(std::string_view name);

  // Optional members: absent gives none (or the default); null is a type error.
  std::optional<std::string> optional_string(std::string_view name);
  std::string string_or(std::string_view name, std::string fallback);
  std::optional<bool> optional_boolean(std::string_view name);
  std::optional<std::int64_t> optional_integer(std::string_view name);
  std::vector<std::string> string_list_or_empty(std::string_view name);

  // Nullable members: absent and null both give none.
  std::optional<std::string> nullable_string(std::string_view name);
  std::optional<bool> nullable_boolean(std::string_view name);
  std::optional<std::int64_t> nullable_integer(std::string_view name);

  bool ok() const { return !type_error_ && !missing_; }
  // The detail of the refusal: the first type error, else the first missing member.
  std::optional<std::string> error() const;

 private:
  const orvane_core::json::Json* find(std::string_view name);
  void type_error(std::string_view path, const orvane_core::json::Json& found, std::string_view expected);
  void missing(std::string_view name);

  const orvane_core::json::Json& doc_;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_;
};

// "null", "boolean", "integer", "floating point", "string", "sequence", "map".
std::string_view json_kind(const orvane_core::json::Json& value);

// The body as a record built by `decode(ObjectReader&)`: 415, 400 or 422
// (with the first detail) when it cannot be read, as json_body() otherwise.
// The document and its share of the parse room go once the record is built.
template <typename Decode>
auto json_record(const Request& request, Decode decode)
    -> asio::awaitable<std::expected<std::invoke_result_t<Decode&, ObjectReader&>, Response>> {
  auto doc = co_await json_body(request);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  ObjectReader reader(doc->json);
  auto record = decode(reader);
  if (auto detail = reader.error()) co_return std::unexpected(unprocessable(*detail));
  co_return std::move(record);
}

} // namespace orvane_standalone::http
