/*
 * Turns an HTTP request body into JSON and reads typed fields out of it. json_body checks the
 * content type, parses against a memory budget shared through the request's parse room, and yields
 * either the document or a ready error response. ObjectReader then reads fields by name: a failed
 * read returns a neutral value and records the problem instead of stopping, so callers read what
 * they need and check error() before trusting the values.
 */
#include "standalone/src/http/json_body.hpp"

#include <chrono>
#include <limits>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/src/log.hpp"
#include "core/src/text.hpp"

namespace orvane_standalone::http {

namespace text = orvane_core::text;
namespace log = orvane_core::log;
using orvane_core::json::Json;

// Parameters after the semicolon are ignored and case does not matter: "application/problem+json;
// charset=utf-8" leaves the subtype "problem+json", whose last five characters match. A bare
// "+json" is refused because something must precede the suffix.
bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  auto essence = text::trim(value.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!text::iequals_ascii(type, "application")) return false;
  if (text::iequals_ascii(subtype, "json")) return true;
  return subtype.size() > 5 && text::iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

Response unprocessable(std::string_view detail) {
  return Response::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                         detail));
}

namespace {

using Clock = std::chrono::steady_clock;
using orvane_core::json::ParseError;

constexpr std::string_view kLogTarget = "orvane_standalone::http";
// How often a body waiting for room in the parse room looks again.
constexpr std::chrono::milliseconds kRoomPoll{20};

// Maps parse failures that waiting cannot cure to 413, 422 or 400. NoRoom must not reach this
// function, since it would fall through to 400; json_body filters it out first.
Response refusal(const ParseError& e) {
  if (e.kind == ParseError::Kind::TooLarge) {
    return Response::text(413, fmt::format("Failed to parse the request body as JSON: {}", e.message()));
  }
  if (e.kind == ParseError::Kind::DuplicateKey) {
    return unprocessable(fmt::format("duplicate field `{}` at line {} column {}", e.duplicate_key, e.line, e.column));
  }
  return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", e.message()));
}

} // namespace

asio::awaitable<std::expected<JsonBody, Response>> json_body(const Request& request) {
  auto ct = request.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  orvane_core::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  options.max_bytes = kParsedBodyBudget;
  const ParseRoom& room = request.parse_room;
  // Set at the first shortage and kept across retries, so a body that loses the room to another
  // request does not start a fresh wait.
  std::optional<Clock::time_point> give_up;
  for (;;) {
    auto v = orvane_core::json::parse(request.body, options, room.budget);
    if (v) co_return std::move(*v);
    if (v.error().kind != ParseError::Kind::NoRoom) co_return std::unexpected(refusal(v.error()));
    // No room now: wait until there is as much as this attempt reached (it
    // gave back what it took), then parse again; past the wait, 503. A
    // document larger than the whole room never fits.
    const std::size_t needed = v.error().needed;
    if (!give_up) give_up = Clock::now() + room.wait;
    log::debug_event(kLogTarget, "parsed body waits for room",
                     {log::field("needed", static_cast<std::int64_t>(needed)),
                      log::field("used", static_cast<std::int64_t>(room.budget->used()))});
    // Waiting cannot help when the need exceeds the whole budget, so this answers at once instead
    // of holding the request until the deadline.
    if (needed > room.budget->limit()) co_return std::unexpected(Response::empty(503));
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // Enough room here is not a reservation: another body may take it before the next parse, which
    // then reports NoRoom again and comes back round with a new needed value.
    while (room.budget->room() < needed) {
      if (Clock::now() >= *give_up) co_return std::unexpected(Response::empty(503));
      wait.expires_after(kRoomPoll);
      boost::system::error_code ec;
      // The error code keeps a failed wait from throwing; it is not inspected because the loop
      // rechecks the deadline and the room anyway.
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// Static, so the returned reference stays valid and lookups on a non-object document simply find
// nothing.
const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// Unsigned values are tested first because is_number_integer is true for them too.
// 9223372036854775807 passes, 9223372036854775808 does not, and floats such as 1.0 are refused.
bool fits_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

} // namespace

ObjectReader::ObjectReader(const Json& document) : doc_(document.is_object() ? document : empty_object()) {
  if (!document.is_object()) {
    type_error_ = fmt::format("invalid type: {}, expected an object", json_kind(document));
  }
}

// A type error outranks a missing field whatever the read order: if `a` is absent and `b`, read
// later, has the wrong type, the report is about `b`.
std::optional<std::string> ObjectReader::error() const {
  if (type_error_) return type_error_;
  return missing_;
}

const Json* ObjectReader::find(std::string_view name) {
  auto it = doc_.find(name);
  return it == doc_.end() ? nullptr : &*it;
}

// Keeps only the first type error, so the order in which callers read fields decides which one is
// reported.
void ObjectReader::type_error(std::string_view path, const Json& found, std::string_view expected) {
  if (type_error_) return;
  type_error_ = fmt::format("{}: invalid type: {}, expected {}", path, json_kind(found), expected);
}

void ObjectReader::missing(std::string_view name) {
  if (missing_) return;
  missing_ = fmt::format("missing field `{}`", name);
}

std::string ObjectReader::string(std::string_view name) {
  auto s = optional_string(name);
  if (!s) {
    // An empty optional means either absent or wrongly typed. The second lookup tells them apart,
    // as the wrong type has already been recorded.
    if (!find(name)) missing(name);
    return {};
  }
  return std::move(*s);
}

bool ObjectReader::boolean(std::string_view name) {
  auto b = optional_boolean(name);
  if (!b) {
    if (!find(name)) missing(name);
    return false;
  }
  return *b;
}

std::int64_t ObjectReader::integer(std::string_view name) {
  auto i = optional_integer(name);
  if (!i) {
    if (!find(name)) missing(name);
    return 0;
  }
  return *i;
}

std::vector<std::string> ObjectReader::string_list(std::string_view name) {
  // Checked up front because the empty list returned below could equally come from a present but
  // empty array.
  if (!find(name)) {
    missing(name);
    return {};
  }
  return string_list_or_empty(name);
}

// Accepts any type. An explicit null and an absent field both return null, but only the absent one
// is recorded as missing.
Json ObjectReader::value(std::string_view name) {
  const Json* v = find(name);
  if (!v) {
    missing(name);
    return nullptr;
  }
  return *v;
}

// Optional means the key may be absent; a present null is still a type error. The nullable readers
// accept both.
std::optional<std::string> ObjectReader::optional_string(std::string_view name) {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    type_error(name, *v, "a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

// A wrongly typed value also yields the fallback, but leaves an error behind.
std::string ObjectReader::string_or(std::string_view name, std::string fallback) {
  auto s = optional_string(name);
  return s ? std::move(*s) : std::move(fallback);
}

std::optional<bool> ObjectReader::optional_boolean(std::string_view name) {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    type_error(name, *v, "a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<std::int64_t> ObjectReader::optional_integer(std::string_view name) {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  if (!fits_i64(*v)) {
    type_error(name, *v, "an integer");
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::vector<std::string> ObjectReader::string_list_or_empty(std::string_view name) {
  std::vector<std::string> out;
  const Json* v = find(name);
  if (!v) return out;
  if (!v->is_array()) {
    type_error(name, *v, "a sequence");
    return out;
  }
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (!e.is_string()) {
      // The path names the element: for ["a", 5] under `tags` it is "tags[1]". The strings
      // gathered so far are dropped, so no partial list escapes.
      type_error(fmt::format("{}[{}]", name, i), e, "a string");
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> ObjectReader::nullable_string(std::string_view name) {
  const Json* v = find(name);
  // Null is caught before delegating, since optional_string would record it as a type error.
  if (!v || v->is_null()) return std::nullopt;
  return optional_string(name);
}

std::optional<bool> ObjectReader::nullable_boolean(std::string_view name) {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::nullopt;
  return optional_boolean(name);
}

std::optional<std::int64_t> ObjectReader::nullable_integer(std::string_view name) {
  const Json* v = find(name);
  if (!v || v->is_null()) return std::nullopt;
  return optional_integer(name);
}

} // namespace orvane_standalone::http
