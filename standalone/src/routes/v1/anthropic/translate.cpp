/*
 * Turns a parsed Messages request into a chat-completions body, and a finished chat completion
 * into a Messages reply. On the way in, system text from the request's own field and from
 * system-role messages is gathered apart from the turns, then placed in front of them as one
 * message. A single user turn can become several chat messages, because its tool results leave as
 * messages of their own. On the way out, the completion is read through pointer helpers that hand
 * a null along, so an absent or mistyped member ends in a default instead of a failure.
 */
#include "standalone/src/routes/v1/anthropic/translate.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/src/uuid.hpp"

namespace orvane_standalone::anthropic::translate_req {

namespace {

using types::ContentBlock;
using types::ToolResultBlock;

// Merges several lambdas into one visitor: the using-declaration puts their call operators into
// one overload set, and std::visit picks by the type held. A lambda naming the exact type wins
// over a generic `const auto&` one, which therefore works as the fallback.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Separators go between parts only. An empty part still counts, so "a", "" and "b" joined with a
// line feed give "a", two line feeds, "b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Inline data becomes a data URL: media type "image/jpeg" with data "QUJD" gives
// "data:image/jpeg;base64,QUJD". A source of another type yields an empty URL, and the caller
// still emits the image part.
std::string image_url(const types::ImageSource& source) {
  if (source.type == "base64") {
    return "data:" + source.media_type.value_or("image/png") + ";base64," + source.data.value_or("");
  }
  if (source.type == "url") return source.url.value_or("");
  return "";
}

// A user message's blocks: tool results become tool messages at once (they
// must follow the assistant's calls directly); everything else that survives
// becomes one user message after them.
bool translate_user_blocks(const std::vector<ContentBlock>& blocks, std::vector<Json>& messages) {
  Json parts = Json::array();
  for (const auto& block : blocks) {
    bool unsupported = false;
    // Blocks without a lambda of their own, such as thinking or an unknown tag, reach the empty
    // generic lambda and are dropped.
    std::visit(Overloaded{
                   [&](const ContentBlock::Text& b) { parts.push_back({{"type", "text"}, {"text", b.text}}); },
                   [&](const ContentBlock::Image& b) {
                     parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image_url(b.source)}}}});
                   },
                   [&](const ContentBlock::ToolResult& b) {
                     std::string content = tool_result_to_string(b.content);
                     // The tool message built here has no member for failure, so the flag survives
                     // only in the text: "not found" becomes "[tool error] not found".
                     if (b.is_error.value_or(false)) content = "[tool error] " + content;
                     messages.push_back({{"role", "tool"}, {"tool_call_id", b.tool_use_id}, {"content", content}});
                   },
                   [&](const ContentBlock::Document&) { unsupported = true; },
                   [](const auto&) {},
               },
               block.kind);
    // A lambda cannot return from the enclosing function, hence the flag. Tool messages pushed
    // before the document stay in `messages`, so on false the caller has to discard the list, as
    // translate_request does by returning an error.
    if (unsupported) return false;
  }
  // A turn made only of tool results ends here, without an empty user message behind them.
  if (parts.empty()) return true;
  // A lone text block collapses to a plain string; two texts, or any image, keep the array form.
  if (parts.size() == 1 && parts[0]["type"] == "text") {
    messages.push_back({{"role", "user"}, {"content", parts[0]["text"]}});
  } else {
    messages.push_back({{"role", "user"}, {"content", std::move(parts)}});
  }
  return true;
}

// Folds a whole assistant turn into one message. Texts are joined without a separator ("Hel" and
// "lo" give "Hello"), tool calls keep their order among themselves, and other blocks are dropped.
Json translate_assistant_blocks(const std::vector<ContentBlock>& blocks) {
  std::string text;
  // Tells a turn with an empty text block (content "") from one with no text block at all (content
  // null).
  bool has_text = false;
  Json calls = Json::array();
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.kind)) {
      text += t->text;
      has_text = true;
    } else if (const auto* u = std::get_if<ContentBlock::ToolUse>(&block.kind)) {
      // The chat form carries call arguments as a string of JSON, so the parsed input is
      // serialized again.
      calls.push_back({{"id", u->id},
                       {"type", "function"},
                       {"function", {{"name", u->name}, {"arguments", orvane_core::json::dump(u->input)}}}});
    }
  }
  Json message = {{"role", "assistant"}, {"content", has_text ? Json(std::move(text)) : Json(nullptr)}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

// "any" is named "required" in the chat form. Only the Tool kind leaves the switch, to be written
// as an object that names the function.
Json tool_choice(const types::ToolChoice& choice) {
  switch (choice.kind) {
    case types::ToolChoice::Kind::Auto:
      return "auto";
    case types::ToolChoice::Kind::Any:
      return "required";
    case types::ToolChoice::Kind::None:
      return "none";
    case types::ToolChoice::Kind::Tool:
      break;
  }
  return {{"type", "function"}, {"function", {{"name", choice.name}}}};
}

} // namespace

// A list without text blocks gives an empty string, which translate_request uses to skip a system
// message that says nothing.
std::string flatten_to_text(const types::MessageContent& content) {
  if (const auto* s = std::get_if<std::string>(&content)) return *s;
  std::vector<std::string> texts;
  for (const auto& block : std::get<std::vector<ContentBlock>>(content)) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.kind)) texts.push_back(t->text);
  }
  return join(texts, "\n\n");
}

std::vector<Json> translate_tools(const std::vector<types::ToolDef>& tools) {
  std::vector<Json> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    // A tool declared without a schema gets one for an object with no properties, so `parameters`
    // is present for each tool.
    Json parameters = tool.input_schema ? *tool.input_schema
                                        : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", tool.name},
                     {"description", tool.description.value_or("")},
                     {"parameters", std::move(parameters)}}}});
  }
  return out;
}

// Parts are joined with a single line feed, and an image leaves a placeholder so the model can
// tell that something was there. Missing content and unknown blocks add nothing.
std::string tool_result_to_string(const std::optional<types::ToolResultContent>& content) {
  if (!content) return "";
  if (const auto* s = std::get_if<std::string>(&*content)) return *s;
  std::vector<std::string> texts;
  for (const auto& block : std::get<std::vector<ToolResultBlock>>(*content)) {
    if (const auto* t = std::get_if<ToolResultBlock::Text>(&block.kind)) {
      texts.push_back(t->text);
    } else if (std::holds_alternative<ToolResultBlock::Image>(block.kind)) {
      texts.emplace_back("[image content]");
    }
  }
  return join(texts, "\n");
}

// Takes the request by value so that message texts can be moved out of it instead of copied.
std::expected<TranslatedRequest, UnsupportedDocument> translate_request(types::MessagesRequest request) {
  const bool stream = request.stream.value_or(false);

  std::vector<std::string> system_parts;
  if (request.system) {
    std::string text;
    if (const auto* s = std::get_if<std::string>(&*request.system)) {
      text = *s;
    } else {
      std::vector<std::string> texts;
      for (const auto& block : std::get<std::vector<types::SystemBlock>>(*request.system)) {
        if (block.type == "text" && block.text) texts.push_back(*block.text);
      }
      text = join(texts, "\n\n");
    }
    // An empty prompt is left out, otherwise the join below would put a blank line in front of
    // later system text.
    if (!text.empty()) system_parts.push_back(std::move(text));
  }

  std::vector<Json> messages;
  for (auto& message : request.messages) {
    // The content is either a string or a block list, so one of these pointers is null; `blocks`
    // is dereferenced only where `text` is null.
    auto* text = std::get_if<std::string>(&message.content);
    auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
    if (message.role == "user") {
      if (text) {
        messages.push_back({{"role", "user"}, {"content", std::move(*text)}});
      } else if (!translate_user_blocks(*blocks, messages)) {
        return std::unexpected(UnsupportedDocument{});
      }
    } else if (message.role == "assistant") {
      if (text) {
        messages.push_back({{"role", "assistant"}, {"content", std::move(*text)}});
      } else {
        messages.push_back(translate_assistant_blocks(*blocks));
      }
    } else if (message.role == "system") {
      // System messages inside the conversation lose their position: they join the prompt in the
      // order met. Prompt "A" and a later system message "B" become one leading message "A", blank
      // line, "B".
      if (auto flat = flatten_to_text(message.content); !flat.empty()) system_parts.push_back(std::move(flat));
    } else {
      messages.push_back({{"role", message.role}, {"content", flatten_to_text(message.content)}});
    }
  }

  Json list = Json::array();
  if (!system_parts.empty()) list.push_back({{"role", "system"}, {"content", join(system_parts, "\n\n")}});
  for (auto& m : messages) list.push_back(std::move(m));

  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = std::move(list);
  // A request for 100000 tokens is lowered to 32768; one for 500 stays at 500.
  body["max_tokens"] = std::min(request.max_tokens, kMaxTokensCap);
  body["stream"] = stream;
  // Optional settings are written only when the client gave them, so an absent one stays absent
  // instead of turning into null.
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.top_p) body["top_p"] = *request.top_p;
  if (request.top_k) body["top_k"] = *request.top_k;
  if (request.stop_sequences && !request.stop_sequences->empty()) body["stop"] = *request.stop_sequences;
  if (request.tools && !request.tools->empty()) body["tools"] = translate_tools(*request.tools);
  if (request.tool_choice) body["tool_choice"] = tool_choice(*request.tool_choice);
  // A chat-completions stream reports token usage only when asked, and the option belongs to
  // streamed requests alone.
  if (stream) body["stream_options"] = {{"include_usage", true}};

  // The model name can be moved here because the body already holds its own copy.
  return TranslatedRequest{std::move(request.model), std::move(body), stream};
}

} // namespace orvane_standalone::anthropic::translate_req

namespace orvane_standalone::anthropic::translate_resp {

namespace {

// Null in gives null out, so lookups can be chained without checks between them. The result points
// into the given object and is valid only while that object lives unchanged.
const Json* member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// An empty string counts as absent, which keeps empty reasoning or text from producing a block.
const std::string* non_empty_string(const Json* value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
  return &value->get_ref<const std::string&>();
}

std::string string_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Low 32 bits of a non-negative JSON integer; 0 for anything else.
std::uint32_t count(const Json* value) {
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  const auto i = value->get<std::int64_t>();
  return i < 0 ? 0 : static_cast<std::uint32_t>(i);
}

} // namespace

// A UUID has 32 digits once its hyphens are gone; the first 24 are kept.
std::string new_message_id() {
  std::string hex = orvane_core::uuid::new_v4();
  std::erase(hex, '-');
  return "msg_" + hex.substr(0, 24);
}

// A reason with no counterpart passes through unchanged, while an absent one stays absent.
std::optional<std::string> map_finish_reason(std::optional<std::string_view> finish_reason) {
  if (!finish_reason) return std::nullopt;
  const std::string_view r = *finish_reason;
  if (r == "stop" || r == "content_filter") return "end_turn";
  if (r == "length") return "max_tokens";
  if (r == "tool_calls" || r == "function_call") return "tool_use";
  return std::string(r);
}

types::MessagesResponse translate_response(const Json& completion, std::string model) {
  types::MessagesResponse out;
  out.id = new_message_id();
  out.model = std::move(model);

  const Json* choice = nullptr;
  // Only the first choice is used. Without one, `choice` stays null and every lookup that starts
  // from it falls back.
  if (const Json* choices = member(&completion, "choices"); choices && choices->is_array() && !choices->empty()) {
    choice = &(*choices)[0];
  }
  const Json* message = member(choice, "message");
  // Blocks are appended in a fixed order: reasoning, then text, then tool calls.
  if (const auto* reasoning = non_empty_string(member(message, "reasoning_content"))) {
    out.content.push_back({types::OutputBlock::Thinking{*reasoning, std::string(kThinkingSignature)}});
  }
  if (const auto* content = non_empty_string(member(message, "content"))) {
    out.content.push_back({types::OutputBlock::Text{*content}});
  }
  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      const Json* function = member(&call, "function");
      const Json* arguments = member(function, "arguments");
      // Arguments that are missing or not a string count as "{}", and text that fails to parse,
      // such as a cut-off `{"a":`, ends as an empty object too.
      const std::string args = arguments && arguments->is_string() ? arguments->get<std::string>() : "{}";
      auto input = orvane_core::json::parse(args);
      out.content.push_back({types::OutputBlock::ToolUse{string_or_empty(member(&call, "id")),
                                                         string_or_empty(member(function, "name")),
                                                         input ? std::move(*input) : Json::object()}});
    }
  }
  // The reply carries at least one block, even when the completion held nothing usable.
  if (out.content.empty()) out.content.push_back({types::OutputBlock::Text{""}});

  if (const Json* reason = member(choice, "finish_reason"); reason && reason->is_string()) {
    out.stop_reason = map_finish_reason(reason->get_ref<const std::string&>());
  }
  const Json* usage = member(&completion, "usage");
  out.usage.input_tokens = count(member(usage, "prompt_tokens"));
  out.usage.output_tokens = count(member(usage, "completion_tokens"));
  return out;
}

} // namespace orvane_standalone::anthropic::translate_resp
