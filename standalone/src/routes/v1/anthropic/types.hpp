#pragma once
// The Anthropic Messages records: the request as clients send it to
// POST /v1/messages, and the message object the gateway answers with.
//
// Reading a request checks shape only. Unknown keys and unknown block kinds
// are accepted (clients send fields we do not use); what an absent field
// means is left to the translation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/json.hpp"

namespace orvane_standalone::anthropic::types {

using orvane_core::json::Json;

// ---- request side ------------------------------------------------------------

struct ImageSource {
  std::string type;  // "base64" or "url" mean something; any text reads
  std::optional<std::string> media_type;
  std::optional<std::string> data;
  std::optional<std::string> url;
};

// One block of a tool result's list content.
struct ToolResultBlock {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageSource source;
  };
  struct Unknown {};
  std::variant<Text, Image, Unknown> kind;
};

// A string, or a list of blocks.
using ToolResultContent = std::variant<std::string, std::vector<ToolResultBlock>>;

struct ContentBlock {
  struct Text {
    std::string text;
  };
  struct Image {
    ImageSource source;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;  // any value, null included
  };
  struct ToolResult {
    std::string tool_use_id;
    std::optional<ToolResultContent> content;
    std::optional<bool> is_error;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
  };
  struct RedactedThinking {
    std::optional<std::string> data;
  };
  struct Document {
    std::optional<Json> source;
  };
  // Every kind we do not know; nothing of it is kept.
  struct Unknown {};
  std::variant<Text, Image, ToolUse, ToolResult, Thinking, RedactedThinking, Document, Unknown> kind;
};

// A string (the whole message as text), or a list of blocks.
using MessageContent = std::variant<std::string, std::vector<ContentBlock>>;

struct InputMessage {
  std::string role;
  MessageContent content;
};

struct SystemBlock {
  std::string type;
  std::optional<std::string> text;
};

using SystemPrompt = std::variant<std::string, std::vector<SystemBlock>>;

struct ToolDef {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> input_schema;  // null reads as absent
};

struct ToolChoice {
  enum class Kind { Auto, Any, Tool, None };
  Kind kind = Kind::Auto;
  std::string name;  // Tool only
  std::optional<bool> disable_parallel_tool_use;  // not for None
};

struct ThinkingConfig {
  std::string type;
  std::optional<std::uint32_t> budget_tokens;
};

struct MessagesRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<InputMessage> messages;
  std::optional<SystemPrompt> system;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  std::optional<std::vector<ToolDef>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<ThinkingConfig> thinking;
  std::optional<Json> metadata;
};

// Reads a parsed body into the record. The error is the first fault met, as
// one line without position ("missing field `model`"); inside a string-or-list
// field only that field's own text is reported.
std::expected<MessagesRequest, std::string> read_messages_request(const Json& value);

// ---- response side -----------------------------------------------------------

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
};

struct OutputBlock {
  struct Text {
    std::string text;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;
  };
  struct Thinking {
    std::string thinking;
    std::string signature;
  };
  std::variant<Text, ToolUse, Thinking> kind;
};

struct MessagesResponse {
  std::string id;
  std::string type = "message";
  std::string role = "assistant";
  std::string model;
  std::vector<OutputBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Usage usage;
};

// Compact JSON with the members in declaration order (clients that print the
// object see the familiar layout); values inside "input" keep sorted keys.
std::string to_json_text(const MessagesResponse& response);

} // namespace orvane_standalone::anthropic::types
