// The Anthropic request translation: a Messages request document read and
// turned into a chat completions request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/json.hpp"
#include "standalone/src/routes/v1/anthropic/translate.hpp"
#include "standalone/src/routes/v1/anthropic/types.hpp"

namespace anthropic = orvane_standalone::anthropic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = orvane_core::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto request = anthropic::types::read_messages_request(*doc);
  if (!request) return 0;
  auto translated = anthropic::translate_req::translate_request(std::move(*request));
  (void)translated;
  // The answer direction: the same document read as a chat completion.
  (void)anthropic::translate_resp::translate_response(*doc, "claude-fuzz");
  return 0;
}
