#pragma once
// Reading a JSON request body, with the plain-text refusals every JSON route
// shares: 415 for a content type that is not JSON, 400 for text that is not
// JSON, 422 for JSON of the wrong shape (a member given twice included).
#include <expected>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "json.hpp"

namespace orvane_standalone::http {

// "application/json", or any "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// Parses the body (depth-limited, duplicate members refused with 422).
std::expected<orvane_core::json::Json, Response> json_body(const Request& request);

// The 422 answer, for a handler whose record does not fit the document.
Response unprocessable(std::string_view detail);

} // namespace orvane_standalone::http
