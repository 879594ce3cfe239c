/*
 * Reads a Messages request from parsed JSON into typed records, and writes a Messages reply as
 * JSON text. A record reader binds a table of fields to the members of a local record, lets
 * read_fields run that table over the value, and has `finish` turn the outcome into a record or a
 * fault text. Readers nest, since a field's reader can itself read a record or a list, and the
 * first fault ends the read and travels upward. Where a value may be either a string or a list, a
 * fault inside the list is replaced by one general text. Nothing is shared between calls.
 */
#include "standalone/src/routes/v1/anthropic/types.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>


namespace orvane_standalone::anthropic::types {

namespace {

// A value or a fault text: the shape that read_seq and the field builders expect from a reader.
template <typename T>
using Read = std::expected<T, std::string>;

// ---- fault texts ---------------------------------------------------------------

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A whole number would otherwise look like an integer in the fault text: 2 is shown as "2.0",
  // while "1e+30", infinity and NaN stay as formatted.
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// How a value that does not fit is named in a fault text.
std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    // The JSON library keeps signed and unsigned integers as separate types; both are named
    // "integer" here.
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      // Named, never quoted: request texts may carry secrets, and fault texts
      // end up in answers and logs.
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

// For `true` where text is wanted this gives "invalid type: boolean `true`, expected a string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

// The returned std::unexpected converts to a Read of any value type, so one helper serves all the
// readers.
std::unexpected<std::string> fault(std::string text) { return std::unexpected(std::move(text)); }

// ---- leaf readers ----------------------------------------------------------------

Read<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fault(invalid_type(v, "a string"));
}

// Accepts 0 to 4294967295. A number outside that range is an "invalid value", whereas a float is
// an "invalid type" even when it is whole, like 1.0.
Read<std::uint32_t> read_u32(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > kMax) return fault(fmt::format("invalid value: {}, expected u32", found(v)));
    return static_cast<std::uint32_t>(u);
  }
  // is_number_integer() is also true for unsigned numbers, so the unsigned case has to be handled
  // first; only signed storage arrives here.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > kMax) {
      return fault(fmt::format("invalid value: {}, expected u32", found(v)));
    }
    return static_cast<std::uint32_t>(i);
  }
  return fault(invalid_type(v, "u32"));
}

// Integers are accepted as well: a temperature of 1 is read as 1.0.
Read<double> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return fault(invalid_type(v, "f64"));
}

Read<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fault(invalid_type(v, "a boolean"));
}

// Copies the value unchecked, giving free-form members the same reader shape as the others. It has
// no failing case.
Read<Json> read_any(const Json& v) { return v; }

// The element type is taken from what the element reader returns. The first bad element ends the
// read, and its fault text is passed on without the position; an empty array gives an empty list.
template <typename F>
auto read_seq(const Json& v, F element) -> Read<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  if (!v.is_array()) return fault(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = element(item);
    if (!r) return fault(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- records ---------------------------------------------------------------------

// One field of a record: its key, whether it must be there, and how its value
// is read and stored. `read` returns a fault text or nothing.
struct Field {
  // A view, not a copy: the text behind it has to outlive the field. The tables below use string
  // literals.
  std::string_view key;
  bool required = false;
  // The stored function holds a reference to the member it fills, so a field must not be used
  // after its record is gone or moved. The readers below keep both as locals and move the record
  // only after read_fields has returned.
  std::function<std::optional<std::string>(const Json&)> read;
};

// Required means that the key must be present. A null still goes to the reader: read_string
// refuses it, while read_any accepts it.
template <typename T, typename F>
Field required(std::string_view key, T& slot, F reader) {
  return Field{key, true, [&slot, reader](const Json& v) -> std::optional<std::string> {
                 auto r = reader(v);
                 if (!r) return std::move(r.error());
                 slot = std::move(*r);
                 return std::nullopt;
               }};
}

// Missing and null both leave the slot empty.
template <typename T, typename F>
Field optional(std::string_view key, std::optional<T>& slot, F reader) {
  return Field{key, false, [&slot, reader](const Json& v) -> std::optional<std::string> {
                 // Null is caught before the reader runs, so `"temperature": null` means the same
                 // as leaving the member out instead of being a type fault.
                 if (v.is_null()) {
                   slot.reset();
                   return std::nullopt;
                 }
                 auto r = reader(v);
                 if (!r) return std::move(r.error());
                 slot = std::move(*r);
                 return std::nullopt;
               }};
}

// Where a record's field values come from: an object (by key), or an array
// (by position, starting at `offset`; a tagged record given as an array has
// its tag in front).
struct Source {
  // Refers to the JSON value without owning it, so a Source, and a Tagged that contains one, must
  // not outlive that value.
  const Json& value;
  std::size_t offset = 0;
};

// "struct InputMessage" and 2 give "struct InputMessage with 2 elements"; a count of 1 drops the
// plural ending.
std::string length_expectation(std::string_view name, std::size_t count) {
  return fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s");
}

// Reads the fields of one record. `name` is how the record is named in fault
// texts ("struct ToolDef"). Object members are visited in key order (the order
// the parsed value keeps); missing required fields are reported afterwards, in
// declaration order.
std::optional<std::string> read_fields(const Source& source, std::string_view name, std::span<const Field> fields) {
  const Json& v = source.value;
  if (v.is_object()) {
    // Marks the fields met so far, because absence can be judged only after all members have been
    // visited.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field is ignored. This also lets the "type" member of a tagged
        // object pass, since its tag was read beforehand.
        if (fields[i].key != key) continue;
        // Returning at once means that a badly typed member is reported ahead of any missing one.
        if (auto e = fields[i].read(value)) return e;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // The minimum keeps the unsigned subtraction from wrapping when the offset lies past the end.
    // For ["text", "hi"] with offset 1, one element is available.
    const std::size_t available = v.size() - std::min(source.offset, v.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The values have run out. All remaining fields are checked, not just the next, because a
      // required one may follow an optional one. An input message given as ["user"] yields
      // "invalid length 1, expected struct InputMessage with 2 elements".
      if (i >= available) {
        // Trailing optional fields may be left off; a required one may not.
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].required) {
            return fmt::format("invalid length {}, expected {}", available, length_expectation(name, fields.size()));
          }
        }
        return std::nullopt;
      }
      // Positions cannot be skipped, so an array has to hold null in place of an optional field
      // that is left out before a later one.
      if (auto e = fields[i].read(v[source.offset + i])) return e;
    }
    // Surplus elements are refused, although unknown object keys are ignored. The count in the
    // text leaves out the tag.
    if (available > fields.size()) {
      return fmt::format("invalid length {}, expected fewer elements in array", available);
    }
    return std::nullopt;
  }
  return invalid_type(v, name);
}

// On a fault the partly filled record is thrown away. T is deduced from the argument, so callers
// must pass an rvalue; with an lvalue it would be a reference type, which std::expected cannot
// hold.
template <typename T>
Read<T> finish(std::optional<std::string> error, T&& record) {
  if (error) return fault(std::move(*error));
  return std::forward<T>(record);
}

// ---- tagged records ----------------------------------------------------------------

// The tag of a tagged record and where its fields are: the member "type" beside
// them in an object, or the first element of an array.
struct Tagged {
  std::string tag;
  Source fields;
};

// Both spellings of a record end in the same form: {"type":"text","text":"hi"} gives the tag
// "text" with offset 0, and ["text","hi"] gives the same tag with offset 1, so its fields start
// behind it. Whether the tag is known is left to the caller.
Read<Tagged> read_tag(const Json& v, std::string_view enum_name) {
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return fault("missing field `type`");
    if (!it->is_string()) return fault(invalid_type(*it, "variant identifier"));
    return Tagged{it->get<std::string>(), Source{v, 0}};
  }
  if (v.is_array()) {
    if (v.empty()) return fault(fmt::format("invalid length 0, expected {}", enum_name));
    if (!v[0].is_string()) return fault(invalid_type(v[0], "variant identifier"));
    return Tagged{v[0].get<std::string>(), Source{v, 1}};
  }
  return fault(invalid_type(v, enum_name));
}

// ---- the request's records -------------------------------------------------------

Read<ImageSource> read_image_source(const Json& v) {
  ImageSource s;
  const Field fields[] = {
      required("type", s.type, read_string),
      optional("media_type", s.media_type, read_string),
      optional("data", s.data, read_string),
      optional("url", s.url, read_string),
  };
  // `{v}` builds a Source with offset 0. Here `type` is an ordinary field and not a tag, so the
  // array form lists it first, as in ["base64", "image/png", "QUJD"].
  auto e = read_fields({v}, "struct ImageSource", fields);
  return finish(std::move(e), std::move(s));
}

Read<ToolResultBlock> read_tool_result_block(const Json& v) {
  auto tagged = read_tag(v, "internally tagged enum ToolResultBlock");
  if (!tagged) return fault(std::move(tagged.error()));
  if (tagged->tag == "text") {
    ToolResultBlock::Text b;
    const Field fields[] = {required("text", b.text, read_string)};
    auto e = read_fields(tagged->fields, "struct variant ToolResultBlock::Text", fields);
    return finish(std::move(e), ToolResultBlock{std::move(b)});
  }
  if (tagged->tag == "image") {
    ToolResultBlock::Image b;
    const Field fields[] = {required("source", b.source, read_image_source)};
    auto e = read_fields(tagged->fields, "struct variant ToolResultBlock::Image", fields);
    return finish(std::move(e), ToolResultBlock{std::move(b)});
  }
  // An unknown tag is no fault, and its other members are not looked at. tool_result_to_string
  // later skips such a block.
  return ToolResultBlock{ToolResultBlock::Unknown{}};
}

Read<ToolResultContent> read_tool_result_content(const Json& v) {
  if (v.is_string()) return ToolResultContent(v.get<std::string>());
  if (v.is_array()) {
    // The list's own fault is dropped. Any bad block, like a value that is neither string nor
    // array, ends in the general text below.
    if (auto list = read_seq(v, read_tool_result_block)) return ToolResultContent(std::move(*list));
  }
  return fault("data did not match any variant of untagged enum ToolResultContent");
}

Read<ContentBlock> read_content_block(const Json& v) {
  auto tagged = read_tag(v, "internally tagged enum ContentBlock");
  if (!tagged) return fault(std::move(tagged.error()));
  // Both references point into `tagged`, which lives until the function returns.
  const std::string& tag = tagged->tag;
  const Source& src = tagged->fields;
  if (tag == "text") {
    ContentBlock::Text b;
    const Field fields[] = {required("text", b.text, read_string)};
    auto e = read_fields(src, "struct variant ContentBlock::Text", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  if (tag == "image") {
    ContentBlock::Image b;
    const Field fields[] = {required("source", b.source, read_image_source)};
    auto e = read_fields(src, "struct variant ContentBlock::Image", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  if (tag == "tool_use") {
    ContentBlock::ToolUse b;
    // `input` has to be present but may be any JSON value, null included.
    const Field fields[] = {
        required("id", b.id, read_string),
        required("name", b.name, read_string),
        required("input", b.input, read_any),
    };
    auto e = read_fields(src, "struct variant ContentBlock::ToolUse", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  if (tag == "tool_result") {
    // Only the id is required: a tool that produced no output may leave its content out.
    ContentBlock::ToolResult b;
    const Field fields[] = {
        required("tool_use_id", b.tool_use_id, read_string),
        optional("content", b.content, read_tool_result_content),
        optional("is_error", b.is_error, read_bool),
    };
    auto e = read_fields(src, "struct variant ContentBlock::ToolResult", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  if (tag == "thinking") {
    ContentBlock::Thinking b;
    const Field fields[] = {
        required("thinking", b.thinking, read_string),
        optional("signature", b.signature, read_string),
    };
    auto e = read_fields(src, "struct variant ContentBlock::Thinking", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  if (tag == "redacted_thinking") {
    ContentBlock::RedactedThinking b;
    // With no required field, the bare tag is enough to make a valid block.
    const Field fields[] = {optional("data", b.data, read_string)};
    auto e = read_fields(src, "struct variant ContentBlock::RedactedThinking", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  // Documents are read like other blocks so that translate_request can refuse them with an error
  // of its own instead of a parse fault.
  if (tag == "document") {
    ContentBlock::Document b;
    const Field fields[] = {optional("source", b.source, read_any)};
    auto e = read_fields(src, "struct variant ContentBlock::Document", fields);
    return finish(std::move(e), ContentBlock{std::move(b)});
  }
  // Unknown blocks are accepted without checking their members, so one unfamiliar kind does not
  // reject the whole request.
  return ContentBlock{ContentBlock::Unknown{}};
}

// The cause of a fault within the list is lost here: [{"type":"text"}] lacks its text, yet the
// caller sees only the general message.
Read<MessageContent> read_message_content(const Json& v) {
  if (v.is_string()) return MessageContent(v.get<std::string>());
  if (v.is_array()) {
    if (auto list = read_seq(v, read_content_block)) return MessageContent(std::move(*list));
  }
  return fault("data did not match any variant of untagged enum MessageContent");
}

// Any string passes as a role; translate_request decides what each one means.
Read<InputMessage> read_input_message(const Json& v) {
  InputMessage m;
  const Field fields[] = {
      required("role", m.role, read_string),
      required("content", m.content, read_message_content),
  };
  auto e = read_fields({v}, "struct InputMessage", fields);
  return finish(std::move(e), std::move(m));
}

// `type` is kept as plain text and not used to choose a variant, so a system block of any type is
// accepted. Only those of type "text" that have a text reach the prompt.
Read<SystemBlock> read_system_block(const Json& v) {
  SystemBlock b;
  const Field fields[] = {
      required("type", b.type, read_string),
      optional("text", b.text, read_string),
  };
  auto e = read_fields({v}, "struct SystemBlock", fields);
  return finish(std::move(e), std::move(b));
}

Read<SystemPrompt> read_system_prompt(const Json& v) {
  if (v.is_string()) return SystemPrompt(v.get<std::string>());
  if (v.is_array()) {
    if (auto list = read_seq(v, read_system_block)) return SystemPrompt(std::move(*list));
  }
  return fault("data did not match any variant of untagged enum SystemPrompt");
}

// The schema is stored as given, without a check that it describes an object.
Read<ToolDef> read_tool_def(const Json& v) {
  ToolDef t;
  const Field fields[] = {
      required("name", t.name, read_string),
      optional("description", t.description, read_string),
      optional("input_schema", t.input_schema, read_any),
  };
  auto e = read_fields({v}, "struct ToolDef", fields);
  return finish(std::move(e), std::move(t));
}

// Unlike content blocks, an unknown tag is a fault here, and the text lists the accepted ones.
Read<ToolChoice> read_tool_choice(const Json& v) {
  auto tagged = read_tag(v, "internally tagged enum ToolChoice");
  if (!tagged) return fault(std::move(tagged.error()));
  ToolChoice c;
  const std::string& tag = tagged->tag;
  if (tag == "auto" || tag == "any") {
    // "auto" and "any" take the same single option, so they share a branch and differ only in the
    // kind and the name used in fault texts.
    c.kind = tag == "auto" ? ToolChoice::Kind::Auto : ToolChoice::Kind::Any;
    const Field fields[] = {optional("disable_parallel_tool_use", c.disable_parallel_tool_use, read_bool)};
    auto name = tag == "auto" ? "struct variant ToolChoice::Auto" : "struct variant ToolChoice::Any";
    auto e = read_fields(tagged->fields, name, fields);
    return finish(std::move(e), std::move(c));
  }
  if (tag == "tool") {
    c.kind = ToolChoice::Kind::Tool;
    const Field fields[] = {
        required("name", c.name, read_string),
        optional("disable_parallel_tool_use", c.disable_parallel_tool_use, read_bool),
    };
    auto e = read_fields(tagged->fields, "struct variant ToolChoice::Tool", fields);
    return finish(std::move(e), std::move(c));
  }
  // Returns without calling read_fields, so extra members or array elements beside this tag are
  // not examined.
  if (tag == "none") {
    c.kind = ToolChoice::Kind::None;
    return c;
  }
  return fault(fmt::format("unknown variant `{}`, expected one of `auto`, `any`, `tool`, `none`", tag));
}

Read<ThinkingConfig> read_thinking(const Json& v) {
  ThinkingConfig t;
  const Field fields[] = {
      required("type", t.type, read_string),
      optional("budget_tokens", t.budget_tokens, read_u32),
  };
  auto e = read_fields({v}, "struct ThinkingConfig", fields);
  return finish(std::move(e), std::move(t));
}

// These three give read_seq the one-argument form that the field builders call.
Read<std::vector<InputMessage>> read_messages(const Json& v) { return read_seq(v, read_input_message); }
Read<std::vector<std::string>> read_strings(const Json& v) { return read_seq(v, read_string); }
Read<std::vector<ToolDef>> read_tools(const Json& v) { return read_seq(v, read_tool_def); }

// ---- writing ---------------------------------------------------------------------

std::string json_string(std::string_view s) { return orvane_core::json::dump(Json(std::string(s))); }

// An unset text is written as a bare null, so its key still appears in the reply.
std::string optional_text(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

// Appends one block as a complete object; the caller places the commas. The kind is chosen at
// compile time from the type held.
void write_block(std::string& out, const OutputBlock& block) {
  std::visit(
      [&out](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, OutputBlock::Text>) {
          out += R"({"type":"text","text":)" + json_string(b.text) + "}";
        } else if constexpr (std::is_same_v<T, OutputBlock::ToolUse>) {
          out += R"({"type":"tool_use","id":)" + json_string(b.id) + R"(,"name":)" + json_string(b.name) + R"(,"input":)" +
                 orvane_core::json::dump(b.input) + "}";
        } else {
          // Whatever is neither text nor tool use lands here, so a new output kind without
          // `thinking` and `signature` members would fail to compile until it gets its own branch.
          out += R"({"type":"thinking","thinking":)" + json_string(b.thinking) + R"(,"signature":)" +
                 json_string(b.signature) + "}";
        }
      },
      block.kind);
}

} // namespace

std::expected<MessagesRequest, std::string> read_messages_request(const Json& value) {
  MessagesRequest r;
  // The order of this table matters in two ways: an array form is matched to it by position, and
  // among several missing required fields the first one listed is reported. Moving an entry
  // changes both.
  const Field fields[] = {
      required("model", r.model, read_string),
      required("max_tokens", r.max_tokens, read_u32),
      required("messages", r.messages, read_messages),
      optional("system", r.system, read_system_prompt),
      optional("temperature", r.temperature, read_f64),
      optional("top_p", r.top_p, read_f64),
      optional("top_k", r.top_k, read_u32),
      optional("stop_sequences", r.stop_sequences, read_strings),
      optional("stream", r.stream, read_bool),
      optional("tools", r.tools, read_tools),
      optional("tool_choice", r.tool_choice, read_tool_choice),
      optional("thinking", r.thinking, read_thinking),
      optional("metadata", r.metadata, read_any),
  };
  // The fields write straight into `r`, which is returned only when the whole table was read
  // without a fault.
  if (auto e = read_fields({value}, "struct MessagesRequest", fields)) return std::unexpected(std::move(*e));
  return r;
}

// Built by appending text, which fixes the order of the members. Strings pass through json_string,
// which adds the quotes and escapes, so they must not be quoted again here.
std::string to_json_text(const MessagesResponse& response) {
  std::string out;
  out.reserve(256);
  out += R"({"id":)" + json_string(response.id);
  out += R"(,"type":)" + json_string(response.type);
  out += R"(,"role":)" + json_string(response.role);
  out += R"(,"model":)" + json_string(response.model);
  out += R"(,"content":[)";
  for (std::size_t i = 0; i < response.content.size(); ++i) {
    if (i) out += ',';
    write_block(out, response.content[i]);
  }
  out += R"(],"stop_reason":)" + optional_text(response.stop_reason);
  out += R"(,"stop_sequence":)" + optional_text(response.stop_sequence);
  const Usage& u = response.usage;
  // Doubled braces stand for single ones in a format string. Of the last four, after the
  // placeholder, two characters are written: one closes `usage`, the other the message opened at
  // the start.
  out += fmt::format(
      R"(,"usage":{{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{}}}}})",
      u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens);
  return out;
}

} // namespace orvane_standalone::anthropic::types
