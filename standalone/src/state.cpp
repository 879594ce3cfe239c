/*
 * Turns the text of two environment switches into flags; null reads as off.
 */
#include "standalone/src/state.hpp"

#include <string_view>

#include "core/src/text.hpp"

namespace orvane_standalone::state {

bool store_prompts_from(const char* value) {
  // Must come first: a string_view cannot be built from null.
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || orvane_core::text::iequals_ascii(v, "true");
}

bool trust_forwarded_for_from(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

} // namespace orvane_standalone::state
