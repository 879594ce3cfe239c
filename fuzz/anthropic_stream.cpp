// The Anthropic stream translation: chat completion event-stream bytes, cut
// into pieces where the input says, turned into Anthropic stream events.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/src/json.hpp"
#include "standalone/src/routes/v1/anthropic/stream.hpp"

namespace anthropic = orvane_standalone::anthropic;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "anthropic stream: %s\n", what);
    std::abort();
  }
}

// What a client relies on: every event is "event: <type>\ndata: <JSON>\n\n"
// with a matching "type"; message_start comes first; content blocks start
// with indexes counting up, deltas and stops name a block that is open, all
// blocks are closed before the message ends; the stream ends with
// message_stop and nothing follows it, or with an error when it failed.
void check_events(std::string_view out, bool failed) {
  std::set<std::int64_t> open;
  std::int64_t next_index = 0;
  std::string last;
  bool first = true;
  while (!out.empty()) {
    check(last != "message_stop", "nothing after message_stop");
    check(out.starts_with("event: "), "event line");
    const auto nl = out.find('\n');
    check(nl != std::string_view::npos, "event line end");
    const std::string name(out.substr(7, nl - 7));
    out.remove_prefix(nl + 1);
    check(out.starts_with("data: "), "data line");
    const auto end = out.find("\n\n");
    check(end != std::string_view::npos, "event end");
    auto data = orvane_core::json::parse(out.substr(6, end - 6));
    check(data.has_value() && data->is_object(), "data is a JSON object");
    out.remove_prefix(end + 2);
    check(data->value("type", "") == name, "type matches the event name");
    check(!first || name == "message_start" || name == "error", "message_start first");
    first = false;
    const std::int64_t index = data->value("index", std::int64_t{-1});
    if (name == "content_block_start") {
      check(index == next_index, "block indexes count up");
      open.insert(next_index++);
    } else if (name == "content_block_delta") {
      check(open.contains(index), "delta names an open block");
    } else if (name == "content_block_stop") {
      check(open.erase(index) == 1, "stop names an open block");
    } else if (name == "message_delta" || name == "message_stop") {
      check(open.empty(), "blocks closed before the message ends");
    }
    last = name;
  }
  if (!last.empty()) check(last == "message_stop" || (failed && last == "error"), "the stream's last event");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  int n = 0;
  anthropic::translate_stream::AnthropicSseState state("claude-fuzz", [&n] { return "msg_" + std::to_string(++n); });
  std::string out;
  while (!rest.empty() && !state.finished()) {
    const auto take = std::min(piece, rest.size());
    state.feed(rest.substr(0, take), out);
    rest.remove_prefix(take);
  }
  if (data[0] & 0x80) {
    state.fail("upstream went away", out);
  } else {
    state.end_of_input(out);
  }
  check_events(out, state.failed());
  return 0;
}
