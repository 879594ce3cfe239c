// The member reader the relay takes usage counts with, against a whole
// document of the same text: both must accept the same inputs, find the
// same members with the same values and types, and refuse the same inputs
// with the same error at the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane/core/json.hpp"

namespace json = orvane_core::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void compare(std::string_view text, const json::ParseOptions& options) {
  static constexpr std::string_view kNames[] = {"a", "b", "c"};
  json::Json got[3] = {1, 2, 3};
  const auto actual = json::read_inner_members(text, "u", kNames, got, options);
  const auto doc = json::parse(text, options);
  check(actual.has_value() == doc.has_value());
  if (!doc) {
    check(actual.error().kind == doc.error().kind);
    check(actual.error().line == doc.error().line);
    check(actual.error().column == doc.error().column);
    check(actual.error().duplicate_key == doc.error().duplicate_key);
    return;
  }
  json::Json want[3];
  bool found = false;
  if (doc->is_object()) {
    if (auto it = doc->find("u"); it != doc->end()) {
      found = true;
      for (int i = 0; it->is_object() && i < 3; ++i) {
        auto m = it->find(std::string(kNames[i]));
        if (m != it->end() && !m->is_structured()) want[i] = *m;
      }
    }
  }
  check(*actual == found);
  for (int i = 0; i < 3; ++i) {
    check(got[i].type() == want[i].type());
    // NaN cannot come out of a parse, so equality is exact here.
    check(got[i] == want[i]);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseOptions options;
  compare(text, options);
  options.max_depth = 4;
  compare(text, options);
  options.reject_duplicate_keys = true;
  compare(text, options);
  return 0;
}
