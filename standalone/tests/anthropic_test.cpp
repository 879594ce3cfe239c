// The Anthropic Messages bridge without sockets: reading requests, the
// request and response translations, error envelopes, the event-stream
// translation (chunk splits, CRLF, failures, lines after the end), the reply
// translation around the chat road's response, and the token estimate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/src/json.hpp"
#include "standalone/src/routes/v1/anthropic/errors.hpp"
#include "standalone/src/routes/v1/anthropic/handler.hpp"
#include "standalone/src/routes/v1/anthropic/stream.hpp"
#include "standalone/src/routes/v1/anthropic/translate.hpp"
#include "standalone/src/routes/v1/anthropic/types.hpp"

using namespace orvane_standalone;
namespace asio = boost::asio;
namespace an = orvane_standalone::anthropic;
namespace ts = orvane_standalone::anthropic::translate_stream;
using orvane_core::json::Json;

namespace {

// EXPECT is used because a function that returns a value cannot contain ASSERT. A text that does
// not parse is printed, and the caller goes on with a default Json, so its own comparison will
// usually fail as well.
Json parse(std::string_view text) {
  auto v = orvane_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Json();
}

// The output is compact with sorted object keys, whatever order the input had. That is why the
// expected strings in the tests that use it list their keys alphabetically, such as "content"
// before "role".
std::string dump(const Json& v) { return orvane_core::json::dump(v); }

// Runs one coroutine to its end on the calling thread. co_spawn only queues the work and run
// executes it, so calling get before run would block for good. get returns the value or rethrows
// what the coroutine threw.
template <typename T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return done.get();
}

// ---- reading ---------------------------------------------------------------------

// "ok" or the fault text.
std::string read(std::string_view body) {
  // The text goes through parse first, so these cases are about the shape of a request and not
  // about JSON syntax.
  auto r = an::types::read_messages_request(parse(body));
  return r ? "ok" : r.error();
}

// Each row pairs a body with "ok" or the exact fault text, because clients see that wording. Of
// several missing fields the first is named: {"messages":[]} lacks both model and max_tokens and
// reports model. A null in a required field is a type fault, not a missing field. 4294967296 is
// 2^32, one more than a u32 can hold, so it is refused just as -1 is.
TEST(AnthropicRead, Table) {
  // One fixed sentence covers each fault in this value: a text block without text, an image
  // without source, a block without type, and the plain number 7 all end in it. A block type that
  // is not known is no fault, so "mystery" passes.
  const std::string content_text = "data did not match any variant of untagged enum MessageContent";
  // The system prompt is less strict than message content: a text block without text is accepted
  // there, while a block without type is still refused with this sentence.
  const std::string system_text = "data did not match any variant of untagged enum SystemPrompt";
  // In the array form three elements are enough, since model, max_tokens and messages are the
  // required ones. Two elements are reported as too short for the 13 fields, and 14 as too many.
  const std::pair<std::string, std::string> cases[] = {
      // Unknown keys are ignored everywhere; null optionals read as absent.
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text","text":"a","x":1}],"y":2}],
           "tools":[{"name":"t","z":3}],"extra":true})", "ok"},
      {R"({"model":"m","max_tokens":0,"messages":[],"system":null,"stream":null,"tools":null,"metadata":null})", "ok"},
      {R"({"model":"m","max_tokens":1,"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":[]})", "missing field `model`"},
      {R"({"model":"m","messages":[]})", "missing field `max_tokens`"},
      {R"({"model":"m","max_tokens":-1,"messages":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"model":"m","max_tokens":4294967296,"messages":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","max_tokens":1.5,"messages":[]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"model":null,"max_tokens":1,"messages":[]})", "invalid type: null, expected a string"},
      {R"({"model":5,"max_tokens":1,"messages":[]})", "invalid type: integer `5`, expected a string"},
      // String values are named, never echoed.
      {R"({"model":"m","max_tokens":"secret","messages":[]})", "invalid type: string, expected u32"},
      {R"({"model":"m","max_tokens":1,"messages":[],"temperature":"hot"})", "invalid type: string, expected f64"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stream":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"model":"m","max_tokens":1,"messages":[{}]})", "missing field `role`"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user"}]})", "missing field `content`"},
      // Any fault inside a content list is reported as the content's own text.
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text"}]}]})", content_text},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image"}]}]})", content_text},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":5}]}]})",
       content_text},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"text":"no type"}]}]})", content_text},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":7}]})", content_text},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"mystery","a":1},{"type":"unknown"}]}]})",
       "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"tool"}})", "missing field `name`"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"required"}})",
       "unknown variant `required`, expected one of `auto`, `any`, `tool`, `none`"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":"auto"})",
       "invalid type: string, expected internally tagged enum ToolChoice"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{}})", "missing field `type`"},
      {R"({"model":"m","max_tokens":1,"messages":[],"thinking":{"budget_tokens":1024}})", "missing field `type`"},
      {R"({"model":"m","max_tokens":1,"messages":[],"thinking":{"type":"disabled"}})", "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[],"system":[{"type":"text"}]})", "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[],"system":[{"text":"x"}]})", system_text},
      // The array form: fields by position, trailing optional ones may be left off.
      {R"(["m",1,[["user",[["text","hi"]]]]])", "ok"},
      {R"(["m",1])", "invalid length 2, expected struct MessagesRequest with 13 elements"},
      {R"(["m",1,[],null,null,null,null,null,null,null,null,null,null,1])",
       "invalid length 14, expected fewer elements in array"},
      {R"({"model":"m","max_tokens":1,"messages":[["user"]]})", "invalid length 1, expected struct InputMessage with 2 elements"},
      {R"("text")", "invalid type: string, expected struct MessagesRequest"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and printing the body tells which row it
  // was.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read(body), expected) << body;
  }
}

// ---- request translation ------------------------------------------------------------

// The translated body, or "UnsupportedDocument".
std::string translate(std::string_view body) {
  // The refusal is turned into the word "UnsupportedDocument" so that one table of strings can
  // hold both outcomes. A body that cannot even be read yields an empty string, which no row
  // expects, so such a row fails twice.
  auto request = an::types::read_messages_request(parse(body));
  EXPECT_TRUE(request) << body << ": " << (request ? "" : request.error());
  if (!request) return "";
  // The request is handed over by move; nothing may read it after this call.
  auto t = an::translate_req::translate_request(std::move(*request));
  return t ? dump(t->body) : "UnsupportedDocument";
}

// Only the message list of the translated body, for a request with these
// messages (and this system prompt, when given).
std::string messages_of(std::string_view messages, std::string_view system = "") {
  // Doubled braces are fmt's escape for literal ones. With messages [] and system "S" the result
  // is {"model":"m","max_tokens":1,"messages":[],"system":"S"}. The system argument is inserted as
  // raw JSON, so a string has to bring its own quotes, and an empty argument leaves the key out.
  const std::string body = fmt::format(R"({{"model":"m","max_tokens":1,"messages":{}{}}})", messages,
                                       system.empty() ? "" : fmt::format(R"(,"system":{})", system));
  const std::string out = translate(body);
  // Both values are markers and not JSON, so they are passed on before parse could report them as
  // a failure.
  if (out == "UnsupportedDocument" || out.empty()) return out;
  return dump(parse(out)["messages"]);
}

// Pins how one turn may become several messages, or none. A user turn holding nothing but thinking
// disappears, and one holding only a tool result leaves just the tool message. A lone text block
// shrinks to a plain string, while two texts stay a list of parts. An assistant turn without text
// keeps its place with a null content. A document in a user turn makes the whole request fail,
// whereas in an assistant turn it is dropped.
TEST(AnthropicTranslateRequest, Messages) {
  // In tool results missing content becomes an empty string, is_error true puts "[tool error] " in
  // front, and a null is_error counts as false. The parts are joined by a line break, with an
  // image replaced by "[image content]" and an unknown part left out: x, image, other, y gives
  // three lines. For the developer role texts are joined by a blank line and images vanish.
  const std::pair<std::string, std::string> cases[] = {
      // Tool results go first, as tool messages; the rest of the turn follows as one user message.
      {R"([{"role":"user","content":[{"type":"text","text":"A"},
           {"type":"tool_result","tool_use_id":"t1","content":"R1"},{"type":"text","text":"B"},
           {"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"R2"}]}]}])",
       R"([{"content":"R1","role":"tool","tool_call_id":"t1"},{"content":"R2","role":"tool","tool_call_id":"t2"},)"
       R"({"content":[{"text":"A","type":"text"},{"text":"B","type":"text"}],"role":"user"}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]},{"role":"user","content":[{"type":"thinking","thinking":"x"}]}])",
       R"([{"content":"","role":"tool","tool_call_id":"t1"}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true}]}])",
       R"([{"content":"[tool error] ","role":"tool","tool_call_id":"t"}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":null,"content":[{"type":"text","text":"x"},
           {"type":"image","source":{"type":"url"}},{"type":"other"},{"type":"text","text":"y"}]}]}])",
       R"([{"content":"x\n[image content]\ny","role":"tool","tool_call_id":"t"}])"},
      {R"([{"role":"user","content":""},{"role":"user","content":[{"type":"text","text":"one"}]}])",
       R"([{"content":"","role":"user"},{"content":"one","role":"user"}])"},
      // One image is still a list; base64 defaults to PNG; a url source without url is empty.
      {R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AAAA"}}]},
           {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg"}},
                                     {"type":"image","source":{"type":"url"}},
                                     {"type":"image","source":{"type":"url","url":"http://x/i.png"}},
                                     {"type":"image","source":{"type":"file"}}]}])",
       R"([{"content":[{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"},)"
       R"({"content":[{"image_url":{"url":"data:image/jpeg;base64,"},"type":"image_url"},{"image_url":{"url":""},"type":"image_url"},)"
       R"({"image_url":{"url":"http://x/i.png"},"type":"image_url"},{"image_url":{"url":""},"type":"image_url"}],"role":"user"}])"},
      // Assistant turns: texts joined without separator, tool uses as calls with sorted compact arguments.
      {R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t","signature":"s"},
           {"type":"text","text":"b"},{"type":"document"}]}])",
       R"([{"content":"ab","role":"assistant"}])"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"b":1,"a":2}}]}])",
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"f"},"id":"c1","type":"function"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"redacted_thinking"}]},{"role":"assistant","content":"plain"}])",
       R"([{"content":null,"role":"assistant"},{"content":"plain","role":"assistant"}])"},
      // Roles other than user and assistant.
      {R"([{"role":"developer","content":[{"type":"text","text":"d1"},{"type":"image","source":{"type":"url"}},{"type":"text","text":"d2"}]},
           {"role":"tool","content":""}])",
       R"([{"content":"d1\n\nd2","role":"developer"},{"content":"","role":"tool"}])"},
      {R"([{"role":"user","content":"hi"},{"role":"system","content":"X"},{"role":"system","content":""}])",
       R"([{"content":"S\n\nX","role":"system"},{"content":"hi","role":"user"}])"},
      {R"([])", R"([])"},
      {R"([["user",[["text","by position"],["tool_result","t9","R"]]]])",
       R"([{"content":"R","role":"tool","tool_call_id":"t9"},{"content":"by position","role":"user"}])"},
      {R"([{"role":"user","content":[{"type":"text","text":"x"},{"type":"document","source":{}}]}])", "UnsupportedDocument"},
  };
  for (const auto& [messages, expected] : cases) {
    // Only the row with system messages in its list also gets a top-level prompt. There "S" and
    // "X" merge into one leading message, "S" first, and the empty system message adds no
    // separator.
    const bool with_system = messages.find(R"("role":"system")") != std::string::npos;
    EXPECT_EQ(messages_of(messages, with_system ? R"("S")" : ""), expected) << messages;
  }
  // The prompt produces a message even when the list is empty.
  EXPECT_EQ(messages_of("[]", R"("S")"), R"([{"content":"S","role":"system"}])");
  // An empty prompt produces no message at all, rather than one with empty content.
  EXPECT_EQ(messages_of("[]", R"("")"), "[]");
  // Of the four blocks only two carry usable text; the one without text and the one of another
  // type are skipped without leaving an extra separator between "a" and "b".
  EXPECT_EQ(messages_of("[]", R"([{"type":"text","text":"a"},{"type":"text"},{"type":"other","text":"z"},{"type":"text","text":"b"}])"),
            R"([{"content":"a\n\nb","role":"system"}])");
}

// Pins the whole translated body, so a key that should not be forwarded shows up as a mismatch.
// thinking, metadata and disable_parallel_tool_use leave no trace in the output, and empty lists
// for tools and stop_sequences are left out instead of being sent empty.
TEST(AnthropicTranslateRequest, Parameters) {
  // max_tokens is capped at 32768: 100000 is cut to it, while 32767 and even 0 pass unchanged. A
  // streaming request also asks for include_usage, which is what lets the stream report token
  // counts. An integer temperature of 1 is written as 1.0. A tool without a schema gets an empty
  // object schema, but a schema that is given goes through as it stands, even without properties.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model":"m","max_tokens":100000,"messages":[]})", R"({"max_tokens":32768,"messages":[],"model":"m","stream":false})"},
      {R"({"model":"m","max_tokens":32767,"messages":[],"stream":false,"stop_sequences":[],"tools":[]})",
       R"({"max_tokens":32767,"messages":[],"model":"m","stream":false})"},
      {R"({"model":"m","max_tokens":0,"messages":[],"stream":true,"temperature":1,"top_p":0.5,"top_k":3,
           "stop_sequences":["END"],"thinking":{"type":"enabled","budget_tokens":10},"metadata":{"user_id":"u"}})",
       R"({"max_tokens":0,"messages":[],"model":"m","stop":["END"],"stream":true,"stream_options":{"include_usage":true},)"
       R"("temperature":1.0,"top_k":3,"top_p":0.5})"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tools":[{"name":"a"},{"name":"b","description":"d","input_schema":{"type":"object","required":["x"]}}],
           "tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
       R"({"max_tokens":1,"messages":[],"model":"m","stream":false,"tool_choice":"required","tools":[)"
       R"({"function":{"description":"","name":"a","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
       R"({"function":{"description":"d","name":"b","parameters":{"required":["x"],"type":"object"}},"type":"function"}]})"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"none"}})",
       R"({"max_tokens":1,"messages":[],"model":"m","stream":false,"tool_choice":"none"})"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"auto"}})",
       R"({"max_tokens":1,"messages":[],"model":"m","stream":false,"tool_choice":"auto"})"},
      {R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"tool","name":"f"}})",
       R"({"max_tokens":1,"messages":[],"model":"m","stream":false,"tool_choice":{"function":{"name":"f"},"type":"function"}})"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(translate(body), expected) << body;
  }
  // The model name and the stream flag are also returned beside the body, so a caller need not dig
  // them out of the JSON again.
  auto t = an::translate_req::translate_request(
      *an::types::read_messages_request(parse(R"({"model":"client-name","max_tokens":1,"messages":[],"stream":true})")));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model, "client-name");
  EXPECT_TRUE(t->stream);
}

// ---- response translation ------------------------------------------------------------

std::string respond(std::string_view completion) {
  // The second argument is the model name the client used, and it is the one the answer must
  // carry.
  auto r = an::translate_resp::translate_response(parse(completion), "client-model");
  // Each translation draws a new id, so it is overwritten with a fixed one to make the whole text
  // comparable.
  r.id = "msg_X";
  // This writer keeps a fixed field order that starts with id, type and role, unlike dump, which
  // sorts. The expected texts depend on that order.
  return an::types::to_json_text(r);
}

// Pins what happens to incomplete or odd completions, because none of them may break the reply.
// The content list is never empty here: without usable text, reasoning or tool calls it holds one
// empty text block. An empty reasoning_content adds no thinking block, and reasoning comes before
// text.
TEST(AnthropicTranslateResponse, Table) {
  // The last brace closes the whole message and not just usage, so rows that append this string
  // must not close it themselves.
  const std::string usage0 = R"("usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})";
  // Tool arguments arrive as text and are parsed: an empty string, "not json" and a missing value
  // all become {}, while "[1]" stays an array. An id that is no string becomes empty. For token
  // counts -1 and the floating-point 12.0 read as 0, and a large integer keeps its low 32 bits:
  // 4294967301 is 2^32 + 5 and gives 5. A finish_reason of 5 is no string and ends as null.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
       R"({"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[{"type":"text","text":"Hi"}],)"
       R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[
            {"id":"call_1","function":{"name":"a","arguments":"{\"q\":1}"}},
            {"id":"call_2","function":{"name":"b","arguments":""}},
            {"function":{"arguments":"not json"}},
            {"id":7,"function":{"name":"c"}},
            {"id":"call_5","function":{"name":"d","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[)"
       R"({"type":"tool_use","id":"call_1","name":"a","input":{"q":1}},{"type":"tool_use","id":"call_2","name":"b","input":{}},)"
       R"({"type":"tool_use","id":"","name":"","input":{}},{"type":"tool_use","id":"","name":"c","input":{}},)"
       R"({"type":"tool_use","id":"call_5","name":"d","input":[1]}],"stop_reason":"tool_use","stop_sequence":null,)" + usage0},
      {R"({"choices":[{"message":{"reasoning_content":"think","content":"say"},"finish_reason":"length"}]})",
       R"({"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[)"
       R"({"type":"thinking","thinking":"think","signature":"orvane_local_stub_signature"},{"type":"text","text":"say"}],)"
       R"("stop_reason":"max_tokens","stop_sequence":null,)" + usage0},
      {R"({"choices":[{"message":{"reasoning_content":"","content":""},"finish_reason":"weird"}]})",
       R"({"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[{"type":"text","text":""}],)"
       R"("stop_reason":"weird","stop_sequence":null,)" + usage0},
      {R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":-1}})",
       R"({"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[{"type":"text","text":""}],)"
       R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"parts"}]},"finish_reason":5}],"usage":{"prompt_tokens":12.0,"completion_tokens":4294967301}})",
       R"({"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[{"type":"text","text":""}],)"
       R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":5,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
  };
  for (const auto& [completion, expected] : cases) {
    EXPECT_EQ(respond(completion), expected) << completion;
  }
}

TEST(AnthropicTranslateResponse, MessageIdsAreFreshAndShaped) {
  std::set<std::string> seen;
  // regex_match has to cover the whole id, so extra characters before or after the 24 hex digits
  // fail as well.
  const std::regex shape("msg_[0-9a-f]{24}");
  for (int i = 0; i < 50; ++i) {
    auto id = an::translate_resp::new_message_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so fewer than 50 entries means an id was repeated.
  EXPECT_EQ(seen.size(), 50u);
  // Even two translations of the same empty completion must differ, which shows that the id does
  // not depend on the content.
  EXPECT_NE(an::translate_resp::translate_response(parse("{}"), "m").id,
            an::translate_resp::translate_response(parse("{}"), "m").id);
}

TEST(AnthropicTranslateResponse, FinishReasons) {
  using an::translate_resp::map_finish_reason;
  // No reason stays no reason, which the plain reply writes as null. The stream translation
  // differs here: without a reason it closes with "end_turn".
  EXPECT_EQ(map_finish_reason(std::nullopt), std::nullopt);
  // Both tool_calls and function_call lead to "tool_use". A value outside the known ones is
  // returned as it is, and that includes the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"stop", "end_turn"},      {"length", "max_tokens"},        {"tool_calls", "tool_use"},
      {"function_call", "tool_use"}, {"content_filter", "end_turn"}, {"other", "other"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(map_finish_reason(in), out) << in;
}

// ---- error envelopes -----------------------------------------------------------------

TEST(AnthropicErrors, FixedKinds) {
  using K = an::errors::AnthropicErrorKind;
  // The kind alone fixes both the HTTP status and the type text, so each row checks the two
  // together. The expected body has its keys in sorted order, with error before type.
  const std::tuple<K, int, std::string> cases[] = {
      {K::InvalidRequest, 400, "invalid_request_error"}, {K::Authentication, 401, "authentication_error"},
      {K::Permission, 403, "permission_error"},          {K::NotFound, 404, "not_found_error"},
      {K::RateLimit, 429, "rate_limit_error"},           {K::Overloaded, 529, "overloaded_error"},
      {K::Api, 502, "api_error"},
  };
  for (const auto& [kind, status, type] : cases) {
    auto r = an::errors::error_response(kind, std::string_view("boom"));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":{"message":"boom","type":")" + type + R"("},"type":"error"})");
  }
}

TEST(AnthropicErrors, UpstreamMapping) {
  // The status alone chooses the type; whatever type or code the upstream sent is dropped, so a
  // 400 labelled "server_error" still becomes "invalid_request_error". 503 and 529 share
  // "overloaded_error", and a status without an entry of its own, such as 402 or 504, falls back
  // to "api_error". Where the message is no string, the body is dumped and that text becomes the
  // message, which is why its quotes appear escaped.
  const std::tuple<int, std::string, std::string> cases[] = {
      {429, R"({"error":{"message":"slow down","type":"requests","code":"rl"}})",
       R"({"error":{"message":"slow down","type":"rate_limit_error"},"type":"error"})"},
      {400, R"({"error":{"message":"bad","type":"server_error"}})", R"({"error":{"message":"bad","type":"invalid_request_error"},"type":"error"})"},
      {401, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"authentication_error"},"type":"error"})"},
      {403, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"permission_error"},"type":"error"})"},
      {404, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"not_found_error"},"type":"error"})"},
      {503, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"overloaded_error"},"type":"error"})"},
      {529, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"overloaded_error"},"type":"error"})"},
      {500, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"api_error"},"type":"error"})"},
      {402, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"api_error"},"type":"error"})"},
      {504, R"({"error":{"message":"m"}})", R"({"error":{"message":"m","type":"api_error"},"type":"error"})"},
      // An Anthropic envelope upstream: its message, the type from the status.
      {500, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       R"({"error":{"message":"busy","type":"api_error"},"type":"error"})"},
      // No usable message: the whole body as compact sorted JSON.
      {500, R"({"error":{"message":5, "b":1}})", R"({"error":{"message":"{\"error\":{\"b\":1,\"message\":5}}","type":"api_error"},"type":"error"})"},
      {500, R"({"error":"flat"})", R"({"error":{"message":"{\"error\":\"flat\"}","type":"api_error"},"type":"error"})"},
      {500, R"({})", R"({"error":{"message":"{}","type":"api_error"},"type":"error"})"},
      {500, R"("not json \"x\"")", R"({"error":{"message":"\"not json \\\"x\\\"\"","type":"api_error"},"type":"error"})"},
  };
  for (const auto& [status, body, expected] : cases) {
    // The table keeps the status as an int for easy writing; the function takes 16 bits, and each
    // value here fits.
    EXPECT_EQ(dump(an::errors::map_upstream_error(static_cast<std::uint16_t>(status), parse(body))), expected) << body;
  }
}

TEST(AnthropicErrors, LossyUtf8) {
  using an::errors::from_utf8_lossy;
  // Valid text, including two- and three-byte characters, must come back unchanged.
  EXPECT_EQ(from_utf8_lossy("plain é €"), "plain é €");
  // The literals are split because a hex escape takes as many hex digits as follow: joined, the
  // "b" would be read as part of the escape.
  EXPECT_EQ(from_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // E2 82 is the valid start of a three-byte character, so the two bytes together give one U+FFFD,
  // which is EF BF BD in UTF-8. The "x" that cuts the sequence short is kept.
  EXPECT_EQ(from_utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");        // cut sequence: one replacement
  // C0 can never start a valid character and AF can never stand alone, so there is no common
  // prefix to merge and each byte is replaced by itself.
  EXPECT_EQ(from_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");    // overlong: each byte
  // ED may only be followed by 80 to 9F, so A0 already breaks the sequence after its first byte
  // and three replacements result.
  EXPECT_EQ(from_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // Three of four bytes are present when the input ends; as a valid start they count as one unit.
  EXPECT_EQ(from_utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

// ---- stream translation --------------------------------------------------------------

// Ids in order: the message id first, then one per tool call without an id.
ts::IdSource counter_ids() {
  // The counter sits behind a shared pointer so that copies of the lambda go on with the same
  // count. The first call gives "msg_1", the id that start expects, and the first tool call
  // without an id takes "msg_2", which the stream turns into "toolu_msg_2".
  auto n = std::make_shared<int>(0);
  return [n] { return "msg_" + std::to_string(++*n); };
}

// Each event is a name line, a data line and a blank line. The comparisons are made on exact
// bytes, so a missing blank line would fail them.
std::string ev(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}
// input_tokens is 0 in most cases because message_start goes out with the first chunk, before the
// upstream has reported its usage. Only usage that arrives no later than that chunk can still get
// in.
std::string start(int input_tokens = 0) {
  return ev("message_start",
            fmt::format(R"({{"message":{{"content":[],"id":"msg_1","model":"claude-x","role":"assistant","stop_reason":null,)"
                        R"("stop_sequence":null,"type":"message","usage":{{"cache_creation_input_tokens":0,)"
                        R"("cache_read_input_tokens":0,"input_tokens":{},"output_tokens":0}}}},"type":"message_start"}})",
                        input_tokens));
}
std::string open_text(int i) {
  return ev("content_block_start", fmt::format(R"({{"content_block":{{"text":"","type":"text"}},"index":{},"type":"content_block_start"}})", i));
}
std::string open_thinking(int i) {
  return ev("content_block_start",
            fmt::format(R"({{"content_block":{{"thinking":"","type":"thinking"}},"index":{},"type":"content_block_start"}})", i));
}
// A tool block opens with an empty input object; the arguments follow as separate fragments
// through json_delta.
std::string open_tool(int i, std::string_view id, std::string_view name) {
  return ev("content_block_start",
            fmt::format(R"({{"content_block":{{"id":"{}","input":{{}},"name":"{}","type":"tool_use"}},"index":{},"type":"content_block_start"}})",
                        id, name, i));
}
// delta_json is inserted as it is and so must already be a complete JSON object with sorted keys.
std::string delta(int i, std::string_view delta_json) {
  return ev("content_block_delta", fmt::format(R"({{"delta":{},"index":{},"type":"content_block_delta"}})", delta_json, i));
}
std::string text_delta(int i, std::string_view t) { return delta(i, fmt::format(R"({{"text":"{}","type":"text_delta"}})", t)); }
std::string thinking_delta(int i, std::string_view t) {
  return delta(i, fmt::format(R"({{"thinking":"{}","type":"thinking_delta"}})", t));
}
// A thinking block gets this delta just before its stop event. The text is the same fixed one that
// the plain reply puts into its thinking block, and the two have to agree.
std::string signature(int i) {
  return delta(i, R"({"signature":"orvane_local_stub_signature","type":"signature_delta"})");
}
// The caller passes the fragment already escaped for JSON: the characters {\"q\": in the argument
// stand for the fragment {"q": on the wire.
std::string json_delta(int i, std::string_view escaped) {
  return delta(i, fmt::format(R"({{"partial_json":"{}","type":"input_json_delta"}})", escaped));
}
std::string stop(int i) { return ev("content_block_stop", fmt::format(R"({{"index":{},"type":"content_block_stop"}})", i)); }
// The two closing events belong together: message_delta carries the reason and the output count,
// and message_stop follows directly. The count stays 0 when the upstream sent no usage.
std::string finish(std::string_view reason, int output_tokens = 0) {
  return ev("message_delta", fmt::format(R"({{"delta":{{"stop_reason":"{}","stop_sequence":null}},"type":"message_delta","usage":{{"output_tokens":{}}}}})",
                                         reason, output_tokens)) +
         ev("message_stop", R"({"type":"message_stop"})");
}

// Upstream lines.
std::string line(std::string_view payload) { return fmt::format("data: {}\n\n", payload); }
// finish_reason is inserted raw, so a string must bring its own quotes, as in "stop" with them,
// while the default is a bare null. The separate finish_reason helper adds the quotes itself.
std::string content(std::string_view text, std::string_view finish_reason = "null") {
  return line(fmt::format(R"({{"choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":{}}}]}})", text, finish_reason));
}
// This line has no finish_reason key at all, so the cases built on it also show that a missing key
// is accepted.
std::string reasoning(std::string_view text) {
  return line(fmt::format(R"({{"choices":[{{"index":0,"delta":{{"reasoning_content":"{}"}}}}]}})", text));
}
// extra continues the object after the index and therefore starts with a comma: index 0 with
// ,"id":"a" gives {"index":0,"id":"a"}. The index names the call on the upstream side, not the
// content block.
std::string tool(int index, std::string_view extra) {
  return line(fmt::format(R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{}{}}}]}}}}]}})", index, extra));
}
// The delta is empty here, so the line changes the stop reason without producing any output of its
// own.
std::string finish_reason(std::string_view reason) {
  return line(fmt::format(R"({{"choices":[{{"index":0,"delta":{{}},"finish_reason":"{}"}}]}})", reason));
}

// Feeds the chunks, then the end of the body; the whole output.
std::string translate_stream(const std::vector<std::string>& chunks, bool end = true) {
  // The model name and the id source must match the literals written into start, or each case
  // would differ in its first event.
  ts::AnthropicSseState state("claude-x", counter_ids());
  std::string out;
  // feed appends to out, so the result is the joined output of all chunks and does not show which
  // chunk caused which event.
  for (const auto& c : chunks) state.feed(c, out);
  if (end) state.end_of_input(out);
  return out;
}

// The cases pin the numbering and closing of blocks. Indices count on across kinds: after a text
// block at 0, the upstream's tool call 0 becomes block 1 and call 1 becomes block 2. A text or
// thinking block is stopped before the next block opens, while tool blocks are stopped together at
// the end in the order of their indices.
TEST(AnthropicStreamTranslate, Table) {
  struct Case {
    const char* what;
    // Each string is one call of feed, so the split is part of the case. "data: [DO" followed by
    // "NE]" and a line break must act as one line, and the two bytes of an accented letter may
    // arrive in different chunks. A last line without its line break is dropped, even when its
    // JSON is complete.
    std::vector<std::string> chunks;
    std::string expected;
  };
  // The stop reason and output count are held back until [DONE] or the end of the body, so the
  // last values seen win; a later null does not erase a reason. In the first case the prompt count
  // of 5 arrives after message_start has gone out, so input_tokens stays 0, while the completion
  // count of 2 still reaches message_delta. Tool calls without a finish reason end with
  // "end_turn".
  const Case cases[] = {
      {"plain text, usage from the final chunk",
       {line(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"), content("Hel"), content("lo"),
        content("", R"("stop")"), line(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})"), line("[DONE]")},
       // Written out once in full: the exact wire form.
       "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_1\",\"model\":\"claude-x\",\"role\":\"assistant\","
       "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"cache_creation_input_tokens\":0,"
       "\"cache_read_input_tokens\":0,\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
       "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
       "event: content_block_delta\ndata: {\"delta\":{\"text\":\"Hel\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
       "event: content_block_delta\ndata: {\"delta\":{\"text\":\"lo\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
       "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
       "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"type\":\"message_delta\","
       "\"usage\":{\"output_tokens\":2}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {"usage before the first choice reaches message_start",
       {line(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"completion_tokens":null}})"), line("[DONE]")},
       start(9) + open_text(0) + text_delta(0, "a") + stop(0) + finish("end_turn")},
      {"reasoning then text: signature, stop, new block",
       {reasoning("hm"), reasoning("m"), content("ok")},
       start() + open_thinking(0) + thinking_delta(0, "hm") + thinking_delta(0, "m") + signature(0) + stop(0) + open_text(1) +
           text_delta(1, "ok") + stop(1) + finish("end_turn")},
      {"one chunk with reasoning and text: reasoning first",
       {line(R"({"choices":[{"delta":{"content":"T","reasoning_content":"R"}}]})")},
       start() + open_thinking(0) + thinking_delta(0, "R") + signature(0) + stop(0) + open_text(1) + text_delta(1, "T") + stop(1) +
           finish("end_turn")},
      {"text then a tool call with arguments in fragments",
       {content("Let me"), tool(0, R"(,"id":"call_1","function":{"name":"get","arguments":""})"),
        tool(0, R"(,"function":{"arguments":"{\"q\":"})"), tool(0, R"(,"function":{"arguments":"1}"})"), finish_reason("tool_calls"),
        line("[DONE]")},
       start() + open_text(0) + text_delta(0, "Let me") + stop(0) + open_tool(1, "call_1", "get") +
           json_delta(1, R"({\"q\":)") + json_delta(1, "1}") + stop(1) + finish("tool_use")},
      // Arguments of an earlier call after a later call started: every tool
      // block stays open until the message ends, so no delta goes to a closed one.
      {"two tool calls after text; a late fragment goes to its own, still open, block",
       {content("x"), tool(0, R"(,"id":"a","function":{"name":"f","arguments":"{}"})"),
        tool(1, R"(,"id":"b","function":{"name":"g","arguments":"{"})"), tool(0, R"(,"function":{"arguments":" "})"),
        tool(1, R"(,"function":{"arguments":"}"})")},
       start() + open_text(0) + text_delta(0, "x") + stop(0) + open_tool(1, "a", "f") + json_delta(1, "{}") +
           open_tool(2, "b", "g") + json_delta(2, "{") + json_delta(1, " ") + json_delta(2, "}") + stop(1) + stop(2) +
           finish("end_turn")},
      {"tool calls without text, one without id or name",
       {tool(0, R"(,"id":"a","function":{"name":"f"})"), line(R"({"choices":[{"delta":{"tool_calls":[{"index":1}]}}]})")},
       start() + open_tool(0, "a", "f") + open_tool(1, "toolu_msg_2", "") + stop(0) + stop(1) + finish("end_turn")},
      {"a thinking block open at [DONE] gets its signature",
       {reasoning("r"), line("[DONE]")},
       start() + open_thinking(0) + thinking_delta(0, "r") + signature(0) + stop(0) + finish("end_turn")},
      {"only [DONE]", {line("[DONE]")}, start() + finish("end_turn")},
      {"no [DONE]: the end of the body closes; an unfinished line is lost",
       {content("a"), R"(data: {"choices":[{"delta":{"content":"lost"}}]})"},
       start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("end_turn")},
      {"data: without the space is no data line",
       {content("a"), "data:[DONE]\n\n"},
       start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("end_turn")},
      {"CRLF line ends",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n", "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\r\r\n",
        "data: [DONE]\r\n"},
       start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("max_tokens")},
      {"a line split across chunks, inside a multi-byte character",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3", "\xA9\"}}]}", "\n\ndata: [DO", "NE]\n"},
       start() + open_text(0) + text_delta(0, "caf\xC3\xA9") + stop(0) + finish("end_turn")},
      {"noise is skipped: other fields, comments, bad JSON, empty payloads, invalid UTF-8",
       {"event: x\n: comment\n\ndata: \ndata: {not json\ndata: \"str\"\ndata: {\"choices\":{}}\ndata: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n",
        content("a"), line(R"({"choices":[{"delta":null,"finish_reason":""}]})")},
       start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("end_turn")},
      {"an unknown finish reason passes through; the last one wins",
       {content("a", R"("length")"), finish_reason("weird"), line(R"({"choices":[{"delta":{},"finish_reason":null}]})")},
       start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("weird")},
      {"lines after [DONE] produce nothing",
       {content("a"), line("[DONE]") + content("b") + line("[DONE]"), line(R"({"choices":[],"usage":{"completion_tokens":7}})")},
       start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("end_turn")},
  };
  // The label is printed on a mismatch, since the long event texts alone hardly tell which case
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(translate_stream(c.chunks), c.expected) << c.what;
  }
}

// Output must appear as soon as a line is complete, or the client would see text late. The steps
// below check what each single call of feed adds.
TEST(AnthropicStreamTranslate, OutputFollowsCompletedLines) {
  ts::AnthropicSseState state("claude-x", counter_ids());
  std::string out;
  // The JSON is complete but the line is not: without its line break more bytes could still
  // follow, so nothing may be written yet.
  state.feed(R"(data: {"choices":[{"delta":{"content":"a"}}]})", out);
  EXPECT_EQ(out, "");
  // One line break is enough; the blank line that normally ends an event is not waited for.
  state.feed("\n", out);
  EXPECT_EQ(out, start() + open_text(0) + text_delta(0, "a"));
  // feed appends, so the buffer is emptied to see the next call's output alone.
  out.clear();
  state.feed("data: [DONE]\n", out);
  // The state counts as finished at [DONE] and does not wait for the connection to close.
  EXPECT_TRUE(state.finished());
  EXPECT_EQ(out, stop(0) + finish("end_turn"));
  out.clear();
  state.end_of_input(out);  // the body ends after [DONE]: nothing more
  EXPECT_EQ(out, "");
}

// An upstream failure in the middle of a message must end the stream exactly once, whatever is
// called afterwards.
TEST(AnthropicStreamTranslate, FailureEndsWithOneErrorEvent) {
  ts::AnthropicSseState state("claude-x", counter_ids());
  std::string out;
  state.feed(content("a"), out);
  out.clear();
  state.fail("connection reset", out);
  // The text block is still open at this point, yet no stop event and no message_stop is written;
  // the error event takes the place of the regular closing.
  EXPECT_EQ(out, ev("error", R"({"error":{"message":"connection reset","type":"api_error"},"type":"error"})"));
  out.clear();
  // Data, the end of the body and a second failure all arrive after the error. Any output from
  // them would follow an event the client takes as the last one.
  state.feed(content("b") + line("[DONE]"), out);
  state.end_of_input(out);
  state.fail("again", out);
  EXPECT_EQ(out, "");
}

// A line without a line break has to be buffered, so its length is limited to keep an upstream
// from filling the memory.
TEST(AnthropicStreamTranslate, EndlessLineIsRefused) {
  ts::AnthropicSseState state("claude-x", counter_ids());
  std::string out;
  state.feed(content("a"), out);
  out.clear();
  // Exactly the limit is still accepted and waits in silence for its line break.
  state.feed(std::string(ts::kLineLimit, 'x'), out);
  EXPECT_EQ(out, "");
  // One byte more crosses the limit. The message spells out 16777216, which is 16 * 1024 * 1024,
  // so a change of kLineLimit needs a change here too.
  state.feed("x", out);
  EXPECT_TRUE(state.failed());
  EXPECT_EQ(out, ev("error", R"({"error":{"message":"upstream event line longer than 16777216 bytes","type":"api_error"},"type":"error"})"));
}

// ---- the stream as a response body -------------------------------------------------

// The chat road's body: a script of items, then the end. Counts its destruction.
// With `held`, that many items are also handed over without waiting.
class ScriptedStream final : public http::BodyStream {
 public:
  // With the default of 0 for held, try_next has nothing to offer and a reader must await next, as
  // with an upstream that is still waiting for data.
  ScriptedStream(std::vector<http::StreamItem> items, std::shared_ptr<int> destroyed, std::size_t held = 0)
      : items_(std::move(items)), destroyed_(std::move(destroyed)), held_(held) {}
  // The counter is shared with the test, so it can be read after the stream is gone and shows the
  // moment of release.
  ~ScriptedStream() override { ++*destroyed_; }
  asio::awaitable<http::StreamItem> next() override {
    // next and try_next move the same position, so a reader may mix them and still gets the script
    // in order, each item once.
    if (pos_ < items_.size()) co_return items_[pos_++];
    co_return http::StreamItem::end();
  }
  std::optional<http::StreamItem> try_next() override {
    // An empty optional means that nothing is ready yet, whereas an End item means that the body
    // is over. A reader that mixed them up would either stop early or wait for nothing.
    if (held_ == 0) return std::nullopt;
    --held_;
    if (pos_ < items_.size()) return items_[pos_++];
    // held may exceed the number of items: with three items and a held count of 4, the fourth call
    // hands over the end as well.
    return http::StreamItem::end();
  }

 private:
  std::vector<http::StreamItem> items_;
  std::size_t pos_ = 0;
  std::shared_ptr<int> destroyed_;
  std::size_t held_ = 0;
};

// The body is taken by value so that the coroutine keeps it alive while it is suspended.
asio::awaitable<std::vector<http::StreamItem>> drain(std::shared_ptr<http::BodyStream> body) {
  std::vector<http::StreamItem> items;
  for (;;) {
    auto op = body->next();
    http::StreamItem item = co_await std::move(op);
    // End and failure both stop the loop. The item is stored before the break so that describe can
    // show how the body ended.
    const bool last = item.kind != http::StreamItem::Kind::Data;
    items.push_back(std::move(item));
    if (last) break;
  }
  co_return items;
}

// The brackets make chunk borders visible: one chunk "ab" prints as [ab], two chunks as [a][b].
// Joined text alone would hide whether the output was split as expected.
std::string describe(const std::vector<http::StreamItem>& items) {
  std::string out;
  for (const auto& i : items) {
    out += i.kind == http::StreamItem::Kind::Data ? "[" + i.data + "]" : i.kind == http::StreamItem::Kind::End ? "END" : "ERROR";
  }
  return out;
}

// Four upstream chunks give two output chunks. The first ends inside a line and yields nothing,
// the second completes "a" and brings "b", so both deltas share one output chunk, the keep-alive
// comment yields nothing, and [DONE] gives the closing events. No empty chunk may be passed on for
// the unproductive ones.
TEST(AnthropicStreamBody, OneOutputChunkPerProductiveUpstreamChunk) {
  auto destroyed = std::make_shared<int>(0);
  auto upstream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]"),
                                    http::StreamItem::chunk("}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"),
                                    http::StreamItem::chunk(": keep-alive\n\n"),
                                    http::StreamItem::chunk(line("[DONE]"))},
      destroyed);
  // The pointer is moved in, so the body is the only owner; a copy kept here would hold the
  // destruction count at 0.
  auto body = ts::make_anthropic_stream(std::move(upstream), "claude-x", counter_ids());
  auto items = run_sync(drain(body));
  EXPECT_EQ(describe(items), "[" + start() + open_text(0) + text_delta(0, "a") + text_delta(0, "b") + "][" + stop(0) +
                                 finish("end_turn") + "]END");
  EXPECT_EQ(*destroyed, 1);  // let go at the end, before the body itself goes
}

// Three items and a held count of 4 put the whole script, including its end, within reach of
// try_next. The reader can then translate without suspending.
TEST(AnthropicStreamBody, HeldItemsAreTranslatedWithoutWaiting) {
  auto destroyed = std::make_shared<int>(0);
  auto upstream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"),
                                    http::StreamItem::chunk("\n"), http::StreamItem::chunk(content("b"))},
      destroyed, 4);
  auto body = ts::make_anthropic_stream(std::move(upstream), "claude-x", counter_ids());
  auto first = body->try_next();  // the first held item completes no line; the second does
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, start() + open_text(0) + text_delta(0, "a"));
  auto second = body->try_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, text_delta(0, "b"));
  auto closing = body->try_next();  // the end of the body, held too
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->data, stop(0) + finish("end_turn"));
  EXPECT_EQ(*destroyed, 1);
  // After the end try_next has nothing more to give, while next keeps answering End, so a caller
  // that falls back to awaiting does not hang.
  EXPECT_FALSE(body->try_next());
  EXPECT_EQ(run_sync(body->next()).kind, http::StreamItem::Kind::End);
}

// The failure reaches the client as ordinary data followed by a normal END, not as an ERROR item.
// The message has already begun by then, so the event stream itself is the place left to report
// it.
TEST(AnthropicStreamBody, UpstreamFailureBecomesAnErrorEvent) {
  auto destroyed = std::make_shared<int>(0);
  auto upstream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk(content("a")), http::StreamItem::failure("transfer closed")},
      destroyed);
  auto body = ts::make_anthropic_stream(std::move(upstream), "claude-x", counter_ids());
  auto items = run_sync(drain(body));
  EXPECT_EQ(describe(items), "[" + start() + open_text(0) + text_delta(0, "a") + "][" +
                                 ev("error", R"({"error":{"message":"transfer closed","type":"api_error"},"type":"error"})") +
                                 "]END");
  EXPECT_EQ(*destroyed, 1);
}

// The upstream fails after [DONE]: the client already has message_stop, and
// nothing follows it.
TEST(AnthropicStreamBody, NothingAfterMessageStop) {
  // The counter is a throwaway here, because this case does not look at the release.
  auto upstream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk(content("a") + line("[DONE]")),
                                    http::StreamItem::failure("transfer closed")},
      std::make_shared<int>(0));
  auto body = ts::make_anthropic_stream(std::move(upstream), "claude-x", counter_ids());
  auto items = run_sync(drain(body));
  EXPECT_EQ(describe(items), "[" + start() + open_text(0) + text_delta(0, "a") + stop(0) + finish("end_turn") + "]END");

  // The same rule is checked on the state alone: once message_stop is written, fail has to stay
  // silent, since an error event after it would contradict a completed answer.
  ts::AnthropicSseState state("claude-x", counter_ids());
  std::string out;
  state.feed(content("a") + line("[DONE]"), out);
  out.clear();
  state.fail("transfer closed", out);
  EXPECT_EQ(out, "");
}

// A client that leaves early must not keep the upstream transfer alive, so the release has to
// follow from the body's destruction and not from reading to the end.
TEST(AnthropicStreamBody, DroppingTheBodyReleasesTheUpstream) {
  auto destroyed = std::make_shared<int>(0);
  auto upstream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk(content("a")), http::StreamItem::chunk(content("b"))}, destroyed);
  auto body = ts::make_anthropic_stream(std::move(upstream), "claude-x", counter_ids());
  auto first = run_sync(body->next());
  EXPECT_EQ(first.kind, http::StreamItem::Kind::Data);
  // One of two chunks has been read, so the upstream is still in use.
  EXPECT_EQ(*destroyed, 0);
  body.reset();  // the client went away
  EXPECT_EQ(*destroyed, 1);
}

// ---- the reply of the chat road ------------------------------------------------------

http::Response chat_reply(int status, std::string content_type, std::string body) {
  http::Response r;
  r.status = status;
  // An empty argument leaves the header out altogether, which is different from sending it with an
  // empty value.
  if (!content_type.empty()) r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

std::string summary(const http::Response& r) {
  // A dash stands for a missing content type, so it cannot be mistaken for an empty one.
  return fmt::format("{} {} {}", r.status, r.headers.get("content-type").value_or("-"), r.body);
}

TEST(AnthropicReply, PlainReplies) {
  // A success that cannot be parsed becomes 502, because there is nothing to translate. An error
  // keeps its status, and a body that is not JSON is taken as one string and dumped: the quotes
  // around it and inside it are then escaped again by the envelope. The last row ends in half a
  // character, which becomes U+FFFD before the text is written as JSON.
  const std::tuple<int, std::string, std::string, std::string> cases[] = {
      {200, "application/json", R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})",
       R"(200 application/json {"id":"msg_X","type":"message","role":"assistant","model":"client-model","content":[{"type":"text","text":"hi"}],)"
       R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})"},
      {200, "text/plain", "not json",
       R"(502 application/json {"error":{"message":"upstream returned malformed JSON: syntax error at line 1 column 2","type":"api_error"},"type":"error"})"},
      {503, "application/json", R"({"error":{"message":"Backend 'x' is not healthy","type":"server_error","code":503}})",
       R"(503 application/json {"error":{"message":"Backend 'x' is not healthy","type":"overloaded_error"},"type":"error"})"},
      {400, "application/json", R"({"error":{"message":"Unknown backend 'ghost'","type":"invalid_request_error","code":400}})",
       R"(400 application/json {"error":{"message":"Unknown backend 'ghost'","type":"invalid_request_error"},"type":"error"})"},
      {500, "text/plain", "bad \"gateway\"\n",
       R"(500 application/json {"error":{"message":"\"bad \\\"gateway\\\"\\n\"","type":"api_error"},"type":"error"})"},
      {502, "", "caf\xC3",
       "502 application/json {\"error\":{\"message\":\"\\\"caf\xEF\xBF\xBD\\\"\",\"type\":\"api_error\"},\"type\":\"error\"}"},
  };
  for (const auto& [status, type, body, expected] : cases) {
    auto out = run_sync(an::translate_reply(chat_reply(status, type, body), "client-model"));
    // Only a success carries a fresh message id, so only there the id is replaced before
    // comparing. Parsing first makes sure that the text is a JSON object at all.
    if (out.status == 200) {
      auto doc = parse(out.body);
      ASSERT_TRUE(doc.is_object());
      out.body = std::regex_replace(out.body, std::regex("msg_[0-9a-f]{24}"), "msg_X");
    }
    EXPECT_EQ(summary(out), expected) << body;
  }
}

// The first chunk ends inside the word "message", so neither chunk is JSON by itself and only the
// joined body yields the text "nope".
TEST(AnthropicReply, StreamedBodyIsReadWhole) {
  auto destroyed = std::make_shared<int>(0);
  http::Response reply = chat_reply(404, "application/json", "");
  reply.stream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk(R"({"error":{"mess)"), http::StreamItem::chunk(R"(age":"nope"}})")},
      destroyed);
  auto out = run_sync(an::translate_reply(std::move(reply), "m"));
  EXPECT_EQ(summary(out), R"(404 application/json {"error":{"message":"nope","type":"not_found_error"},"type":"error"})");
  // The reply was moved into the call, so the stream must be gone once the call has returned.
  EXPECT_EQ(*destroyed, 1);
}

// Both failures strike although the upstream said 200: without the whole body there is no answer
// to translate, so the status turns into 502. The message names which of the two reasons it was.
TEST(AnthropicReply, ReadFailuresAnswer502) {
  auto destroyed = std::make_shared<int>(0);
  http::Response failing = chat_reply(200, "application/json", "");
  failing.stream = std::make_shared<ScriptedStream>(
      std::vector<http::StreamItem>{http::StreamItem::chunk("{"), http::StreamItem::failure("connection reset")}, destroyed);
  EXPECT_EQ(summary(run_sync(an::translate_reply(std::move(failing), "m"))),
            R"(502 application/json {"error":{"message":"failed to read upstream body: connection reset","type":"api_error"},"type":"error"})");

  http::Response huge = chat_reply(200, "application/json", "");
  // Eleven chunks of 1 MiB go past the limit of 10 MiB, which is 10485760 bytes. The content is
  // only spaces, so what is reported is the size and not a syntax error.
  std::vector<http::StreamItem> chunks(11, http::StreamItem::chunk(std::string(1024 * 1024, ' ')));
  huge.stream = std::make_shared<ScriptedStream>(std::move(chunks), destroyed);
  EXPECT_EQ(summary(run_sync(an::translate_reply(std::move(huge), "m"))),
            R"(502 application/json {"error":{"message":"failed to read upstream body: length limit exceeded","type":"api_error"},"type":"error"})");
  // Both streams so far share one counter, so 2 means that the failing one and the oversized one
  // were released.
  EXPECT_EQ(*destroyed, 2);

  // Exactly at the limit is still read.
  http::Response full = chat_reply(200, "application/json", "");
  std::vector<http::StreamItem> exact(10, http::StreamItem::chunk(std::string(1024 * 1024, ' ')));
  // Overwriting the last two spaces keeps the total at exactly 10 MiB and makes the body valid
  // JSON, since leading spaces are allowed before {}.
  exact.back().data.replace(exact.back().data.size() - 2, 2, "{}");
  full.stream = std::make_shared<ScriptedStream>(std::move(exact), destroyed);
  EXPECT_EQ(run_sync(an::translate_reply(std::move(full), "m")).status, 200);
}

// The content type decides whether the body is translated as an event stream. The upstream's 500
// is not passed on, because the answer is then a stream with status 200 and any trouble is
// reported inside it.
TEST(AnthropicReply, EventStreamWhateverTheStatus) {
  for (const std::string type : {"text/event-stream", "text/event-stream; charset=utf-8"}) {
    auto destroyed = std::make_shared<int>(0);
    http::Response reply = chat_reply(500, type, "");
    // Comparing the complete header list below proves that upstream headers are not copied over;
    // looking up single names would miss an extra one.
    reply.headers.add("x-upstream", "dropped");
    reply.stream = std::make_shared<ScriptedStream>(std::vector<http::StreamItem>{http::StreamItem::chunk(line("[DONE]"))}, destroyed);
    auto out = run_sync(an::translate_reply(std::move(reply), "claude-x"));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.headers.fields(), (std::vector<std::pair<std::string, std::string>>{
                                        {"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}));
    ASSERT_TRUE(out.stream);
    auto items = run_sync(drain(out.stream));
    // A lone [DONE] gives one data chunk with the opening and closing events, and then the end.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].data.find("event: message_stop"), std::string::npos);
  }
  // Not an event stream: a content type with bytes outside visible ASCII, or another type.
  for (const std::string type : {"text/event-stream\x01", "Text/Event-Stream", "application/json"}) {
    // The comparison is case-sensitive, so "Text/Event-Stream" is handled as a plain JSON reply,
    // and no stream is attached to the result.
    auto out = run_sync(an::translate_reply(chat_reply(200, type, "{}"), "m"));
    EXPECT_EQ(out.headers.get("content-type"), "application/json") << type;
    EXPECT_FALSE(out.stream);
  }
}

// ---- token estimate ----------------------------------------------------------------------

TEST(AnthropicCountTokens, Table) {
  // The rows fit one rule: characters / 4 rounded down, plus 3 per message, at least 1 when there
  // is any text and 0 when there is none. "abcd" in one message gives 1 + 3 = 4, and "s" alone is
  // raised from 0 to 1. Model, metadata, roles and type names do not count. For the image the 9
  // characters of "image/png" and 8 of data give 17 / 4 = 4, plus 3. In a tool "ab", "cd" and the
  // nested "efgh" make 8 characters, so 2.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {R"({"messages":[{"role":"user","content":"abcd"}]})", 4},
      {R"({"messages":[]})", 0},
      {R"({})", 0},
      {R"([{"messages":[{"role":"user","content":"abcdefgh"}]}])", 0},
      {R"({"messages":[{"role":"user","content":""}]})", 0},
      {R"({"system":"s"})", 1},
      {R"({"system":"😀😀😀😀"})", 1},  // four characters, not sixteen bytes
      {R"({"system":"😀😀😀😀😀😀😀😀"})", 2},
      {R"({"model":"abcdefgh","metadata":"abcdefgh","messages":[{"role":"user","content":[{"type":"text","text":"abcd"}]}]})", 4},
      {R"({"tools":[{"name":"ab","description":"cd","input_schema":{"type":"object","properties":{"q":{"type":"string","description":"efgh"}}}}]})",
       2},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAAAAAA"}}]}]})",
       3 + (9 + 8) / 4},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":5}]})", 6},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(an::estimate_input_tokens(parse(body)), expected) << body;
  }
  // The endpoint's reply wraps the same estimate: 8 characters / 4 = 2, with no message to add to
  // it.
  EXPECT_EQ(summary(an::count_tokens(parse(R"({"system":"abcdefgh"})"))), R"(200 application/json {"input_tokens":2})");
}

} // namespace
