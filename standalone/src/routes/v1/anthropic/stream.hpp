#pragma once
// The chat-completions event stream ("data: {chunk}" lines, "data: [DONE]")
// turned into the Anthropic Messages event stream while it arrives.
//
// Anthropic clients rebuild the message from numbered blocks: each block is
// opened, filled with deltas and closed, one open at a time, between
// "message_start" and "message_delta" + "message_stop". The translator keeps
// that discipline whatever order the upstream sends reasoning, text and tool
// calls in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::anthropic::translate_stream {

using orvane_core::json::Json;

// Makes message ids (and ids for tool calls that arrive without one).
using IdSource = std::function<std::string()>;

// Bytes of one upstream line the translator holds at most while waiting for
// its line feed; a longer line ends the stream with an error event.
inline constexpr std::size_t kLineLimit = std::size_t{16} * 1024 * 1024;

enum class BlockKind { None, Text, Thinking, ToolUse };

// "event: <name>\ndata: <compact json>\n\n"
std::string sse_event(std::string_view name, const Json& data);

// The translation state of one streamed reply. Every operation appends whole
// events to `out`.
class AnthropicSseState {
 public:
  explicit AnthropicSseState(std::string model_name, IdSource ids = {});

  // Upstream bytes: completes lines (LF or CRLF ends; a character split
  // across chunks is decoded once its line is whole) and translates them.
  void feed(std::string_view bytes, std::string& out);
  // The upstream body ended: closes what is open unless already closed. An
  // unfinished last line is dropped.
  void end_of_input(std::string& out);
  // The upstream body failed: one "error" event, nothing after it.
  void fail(std::string_view message, std::string& out);

  void handle_line(std::string_view line, std::string& out);
  void ensure_block(BlockKind kind, std::string& out);
  // Closes the open text or thinking block.
  void close_open_block(std::string& out);
  // Closes that and every tool block, at the end of the message.
  void close_all_blocks(std::string& out);
  void emit_message_start(std::string& out);
  void emit_message_delta_and_stop(std::string& out);

  // The closing events or an error event have been produced.
  bool finished() const { return finished_; }
  // An error event has been produced; nothing more will be.
  bool failed() const { return failed_; }

 private:
  void handle_chunk(const Json& chunk, std::string& out);
  void handle_tool_call(const Json& call, std::string& out);
  void block_delta(std::size_t index, Json delta, std::string& out);

  IdSource ids_;
  std::optional<std::size_t> open_block_;
  BlockKind open_kind_ = BlockKind::None;
  std::string message_id_;
  std::string model_name_;
  std::string line_buffer_;
  std::optional<std::string> last_finish_reason_;
  std::map<std::uint64_t, std::size_t> tool_blocks_;
  std::size_t next_index_ = 0;
  std::uint64_t input_count_ = 0;
  std::uint64_t output_count_ = 0;
  bool message_started_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// The response body of a streamed Messages reply: pulls the chat road's body,
// translates it, and never fails itself (an upstream failure is an "error"
// event). Dropping it drops `upstream`, which ends the upstream call.
std::shared_ptr<http::BodyStream> make_anthropic_stream(std::shared_ptr<http::BodyStream> upstream,
                                                        std::string model_name, IdSource ids = {});

} // namespace orvane_standalone::anthropic::translate_stream
