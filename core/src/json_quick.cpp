#include "core/src/json_quick.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/src/text.hpp"
#include "core/src/unicode.hpp"

namespace orvane_core::json::detail {
namespace {

// Deeper than this is left to the full parser, so the recursion stays small.
constexpr std::size_t kOwnDepthBound = 256;

// The tokens of JSON as nlohmann's lexer takes them.
class Lexer {
 protected:
  void start(std::string_view text) {
    p_ = text.data();
    end_ = p_ + text.size();
  }

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  // Takes `c` when it is next.
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool finished() {
    skip_ws();
    return p_ == end_;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // At the opening quote; `token` becomes the string with its quotes.
  bool string(std::string_view& token, bool& escaped) {
    const char* start = p_++;
    escaped = false;
    bool ascii = true;
    for (;;) {
      while (p_ < end_ && kStringClass[static_cast<unsigned char>(*p_)] == 0) ++p_;
      if (p_ == end_) return false;
      switch (kStringClass[static_cast<unsigned char>(*p_)]) {
        case 1:
          ++p_;
          token = std::string_view(start, static_cast<std::size_t>(p_ - start));
          // Escapes are ASCII, so the whole token can be checked as UTF-8.
          return ascii || text::is_valid_utf8(token);
        case 2:
          ++p_;
          escaped = true;
          if (!escape()) return false;
          break;
        case 4:
          ascii = false;
          ++p_;
          break;
        default:
          return false;
      }
    }
  }

  // A number in JSON's grammar; `plain` when it has no exponent.
  bool number(std::string_view& token, bool& integer, bool& plain) {
    const char* start = p_;
    take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    integer = true;
    plain = true;
    if (take('.')) {
      integer = false;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      integer = false;
      plain = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    token = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // At the opening bracket: items separated by commas up to `close`, each
  // read by `item` with the cursor on its first character.
  template <typename Item>
  bool items(char close, Item&& item) {
    ++p_;
    skip_ws();
    if (take(close)) return true;
    for (;;) {
      skip_ws();
      if (!item()) return false;
      skip_ws();
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  // A member's name and the colon after it; the cursor ends on the value.
  bool name(std::string_view& token, bool& escaped) {
    if (!at('"') || !string(token, escaped)) return false;
    skip_ws();
    if (!take(':')) return false;
    skip_ws();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The value nlohmann makes of a number token, when it is sure to be the
  // same: integers that fit their type exactly, and other numbers that
  // convert to a finite double without leaving the normal range (nlohmann
  // converts with strtod, which rounds the same way as from_chars).
  static bool number_value(std::string_view token, bool integer, Json& out) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (integer) {
      if (token.front() == '-') {
        std::int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        if (ec == std::errc{} && ptr == last) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        if (ec == std::errc{} && ptr == last) {
          out = v;
          return true;
        }
      }
      // Too large for its integer type: nlohmann makes it a double.
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || ptr != last || !std::isfinite(v)) return false;
    if (v != 0 && std::fabs(v) < 2.2250738585072014e-308) return false;  // subnormal: left to strtod
    out = v;
    return true;
  }

  // A number token nlohmann takes: one whose conversion stays finite.
  static bool number_allowed(std::string_view token, bool integer, bool plain) {
    // Without an exponent, 300 digits stay far below the largest double.
    if (plain && token.size() <= 300) return true;
    Json ignored;
    return number_value(token, integer, ignored);
  }

  // The text of a string token (quotes included) with its escapes decoded;
  // the token has been checked already.
  static void decode(std::string_view token, bool escaped, std::string& out) {
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (!escaped) {
      out.assign(inner);
      return;
    }
    out.clear();
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\') {
        out.push_back(inner[i]);
        continue;
      }
      const char c = inner[++i];
      switch (c) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto code = static_cast<char32_t>(hex4(inner.data() + i + 1));
          i += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            const auto low = static_cast<char32_t>(hex4(inner.data() + i + 3));
            i += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, code);
          break;
        }
        default: out.push_back(c);  // '"', '\\', '/'
      }
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;

 private:
  // 0 plain, 1 quote, 2 backslash, 3 control character, 4 a byte past
  // ASCII (checked as UTF-8 with the whole string).
  static constexpr std::array<std::uint8_t, 256> kStringClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 3;
    t['"'] = 1;
    t['\\'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
    return t;
  }();

  // The value of four hexadecimal digits, or -1.
  static int hex4(const char* digits) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = text::hex_value(digits[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Four hexadecimal digits at the cursor.
  bool take_hex4(int& out) {
    if (end_ - p_ < 4 || (out = hex4(p_)) < 0) return false;
    p_ += 4;
    return true;
  }

  // After the backslash.
  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': break;
      default: return false;
    }
    int code = 0;
    if (!take_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code < 0xD800 || code > 0xDBFF) return true;
    // A high surrogate needs its low half next.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    int low = 0;
    return take_hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }
};

// A whole document, as DomBuilder would make it.
class Builder : Lexer {
 public:
  Builder(const ParseOptions& options, CostMeter& meter)
      : max_depth_(std::min(options.max_depth, kOwnDepthBound)), reject_duplicates_(options.reject_duplicate_keys),
        meter_(meter) {}

  std::optional<Json> run(std::string_view text) {
    start(text);
    skip_ws();
    Json out;
    if (!value(0, out, false) || !finished()) return std::nullopt;
    return out;
  }

 private:
  // Past the memory bound the full parser takes over and names the place.
  bool value(std::size_t depth, Json& out, bool element) {
    if (p_ == end_) return false;
    if (!meter_.charge(kValueCost + (element ? kArrayElementCost : 0))) return false;
    switch (*p_) {
      case '{': return meter_.charge(kObjectCost) && object(depth, out);
      case '[': return meter_.charge(kArrayCost) && array(depth, out);
      case '"': {
        std::string_view token;
        bool escaped = false;
        if (!string(token, escaped)) return false;
        // Charged as the full parser charges it, so that running out of
        // shared room here means it would too: text without escapes is its
        // token, and text with escapes (never longer than its token) is
        // charged once decoded.
        if (!escaped && !meter_.charge(string_cost(token.size() - 2))) return false;
        out = Json::string_t();
        auto& text = *out.get_ptr<Json::string_t*>();
        decode(token, escaped, text);
        return !escaped || meter_.charge(string_cost(text.size()));
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: {
        std::string_view token;
        bool integer = false, plain = false;
        return number(token, integer, plain) && number_value(token, integer, out);
      }
    }
  }

  bool array(std::size_t depth, Json& out) {
    if (depth >= max_depth_) return false;
    out = Json::array();
    auto& list = *out.get_ptr<Json::array_t*>();
    return items(']', [&] { return value(depth + 1, list.emplace_back(), true); });
  }

  bool object(std::size_t depth, Json& out) {
    if (depth >= max_depth_) return false;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    std::string key;
    return items('}', [&] {
      std::string_view token;
      bool escaped = false;
      if (!name(token, escaped)) return false;
      decode(token, escaped, key);
      if (!meter_.charge(kMemberCost + string_cost(key.size()))) return false;
      Json item;
      if (!value(depth + 1, item, false)) return false;
      // Of a member given twice the last counts; refused, the full parser
      // names the duplicate.
      auto [it, inserted] = members.try_emplace(key);
      if (!inserted && reject_duplicates_) return false;
      it->second = std::move(item);
      return true;
    });
  }

  std::size_t max_depth_;
  bool reject_duplicates_;
  CostMeter& meter_;
};

// The scalar members of one member of the top-level object, as MemberReader
// reads them.
class MemberScan : Lexer {
 public:
  static constexpr std::size_t kMaxNames = 8;

  MemberScan(std::size_t max_depth, std::string_view outer, std::span<const std::string_view> names,
             std::span<Json> values)
      : max_depth_(std::min(max_depth, kOwnDepthBound)), outer_(outer), names_(names), values_(values) {}

  std::optional<bool> run(std::string_view text) {
    if (names_.size() > kMaxNames) return std::nullopt;
    start(text);
    skip_ws();
    const bool ok = at('{') ? object(0, Level::top) : value(0);
    if (!ok || !finished()) return std::nullopt;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (!convert(slots_[i], values_[i])) return std::nullopt;
    }
    return found_;
  }

 private:
  enum class Level { top, outer, other };
  enum class Kind { none, null, yes, no, number, string };
  // A watched member's value as found: its kind and its text.
  struct Slot {
    Kind kind = Kind::none;
    std::string_view token;
    bool escaped = false;  // a string with escapes
    bool integer = false;  // a number without fraction or exponent
  };

  // Any value; when `slot` is given, a scalar is recorded there and a
  // container records null.
  bool value(std::size_t depth, Slot* slot = nullptr) {
    if (p_ == end_) return false;
    Slot got;
    bool ok = false;
    switch (*p_) {
      case '{':
        got.kind = Kind::null;
        ok = object(depth, Level::other);
        break;
      case '[':
        got.kind = Kind::null;
        ok = array(depth);
        break;
      case '"':
        got.kind = Kind::string;
        ok = string(got.token, got.escaped);
        break;
      case 't':
        got.kind = Kind::yes;
        ok = literal("true");
        break;
      case 'f':
        got.kind = Kind::no;
        ok = literal("false");
        break;
      case 'n':
        got.kind = Kind::null;
        ok = literal("null");
        break;
      default: {
        got.kind = Kind::number;
        bool plain = false;
        ok = number(got.token, got.integer, plain) && number_allowed(got.token, got.integer, plain);
      }
    }
    if (ok && slot) *slot = got;
    return ok;
  }

  bool array(std::size_t depth) {
    if (depth >= max_depth_) return false;
    return items(']', [&] { return value(depth + 1); });
  }

  bool object(std::size_t depth, Level level) {
    if (depth >= max_depth_) return false;
    return items('}', [&] {
      std::string_view key;
      bool escaped = false;
      if (!name(key, escaped)) return false;
      if (level == Level::other) return value(depth + 1);
      // Names are compared here, so an escaped one is left to the full parser.
      return !escaped && member(depth, level, key.substr(1, key.size() - 2));
    });
  }

  bool member(std::size_t depth, Level level, std::string_view key) {
    if (level == Level::top) {
      if (key != outer_) return value(depth + 1);
      // The watched member, given again: the last one counts.
      found_ = true;
      std::fill(slots_.begin(), slots_.end(), Slot{});
      return at('{') ? object(depth + 1, Level::outer) : value(depth + 1);
    }
    Slot* slot = nullptr;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (key == names_[i]) slot = &slots_[i];
    }
    return value(depth + 1, slot);
  }

  static bool convert(const Slot& slot, Json& out) {
    switch (slot.kind) {
      case Kind::none:
      case Kind::null: out = nullptr; return true;
      case Kind::yes: out = true; return true;
      case Kind::no: out = false; return true;
      case Kind::string:
        out = Json::string_t();
        decode(slot.token, slot.escaped, *out.get_ptr<Json::string_t*>());
        return true;
      case Kind::number: return number_value(slot.token, slot.integer, out);
    }
    return false;
  }

  std::size_t max_depth_;
  std::string_view outer_;
  std::span<const std::string_view> names_;
  std::span<Json> values_;
  std::array<Slot, kMaxNames> slots_{};
  bool found_ = false;
};

} // namespace

std::optional<Json> quick_parse(std::string_view text, const ParseOptions& options, CostMeter& meter) {
  return Builder(options, meter).run(text);
}

std::optional<bool> quick_inner_members(std::string_view text, std::string_view outer,
                                        std::span<const std::string_view> names, std::span<Json> values,
                                        std::size_t max_depth) {
  return MemberScan(max_depth, outer, names, values).run(text);
}

} // namespace orvane_core::json::detail
