// The prices document: its shape, and the full check of a built-in and of a
// remote document before anything is written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "standalone/src/console/providers/prices.hpp"

namespace prices = orvane_standalone::console::prices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)prices::parse_prices_file(text);
  (void)prices::validate(text, prices::Source::BuiltIn);
  (void)prices::validate(text, prices::Source::Remote);
  return 0;
}
