// The Anthropic stream translation: chat completion event-stream bytes, cut
// into pieces where the input says, turned into Anthropic stream events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/standalone/anthropic/stream.hpp"

namespace anthropic = orvane_standalone::anthropic;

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
  return 0;
}
