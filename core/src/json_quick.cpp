#include "orvane/core/json_quick.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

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
    for (;;) {
      while (p_ < end_ && kStringClass[static_cast<unsigned char>(*p_)] == 0) ++p_;
      if (p_ == end_) return false;
      switch (kStringClass[static_cast<unsigned char>(*p_)]) {
        case 1:
          ++p_;
          token = std::string_view(start, static_cast<std::size_t>(p_ - start));
          return true;
        case 2:
          ++p_;
          escaped = true;
          if (!escape()) return false;
          break;
        case 4:
          if (!utf8()) return false;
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
          std::uint32_t code = hex4_at(inner.substr(i + 1));
          i += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            const std::uint32_t low = hex4_at(inner.substr(i + 3));
            i += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(code, out);
          break;
        }
        default: out.push_back(c);  // '"', '\\', '/'
      }
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;

 private:
  // 0 plain, 1 quote, 2 backslash, 3 control character, 4 start of a
  // multi-byte sequence (or a byte that cannot start one).
  static constexpr std::array<std::uint8_t, 256> kStringClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 3;
    t['"'] = 1;
    t['\\'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
    return t;
  }();

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static std::uint32_t hex4_at(std::string_view four) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex(four[i]));
    return v;
  }

  static void append_utf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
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
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code < 0xD800 || code > 0xDBFF) return true;
    // A high surrogate needs its low half next.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    std::uint32_t low = 0;
    return hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }

  // A multi-byte UTF-8 sequence as the Unicode standard allows it: no
  // overlong forms, no surrogates, nothing past U+10FFFF.
  bool utf8() {
    const auto b = static_cast<unsigned char>(*p_);
    int more = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    const auto second = static_cast<unsigned char>(p_[1]);
    if (second < low || second > high) return false;
    for (int i = 2; i <= more; ++i) {
      const auto c = static_cast<unsigned char>(p_[i]);
      if (c < 0x80 || c > 0xBF) return false;
    }
    p_ += more + 1;
    return true;
  }
};

// A whole document, as DomBuilder would make it.
class Builder : Lexer {
 public:
  explicit Builder(const ParseOptions& options)
      : max_depth_(std::min(options.max_depth, kOwnDepthBound)), reject_duplicates_(options.reject_duplicate_keys) {}

  std::optional<Json> run(std::string_view text) {
    start(text);
    skip_ws();
    Json out;
    if (!value(0, out) || !finished()) return std::nullopt;
    return out;
  }

 private:
  bool value(std::size_t depth, Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth, out);
      case '[': return array(depth, out);
      case '"': {
        std::string_view token;
        bool escaped = false;
        if (!string(token, escaped)) return false;
        out = Json::string_t();
        decode(token, escaped, *out.get_ptr<Json::string_t*>());
        return true;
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
    ++p_;
    out = Json::array();
    auto& items = *out.get_ptr<Json::array_t*>();
    skip_ws();
    if (take(']')) return true;
    for (;;) {
      skip_ws();
      if (!value(depth + 1, items.emplace_back())) return false;
      skip_ws();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool object(std::size_t depth, Json& out) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    skip_ws();
    if (take('}')) return true;
    std::string key;
    for (;;) {
      skip_ws();
      std::string_view token;
      bool escaped = false;
      if (!at('"') || !string(token, escaped)) return false;
      decode(token, escaped, key);
      skip_ws();
      if (!take(':')) return false;
      skip_ws();
      Json item;
      if (!value(depth + 1, item)) return false;
      // Of a member given twice the last counts; refused, the full parser
      // names the duplicate.
      auto [it, inserted] = members.try_emplace(key);
      if (!inserted && reject_duplicates_) return false;
      it->second = std::move(item);
      skip_ws();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  std::size_t max_depth_;
  bool reject_duplicates_;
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
    ++p_;
    skip_ws();
    if (take(']')) return true;
    for (;;) {
      skip_ws();
      if (!value(depth + 1)) return false;
      skip_ws();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool object(std::size_t depth, Level level) {
    if (depth >= max_depth_) return false;
    ++p_;
    skip_ws();
    if (take('}')) return true;
    for (;;) {
      skip_ws();
      std::string_view key;
      bool escaped = false;
      if (!at('"') || !string(key, escaped)) return false;
      skip_ws();
      if (!take(':')) return false;
      skip_ws();
      if (level == Level::other) {
        if (!value(depth + 1)) return false;
      } else {
        // Names are compared here, so an escaped one is left to the full parser.
        if (escaped) return false;
        if (!member(depth, level, key.substr(1, key.size() - 2))) return false;
      }
      skip_ws();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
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

std::optional<Json> quick_parse(std::string_view text, const ParseOptions& options) {
  return Builder(options).run(text);
}

std::optional<bool> quick_inner_members(std::string_view text, std::string_view outer,
                                        std::span<const std::string_view> names, std::span<Json> values,
                                        std::size_t max_depth) {
  return MemberScan(max_depth, outer, names, values).run(text);
}

} // namespace orvane_core::json::detail
