/*
 * Builds the error answers of the Messages routes. Failures raised by the routes go from a kind
 * through type_text() and status_of() into error_response(), while failed chat replies go through
 * map_upstream_error(), which picks the type from the numeric status. Both ways end in
 * error_body(), so the envelope has one shape. The functions keep no state.
 */
#include "standalone/src/routes/v1/anthropic/errors.hpp"

namespace orvane_standalone::anthropic::errors {

// The switch has no default, so a compiler can warn when a new kind is left out. Api, or a value
// outside the enum, gets the text after the switch.
std::string_view type_text(AnthropicErrorKind kind) {
  switch (kind) {
    case AnthropicErrorKind::InvalidRequest:
      return "invalid_request_error";
    case AnthropicErrorKind::Authentication:
      return "authentication_error";
    case AnthropicErrorKind::Permission:
      return "permission_error";
    case AnthropicErrorKind::NotFound:
      return "not_found_error";
    case AnthropicErrorKind::RateLimit:
      return "rate_limit_error";
    case AnthropicErrorKind::Overloaded:
      return "overloaded_error";
    case AnthropicErrorKind::Api:
      break;
  }
  return "api_error";
}

// Must stay in step with type_text(), as error_response() combines the two.
int status_of(AnthropicErrorKind kind) {
  switch (kind) {
    case AnthropicErrorKind::InvalidRequest:
      return 400;
    case AnthropicErrorKind::Authentication:
      return 401;
    case AnthropicErrorKind::Permission:
      return 403;
    case AnthropicErrorKind::NotFound:
      return 404;
    case AnthropicErrorKind::RateLimit:
      return 429;
    case AnthropicErrorKind::Overloaded:
      return 529;
    case AnthropicErrorKind::Api:
      break;
  }
  return 502;
}

Json error_body(std::string_view type, std::string message) {
  return Json{{"type", "error"}, {"error", {{"type", std::string(type)}, {"message", std::move(message)}}}};
}

http::Response error_response(AnthropicErrorKind kind, std::string message) {
  return http::Response::json(status_of(kind), orvane_core::json::dump(error_body(type_text(kind), std::move(message))));
}

http::Response error_response(AnthropicErrorKind kind, std::string_view message) {
  return error_response(kind, std::string(message));
}

// Needed for string literals: a const char* converts equally well to std::string and
// std::string_view, so without this overload such a call would be ambiguous.
http::Response error_response(AnthropicErrorKind kind, const char* message) {
  return error_response(kind, std::string(message));
}

// Statuses without a case of their own keep "api_error", so 422 and 500 both get it. 503 and 529
// share "overloaded_error".
Json map_upstream_error(std::uint16_t status, const Json& body) {
  // The OpenAI-style message when there is one; otherwise the whole body, so
  // nothing the upstream said is lost.
  const std::string* found = nullptr;
  // Each level is checked before it is read, so a body such as {"error":"busy"} is dumped whole.
  // An empty message string still counts as found.
  if (body.is_object()) {
    if (auto error = body.find("error"); error != body.end() && error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) {
        found = &m->get_ref<const std::string&>();
      }
    }
  }
  std::string message = found ? *found : orvane_core::json::dump(body);

  std::string_view type = "api_error";
  switch (status) {
    case 400:
      type = "invalid_request_error";
      break;
    case 401:
      type = "authentication_error";
      break;
    case 403:
      type = "permission_error";
      break;
    case 404:
      type = "not_found_error";
      break;
    case 429:
      type = "rate_limit_error";
      break;
    case 503:
    case 529:
      type = "overloaded_error";
      break;
    default:
      break;
  }
  return error_body(type, std::move(message));
}

// Valid sequences are copied unchanged. Every round consumes at least one byte, so the loop ends
// on any input, and empty input gives an empty string.
std::string from_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: a replacement takes three bytes, so the output can outgrow the input.
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (this
    // excludes overlong forms, surrogates and values above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // For E0 80 80 the second byte is below A0, so E0 is replaced alone and each stray 80 after
      // it is replaced in turn, giving three U+FFFD.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced by one U+FFFD when
    // the sequence is cut short.
    std::size_t n = 1;
    while (n < len && i + n < bytes.size()) {
      const unsigned char c = byte(i + n);
      const bool ok = n == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++n;
    }
    if (n == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Skips only the accepted bytes; the byte that broke a sequence is looked at again. E2 82 41
    // therefore gives one U+FFFD followed by "A".
    i += n;
  }
  return out;
}

} // namespace orvane_standalone::anthropic::errors
