// The JSON reader's quick passes against the full parsers. parse() must
// accept what nlohmann's own parser accepts (within the depth limit) and
// give the same document, every value of the same type; the member reader
// the relay takes usage counts with must agree with a whole document of the
// same text, and refuse what parse() refuses with the same error; dump()
// must write what nlohmann's dump() writes, for documents and for any bytes
// as a string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/src/json.hpp"

namespace json = orvane_core::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Equal values of equal types all the way down; scalars by their text, so
// -0.0 and 0.0 differ too.
bool same(const json::Json& a, const json::Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return json::dump(a) == json::dump(b);
}

std::string nlohmann_text(const json::Json& value) {
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

void compare_document(std::string_view text) {
  const auto ours = json::parse(text);
  const auto theirs = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (!ours && ours.error().kind == json::ParseError::Kind::TooDeep) return;  // nlohmann has no limit
  check(ours.has_value() == !theirs.is_discarded());
  if (!ours) return;
  check(same(*ours, theirs));
  check(json::dump(*ours) == nlohmann_text(theirs));
}

// Any bytes as a string, and as a member name: the compact text must be
// nlohmann's, escapes and the replacement of what is no UTF-8 included.
void compare_text(std::string_view text) {
  const json::Json value = std::string(text);
  json::Json object = json::Json::object();
  object[std::string(text)] = value;
  check(json::dump(value) == nlohmann_text(value));
  check(json::dump(object) == nlohmann_text(object));
}

void compare_members(std::string_view text, const json::ParseOptions& options) {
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
  for (int i = 0; i < 3; ++i) check(same(got[i], want[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_document(text);
  compare_text(text);
  json::ParseOptions options;
  compare_members(text, options);
  options.max_depth = 4;
  compare_members(text, options);
  options.reject_duplicate_keys = true;
  compare_members(text, options);
  return 0;
}
