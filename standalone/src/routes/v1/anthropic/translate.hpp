#pragma once
// Translation between the Anthropic Messages form and the chat-completions
// form the rest of the gateway speaks: the request on the way in, the
// complete (non-streamed) answer on the way out. Pure functions: no I/O, no
// shared state, nothing that depends on the backend that will serve.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.hpp"
#include "standalone/src/routes/v1/anthropic/types.hpp"

namespace orvane_standalone::anthropic::translate_req {

using orvane_core::json::Json;

// Output tokens a translated request may ask for at most.
inline constexpr std::uint32_t kMaxTokensCap = 32768;

struct TranslatedRequest {
  std::string model;  // as the client sent it; the answer carries it back
  Json body;          // the chat-completions request
  bool stream = false;
};

// A document block in a user message: local backends cannot take one.
struct UnsupportedDocument {};

std::expected<TranslatedRequest, UnsupportedDocument> translate_request(types::MessagesRequest request);

// The text blocks of a content, joined with a blank line; other blocks give nothing.
std::string flatten_to_text(const types::MessageContent& content);

// One chat-completions function tool per definition, in order.
std::vector<Json> translate_tools(const std::vector<types::ToolDef>& tools);

// A tool result's content as one text (before any error prefix).
std::string tool_result_to_string(const std::optional<types::ToolResultContent>& content);

} // namespace orvane_standalone::anthropic::translate_req

namespace orvane_standalone::anthropic::translate_resp {

using orvane_core::json::Json;

// Carried by every thinking block the gateway produces. Local engines do not
// sign their reasoning; clients only need a value to echo back.
inline constexpr std::string_view kThinkingSignature = "orvane_local_stub_signature";

// A complete chat-completion object as one Anthropic message. Never fails:
// whatever is missing or of the wrong kind falls back to a default.
types::MessagesResponse translate_response(const Json& completion, std::string model);

// "msg_" and 24 lower-case hexadecimal digits of a fresh random UUID.
std::string new_message_id();

// The chat-completions finish reason as an Anthropic stop reason.
std::optional<std::string> map_finish_reason(std::optional<std::string_view> finish_reason);

} // namespace orvane_standalone::anthropic::translate_resp
