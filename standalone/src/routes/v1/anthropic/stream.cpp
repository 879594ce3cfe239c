/*
 * Rewrites a stream of chat-completion chunks as Anthropic server-sent events while it arrives.
 * AnthropicStream pulls items from the upstream body and hands them to AnthropicSseState, which
 * cuts the bytes into lines, parses each data line and appends the resulting events to a caller's
 * string. A message opens once, then come its numbered content blocks, then the closing delta and
 * stop. At most one text or thinking block is open at a time, while tool blocks stay open together
 * until the end. The finished_ flag guards the closing events, so they are sent once whichever way
 * the input ends.
 */
#include "standalone/src/routes/v1/anthropic/stream.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/text.hpp"
#include "standalone/src/routes/v1/anthropic/errors.hpp"
#include "standalone/src/routes/v1/anthropic/translate.hpp"

namespace orvane_standalone::anthropic::translate_stream {

namespace asio = boost::asio;

namespace {

// Accepts null and non-objects, so lookups can be chained without checks in between. The pointer
// leads into the given value and is valid only as long as that is.
const Json* member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const std::string* string_member(const Json* object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Treats "" like an absent field, so a chunk with "content":"" opens no block.
const std::string* non_empty_string_member(const Json* object, const char* key) {
  const std::string* s = string_member(object, key);
  return s && !s->empty() ? s : nullptr;
}

// Refuses negative numbers and also floating-point ones, so 5.0 gives no value. The unsigned case
// comes first because a large unsigned value would not fit the signed read below.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

} // namespace

// The empty line ends the event. The data must fit on one line, which holds because JSON escapes
// line feeds inside strings.
std::string sse_event(std::string_view name, const Json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, orvane_core::json::dump(data));
}

// An empty id source falls back to new_message_id. The initialiser of message_id_ calls ids_, so
// ids_ has to be declared before it in the class.
AnthropicSseState::AnthropicSseState(std::string model_name, IdSource ids)
    : ids_(ids ? std::move(ids) : IdSource(translate_resp::new_message_id)),
      message_id_(ids_()),
      model_name_(std::move(model_name)) {}

// Input may be cut anywhere, even inside a character: bytes after the last line feed wait in
// line_buffer_ for the next call, and UTF-8 is checked on whole lines only.
void AnthropicSseState::feed(std::string_view bytes, std::string& out) {
  // After the closing events nothing more is translated, so nothing is kept.
  if (finished_) return;
  // Bytes kept from earlier calls hold no line feed, so the search starts at the new ones. With
  // "data: {" kept and "}\n" arriving, it starts at 7 and finds the line feed at 8.
  std::size_t scan_from = line_buffer_.size();
  line_buffer_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const auto lf = line_buffer_.find('\n', scan_from);
    if (lf == std::string::npos) break;
    // The view points into line_buffer_, so handle_line() must not change that buffer. Handled
    // lines are erased together after the loop for the same reason.
    std::string_view line(line_buffer_.data() + start, lf - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not valid UTF-8 is dropped whole, and the stream goes on.
    if (orvane_core::text::is_valid_utf8(line)) handle_line(line, out);
    start = scan_from = lf + 1;
  }
  line_buffer_.erase(0, start);
  // Measures only the unfinished rest, after complete lines have been removed; a rest of exactly
  // kLineLimit bytes is still accepted.
  if (line_buffer_.size() > kLineLimit) {
    // An upstream that never ends its line would otherwise grow us without bound.
    std::string().swap(line_buffer_);
    fail(fmt::format("upstream event line longer than {} bytes", kLineLimit), out);
  }
}

// Closes the message for an upstream that ended without "[DONE]". If no chunk with choices ever
// came, the client still gets message_start, message_delta and message_stop.
void AnthropicSseState::end_of_input(std::string& out) {
  std::string().swap(line_buffer_);  // a last line without its line feed is never translated
  if (finished_) return;
  close_all_blocks(out);
  emit_message_delta_and_stop(out);
  finished_ = true;
}

// The error event is the last thing sent: open blocks are not closed and no message_stop follows.
// Later calls add nothing.
void AnthropicSseState::fail(std::string_view message, std::string& out) {
  // After message_stop nothing more is sent: the answer is complete.
  if (failed_ || finished_) return;
  std::string().swap(line_buffer_);
  out += sse_event("error", errors::error_body("api_error", std::string(message)));
  finished_ = true;
  failed_ = true;
}

void AnthropicSseState::handle_line(std::string_view line, std::string& out) {
  // Lines after "[DONE]" (or after an error) would reopen a closed message.
  if (finished_) return;
  constexpr std::string_view kData = "data: ";
  // The space belongs to the prefix. Blank lines, comments and other fields do not match and are
  // ignored.
  if (!line.starts_with(kData)) return;
  const auto payload = orvane_core::text::trim(line.substr(kData.size()));
  if (payload == "[DONE]") {
    close_all_blocks(out);
    emit_message_delta_and_stop(out);
    finished_ = true;
    return;
  }
  if (payload.empty()) return;
  auto chunk = orvane_core::json::parse(payload);
  // A payload that is not JSON is skipped without ending the stream.
  if (!chunk) return;
  handle_chunk(*chunk, out);
}

void AnthropicSseState::handle_chunk(const Json& chunk, std::string& out) {
  // Usage first: the final usage chunk usually has no choices at all.
  if (const Json* usage = member(&chunk, "usage"); usage && !usage->is_null()) {
    // Each count replaces the one before and is not added to it. A missing or unusable count
    // leaves the earlier value in place.
    if (auto n = non_negative(member(usage, "prompt_tokens"))) input_count_ = *n;
    if (auto n = non_negative(member(usage, "completion_tokens"))) output_count_ = *n;
  }
  const Json* choices = member(&chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  // Only the first choice is translated.
  const Json* choice = &(*choices)[0];
  // The first chunk with a choice opens the message even if its delta is empty, so no block event
  // can precede message_start.
  if (!message_started_) emit_message_start(out);

  const Json* delta = member(choice, "delta");
  if (delta && !delta->is_null()) {
    // Reasoning is handled before text, so a chunk carrying both closes the thinking block before
    // the text block opens. ensure_block() leaves open_block_ set, which makes the dereference
    // valid.
    if (const auto* reasoning = non_empty_string_member(delta, "reasoning_content")) {
      ensure_block(BlockKind::Thinking, out);
      block_delta(*open_block_, {{"type", "thinking_delta"}, {"thinking", *reasoning}}, out);
    }
    if (const auto* text = non_empty_string_member(delta, "content")) {
      ensure_block(BlockKind::Text, out);
      block_delta(*open_block_, {{"type", "text_delta"}, {"text", *text}}, out);
    }
    if (const Json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : *calls) handle_tool_call(call, out);
    }
  }
  // Only remembered here, because usage may still follow; the last non-empty reason is used when
  // the message closes.
  if (const auto* reason = non_empty_string_member(choice, "finish_reason")) last_finish_reason_ = *reason;
}

// A call arrives in fragments tied together by "index"; a missing or invalid index counts as 0. Id
// and name are read from the first fragment only, later ones just add arguments.
void AnthropicSseState::handle_tool_call(const Json& call, std::string& out) {
  const std::uint64_t tool_index = non_negative(member(&call, "index")).value_or(0);
  const Json* function = member(&call, "function");
  const std::string* arguments = string_member(function, "arguments");

  std::size_t block = 0;
  if (auto known = tool_blocks_.find(tool_index); known != tool_blocks_.end()) {
    // More of a call already seen: its block is still open (tool blocks stay
    // open until the message ends, since arguments of an earlier call may
    // arrive after a later call started).
    block = known->second;
  } else {
    // Ends the open text or thinking block, if there is one; other tool blocks are untouched.
    // After a text block 0, calls 0 and 1 get blocks 1 and 2.
    close_open_block(out);
    block = next_index_++;
    tool_blocks_.emplace(tool_index, block);
    const std::string* id = string_member(&call, "id");
    const std::string* name = string_member(function, "name");
    // The input starts as an empty object, and the arguments follow as pieces of JSON text. They
    // are passed on unparsed, since one piece need not be valid JSON.
    Json content_block = {{"type", "tool_use"},
                          {"id", id ? *id : "toolu_" + ids_()},
                          {"name", name ? *name : std::string()},
                          {"input", Json::object()}};
    out += sse_event("content_block_start", {{"type", "content_block_start"},
                                             {"index", block},
                                             {"content_block", std::move(content_block)}});
  }
  if (arguments && !arguments->empty()) {
    block_delta(block, {{"type", "input_json_delta"}, {"partial_json", *arguments}}, out);
  }
}

void AnthropicSseState::block_delta(std::size_t index, Json delta, std::string& out) {
  out += sse_event("content_block_delta",
                   {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
}

// Keeps the current block when the kind is unchanged. Thinking, text, then thinking again gives
// three blocks, 0, 1 and 2, as a closed block is never reopened.
void AnthropicSseState::ensure_block(BlockKind kind, std::string& out) {
  if (kind != BlockKind::Text && kind != BlockKind::Thinking) return;
  if (open_kind_ == kind) return;
  close_open_block(out);
  const std::size_t index = next_index_++;
  open_block_ = index;
  open_kind_ = kind;
  Json content_block = kind == BlockKind::Text ? Json{{"type", "text"}, {"text", ""}}
                                               : Json{{"type", "thinking"}, {"thinking", ""}};
  out += sse_event("content_block_start",
                   {{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(content_block)}});
}

void AnthropicSseState::close_all_blocks(std::string& out) {
  close_open_block(out);
  std::vector<std::size_t> open;
  for (const auto& [call, block] : tool_blocks_) open.push_back(block);
  // Orders the stops by block number, not by call index. If call 1 came before call 0, they hold
  // blocks 0 and 1, and the stops go out as 0, then 1.
  std::sort(open.begin(), open.end());
  for (auto block : open) {
    out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", block}});
  }
  // With the map emptied, closing again would send no second stop.
  tool_blocks_.clear();
}

// Does nothing when no text or thinking block is open, so callers need not check. A thinking block
// gets its signature first, because no delta may follow the block's stop.
void AnthropicSseState::close_open_block(std::string& out) {
  if (open_kind_ == BlockKind::None || !open_block_) return;
  if (open_kind_ == BlockKind::Thinking) {
    block_delta(*open_block_, {{"type", "signature_delta"}, {"signature", translate_resp::kThinkingSignature}}, out);
  }
  out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", *open_block_}});
  open_block_.reset();
  open_kind_ = BlockKind::None;
}

// Input tokens are those known so far; handle_chunk() reads usage first, so a count in the very
// chunk that opens the message is included. Output tokens start at 0 and get their final value in
// message_delta.
void AnthropicSseState::emit_message_start(std::string& out) {
  Json message = {{"id", message_id_},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model_name_},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage",
                   {{"input_tokens", input_count_},
                    {"output_tokens", 0},
                    {"cache_creation_input_tokens", 0},
                    {"cache_read_input_tokens", 0}}}};
  out += sse_event("message_start", {{"type", "message_start"}, {"message", std::move(message)}});
  message_started_ = true;
}

// Opens the message first if nothing did, so the closing events never stand alone. A missing or
// unmapped finish reason becomes "end_turn".
void AnthropicSseState::emit_message_delta_and_stop(std::string& out) {
  if (!message_started_) emit_message_start(out);
  const std::string stop_reason =
      last_finish_reason_ ? translate_resp::map_finish_reason(*last_finish_reason_).value_or("end_turn") : "end_turn";
  out += sse_event("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", output_count_}}}});
  out += sse_event("message_stop", {{"type", "message_stop"}});
}

// ---- the response body ---------------------------------------------------------

namespace {

// The pulling side of the translation. Once done_ is set upstream_ is null, so both read methods
// test done_ before touching it.
class AnthropicStream final : public http::BodyStream {
 public:
  AnthropicStream(std::shared_ptr<http::BodyStream> upstream, std::string model_name, IdSource ids)
      : state_(std::move(model_name), std::move(ids)), upstream_(std::move(upstream)) {}

  asio::awaitable<http::StreamItem> next() override {
    if (done_) co_return http::StreamItem::end();
    // One upstream item may complete no event, so reading goes on until there is something to
    // return. Whenever step() calls finish() it also returns an item, so the loop never comes back
    // to a released upstream.
    for (;;) {
      auto op = upstream_->next();
      http::StreamItem item = co_await std::move(op);
      auto produced = step(std::move(item));
      if (produced) co_return std::move(*produced);
    }
  }

  // Takes only what the upstream has ready. Nothing is returned both when it has no item and when
  // the stream is done; the end itself is then reported by next().
  std::optional<http::StreamItem> try_next() override {
    while (!done_) {
      auto item = upstream_->try_next();
      if (!item) return std::nullopt;
      auto produced = step(std::move(*item));
      if (produced) return produced;
    }
    return std::nullopt;
  }

 private:
  // What one upstream item gives the client; nothing when it completed no event.
  std::optional<http::StreamItem> step(http::StreamItem item) {
    std::string out;
    switch (item.kind) {
      case http::StreamItem::Kind::Data:
        state_.feed(item.data, out);
        // After "[DONE]" the state is finished but not failed, so the upstream is still read to
        // its end, and its remaining bytes yield nothing.
        if (state_.failed()) finish();
        break;
      case http::StreamItem::Kind::End:
        state_.end_of_input(out);
        finish();
        // Empty when "[DONE]" already closed the message. Otherwise the closing events go out as a
        // chunk now, and the following next() reports the end.
        if (out.empty()) return http::StreamItem::end();
        break;
      case http::StreamItem::Kind::Error:
        state_.fail(item.error, out);
        finish();
        // A failure after the message was complete ends the stream normally.
        if (out.empty()) return http::StreamItem::end();
        break;
    }
    if (out.empty()) return std::nullopt;
    return http::StreamItem::chunk(std::move(out));
  }

  // Lets go of the upstream body as soon as nothing more is wanted from it.
  void finish() {
    done_ = true;
    upstream_.reset();
  }

  AnthropicSseState state_;
  std::shared_ptr<http::BodyStream> upstream_;
  bool done_ = false;
};

} // namespace

std::shared_ptr<http::BodyStream> make_anthropic_stream(std::shared_ptr<http::BodyStream> upstream,
                                                        std::string model_name, IdSource ids) {
  return std::make_shared<AnthropicStream>(std::move(upstream), std::move(model_name), std::move(ids));
}

} // namespace orvane_standalone::anthropic::translate_stream
