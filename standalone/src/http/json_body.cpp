#include "http/json_body.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace orvane_standalone::http {

namespace text = orvane_core::text;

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

std::expected<orvane_core::json::Json, Response> json_body(const Request& request) {
  auto ct = request.headers.get("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  orvane_core::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto v = orvane_core::json::parse(request.body, options);
  if (!v) {
    const auto& e = v.error();
    if (e.kind == orvane_core::json::ParseError::Kind::DuplicateKey) {
      return std::unexpected(unprocessable(fmt::format("duplicate field `{}` at line {} column {}",
                                                       e.duplicate_key, e.line, e.column)));
    }
    return std::unexpected(
        Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", e.message())));
  }
  return std::move(*v);
}

} // namespace orvane_standalone::http
