#pragma once
// Anthropic error envelopes: {"error":{"message":…,"type":…},"type":"error"}.
// The Messages routes answer their own failures this way, and the error
// replies of the chat road are rewritten into it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/json.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::anthropic::errors {

using orvane_core::json::Json;

// The failures the routes raise themselves, each with a fixed type and status.
enum class AnthropicErrorKind {
  InvalidRequest,  // "invalid_request_error", 400
  Authentication,  // "authentication_error", 401
  Permission,      // "permission_error", 403
  NotFound,        // "not_found_error", 404
  RateLimit,       // "rate_limit_error", 429
  Overloaded,      // "overloaded_error", 529
  Api,             // "api_error", 502
};

std::string_view type_text(AnthropicErrorKind kind);
int status_of(AnthropicErrorKind kind);

// The envelope as a JSON value.
Json error_body(std::string_view type, std::string message);

// A complete response: the kind's status, "content-type: application/json"
// and the compact envelope.
http::Response error_response(AnthropicErrorKind kind, std::string message);
http::Response error_response(AnthropicErrorKind kind, std::string_view message);
http::Response error_response(AnthropicErrorKind kind, const char* message);

// The envelope for a reply of the chat road whose status is not 2xx. The
// message is the OpenAI-style "error"."message" when there is one, else the
// whole body as compact JSON; the type follows the status alone. The caller
// keeps the reply's status.
Json map_upstream_error(std::uint16_t status, const Json& body);

// Text for bytes that should be UTF-8: each invalid sequence becomes U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

} // namespace orvane_standalone::anthropic::errors
