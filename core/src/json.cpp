#include "orvane/core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <iterator>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace orvane_core::json {
namespace {

// An input iterator that records how far the parser has read, so errors
// raised from inside SAX callbacks can still name a position.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** high_water = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    if (high_water && p > *high_water) *high_water = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
  bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

// What a SAX pass records about why it stopped; parse() and the member
// reader share it so both report a failure the same way.
struct SaxOutcome {
  // The value types nlohmann's SAX interface asks of a handler.
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool completed = false;     // a whole top-level value has been read
  bool too_deep = false;
  bool duplicate_ = false;
  bool syntax_error_ = false;
  bool hit_end_ = false;
  std::size_t error_position_ = 0;
  std::string duplicate_key_;

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_ = true;
    error_position_ = position;
    // Only classified here; the text quotes the input and is never passed on.
    hit_end_ = std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos;
    return false;
  }
};

class DomBuilder : public SaxOutcome {
 public:

  explicit DomBuilder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Json* obj = stack_.back();
    if (obj->contains(k)) {
      if (options_.reject_duplicate_keys) {
        duplicate_ = true;
        duplicate_key_ = k;
        return false;
      }
      obj->erase(k);  // the later value counts
    }
    key_ = std::move(k);
    return true;
  }

  Json root;

 private:
  bool put(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      completed = true;
      return true;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
    } else {
      (*top)[key_] = std::move(v);
    }
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= options_.max_depth) {
      too_deep = true;
      return false;
    }
    Json* slot;
    if (stack_.empty()) {
      root = std::move(container);
      slot = &root;
    } else {
      Json* top = stack_.back();
      if (top->is_array()) {
        top->push_back(std::move(container));
        slot = &top->back();
      } else {
        slot = &((*top)[key_] = std::move(container));
      }
    }
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) completed = true;
    return true;
  }

  const ParseOptions& options_;
  std::vector<Json*> stack_;
  std::string key_;
};

// Reads the scalar members `names_` of the top-level object's member
// `outer_` while applying the same depth and duplicate rules as DomBuilder,
// so it stops on exactly the inputs parse() refuses. Nothing is stored but
// the wanted values and, only when duplicates are refused, each open
// object's member names.
class MemberReader : public SaxOutcome {
 public:

  MemberReader(const ParseOptions& options, std::string_view outer, std::span<const std::string_view> names,
               std::span<Json> values)
      : options_(options), outer_(outer), names_(names), values_(values) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return wanted() ? put(Json(std::move(v))) : put_other(); }
  bool binary(binary_t&) { return put_other(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (options_.reject_duplicate_keys) {
      auto& seen = keys_[depth_ - 1];
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
        duplicate_ = true;
        duplicate_key_ = k;
        return false;
      }
      seen.push_back(k);
    }
    // Which of the watched members this key names, if any; only keys of the
    // top-level object (depth 1) and of the watched member (depth 2) count.
    slot_ = kNone;
    if (depth_ == 1) {
      in_outer_key_ = k == outer_;
    } else if (depth_ == 2 && inside_outer_) {
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (k == names_[i]) slot_ = i;  // the last equal name wins, like a document would
      }
    }
    return true;
  }

  bool found = false;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool wanted() const { return depth_ == 2 && inside_outer_ && slot_ != kNone; }

  // A scalar value: stored when it is a watched member.
  bool put(Json&& v) {
    if (depth_ == 0) {
      completed = true;
    } else if (depth_ == 1 && in_top_object_ && in_outer_key_) {
      // The watched member is a scalar: it is there, with no members.
      found = true;
      clear_values();
      in_outer_key_ = false;
    } else if (wanted()) {
      values_[slot_] = std::move(v);
      slot_ = kNone;
    }
    return true;
  }

  bool put_other() { return put(Json(nullptr)); }

  bool open(bool object) {
    if (depth_ >= options_.max_depth) {
      too_deep = true;
      return false;
    }
    if (depth_ == 0) {
      in_top_object_ = object;
    } else if (depth_ == 1 && in_top_object_ && in_outer_key_) {
      found = true;
      clear_values();
      inside_outer_ = object;  // an array under the name holds no members
      in_outer_key_ = false;
    } else if (wanted()) {
      values_[slot_] = Json(nullptr);  // a container is no scalar
      slot_ = kNone;
    }
    ++depth_;
    if (options_.reject_duplicate_keys) {
      if (keys_.size() < depth_) keys_.resize(depth_);
      keys_[depth_ - 1].clear();
    }
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) inside_outer_ = false;
    if (depth_ == 0) completed = true;
    return true;
  }

  void clear_values() {
    for (auto& v : values_) v = Json(nullptr);
  }

  const ParseOptions& options_;
  std::string_view outer_;
  std::span<const std::string_view> names_;
  std::span<Json> values_;
  std::size_t depth_ = 0;
  bool in_top_object_ = false;
  bool in_outer_key_ = false;   // the current top-level member is `outer_`
  bool inside_outer_ = false;   // reading the members of `outer_`
  std::size_t slot_ = kNone;    // the watched member the current key names
  std::vector<std::vector<std::string>> keys_;  // per open level, only when duplicates are refused
};

// A quick pass for read_inner_members over the common case: well-formed
// text with plain names. It accepts only text nlohmann accepts too, and then
// reads the same members; whatever it is not sure of (anything it refuses, a
// byte-order mark, escaped names where names are compared, numbers whose
// conversion could overflow, nesting past its own bound) it leaves to the
// SAX pass, which also describes the error. nlohmann's lexer costs about 90
// instructions a byte whatever the handler does; this pass costs a tenth.
class QuickMemberScan {
 public:
  QuickMemberScan(std::size_t max_depth, std::string_view outer, std::span<const std::string_view> names,
                  std::span<Json> values)
      : max_depth_(std::min(max_depth, kOwnDepthBound)), outer_(outer), names_(names), values_(values) {}

  // Whether the top-level object has `outer`, or nullopt when undecided.
  std::optional<bool> run(std::string_view text) {
    if (names_.size() > kMaxNames) return std::nullopt;
    p_ = text.data();
    end_ = p_ + text.size();
    skip_ws();
    if (p_ < end_ && *p_ == '{') {
      if (!object(0, Level::top)) return std::nullopt;
    } else if (!value(0)) {
      return std::nullopt;
    }
    skip_ws();
    if (p_ != end_) return std::nullopt;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (!convert(slots_[i], values_[i])) return std::nullopt;
    }
    return found_;
  }

 private:
  // Deeper than this is left to the SAX pass, so the recursion stays small.
  static constexpr std::size_t kOwnDepthBound = 256;
  static constexpr std::size_t kMaxNames = 8;

  enum class Level { top, outer, other };
  enum class Kind { none, null, yes, no, number, string };
  // A watched member's value as found: its kind and its text.
  struct Slot {
    Kind kind = Kind::none;
    std::string_view token;
    bool escaped = false;
  };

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

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // After the backslash.
  bool escape() {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code < 0xD800 || code > 0xDBFF) return true;
    // A high surrogate needs its low half next.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    unsigned low = 0;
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

  // A number in JSON's grammar whose conversion stays finite.
  bool number(std::string_view& token) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    token = std::string_view(start, static_cast<std::size_t>(p_ - start));
    // Without an exponent, 300 digits stay far below the largest double.
    if (plain && token.size() <= 300) return true;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    return ec == std::errc{} && ptr == token.data() + token.size() && std::isfinite(v);
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any value; when `slot` is given, a scalar is recorded there and a
  // container records null.
  bool value(std::size_t depth, Slot* slot = nullptr) {
    if (p_ == end_) return false;
    Slot got;
    switch (*p_) {
      case '{':
        got.kind = Kind::null;
        if (!object(depth, Level::other)) return false;
        break;
      case '[':
        got.kind = Kind::null;
        if (!array(depth)) return false;
        break;
      case '"':
        got.kind = Kind::string;
        if (!string(got.token, got.escaped)) return false;
        break;
      case 't':
        got.kind = Kind::yes;
        if (!literal("true")) return false;
        break;
      case 'f':
        got.kind = Kind::no;
        if (!literal("false")) return false;
        break;
      case 'n':
        got.kind = Kind::null;
        if (!literal("null")) return false;
        break;
      default:
        got.kind = Kind::number;
        if (!number(got.token)) return false;
    }
    if (slot) *slot = got;
    return true;
  }

  bool array(std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!value(depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool object(std::size_t depth, Level level) {
    if (depth >= max_depth_) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      skip_ws();
      if (p_ == end_ || *p_++ != ':') return false;
      skip_ws();
      if (level == Level::other) {
        if (!value(depth + 1)) return false;
      } else {
        // Names are compared here, so an escaped one is left to the SAX pass.
        if (escaped) return false;
        key = key.substr(1, key.size() - 2);
        if (!member(depth, level, key)) return false;
      }
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool member(std::size_t depth, Level level, std::string_view key) {
    if (level == Level::top) {
      if (key != outer_) return value(depth + 1);
      // The watched member, given again: the last one counts.
      found_ = true;
      std::fill(slots_.begin(), slots_.end(), Slot{});
      if (p_ < end_ && *p_ == '{') return object(depth + 1, Level::outer);
      return value(depth + 1);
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
        if (!slot.escaped) {
          out = std::string(slot.token.substr(1, slot.token.size() - 2));
          return true;
        }
        break;
      case Kind::number: {
        // Up to 18 digits fit either integer type exactly; nlohmann keeps a
        // number without a sign as unsigned.
        const bool negative = slot.token.front() == '-';
        const std::string_view digits = slot.token.substr(negative ? 1 : 0);
        if (digits.size() <= 18 && std::all_of(digits.begin(), digits.end(), is_digit)) {
          std::uint64_t v = 0;
          for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
          if (negative) {
            out = -static_cast<std::int64_t>(v);
          } else {
            out = v;
          }
          return true;
        }
        break;
      }
    }
    // The rare forms: converted by nlohmann itself, exactly as its SAX pass would.
    try {
      out = Json::parse(slot.token);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::size_t max_depth_;
  std::string_view outer_;
  std::span<const std::string_view> names_;
  std::span<Json> values_;
  std::array<Slot, kMaxNames> slots_{};
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool found_ = false;
};

// Runs one SAX pass over the whole text; on failure, describes it.
template <typename Handler>
std::expected<void, ParseError> run_sax(std::string_view text, const ParseOptions& options, Handler& handler) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const char* high_water = begin;
  bool ok = false;
  try {
    ok = Json::sax_parse(TrackingIterator{begin, &high_water}, TrackingIterator{end, &high_water},
                         &handler, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
    handler.syntax_error_ = true;
  }
  if (ok) return {};

  const SaxOutcome& outcome = handler;
  ParseError err;
  err.max_depth = options.max_depth;
  // The offending character: where the parser reported it, else the last one
  // read before a callback stopped the parse.
  std::size_t offset = outcome.syntax_error_ && outcome.error_position_ > 0
                           ? outcome.error_position_
                           : static_cast<std::size_t>(high_water - begin);
  offset = std::min(offset, text.size());
  const std::size_t at = offset > 0 ? offset - 1 : 0;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  err.line = line;
  err.column = offset - line_start;
  if (outcome.too_deep) {
    err.kind = ParseError::Kind::TooDeep;
  } else if (outcome.duplicate_) {
    err.kind = ParseError::Kind::DuplicateKey;
    err.duplicate_key = outcome.duplicate_key_;
  } else if (outcome.completed) {
    err.kind = ParseError::Kind::TrailingCharacters;
  } else if (outcome.hit_end_) {
    err.kind = ParseError::Kind::UnexpectedEnd;
  } else {
    err.kind = ParseError::Kind::Syntax;
  }
  return std::unexpected(std::move(err));
}

} // namespace

std::string ParseError::message() const {
  std::string_view what;
  switch (kind) {
    case Kind::Syntax: what = "syntax error"; break;
    case Kind::UnexpectedEnd: what = "unexpected end of input"; break;
    case Kind::TrailingCharacters: what = "trailing characters"; break;
    case Kind::TooDeep:
      return fmt::format("nesting deeper than {} levels at line {} column {}", max_depth, line,
                         column);
    case Kind::DuplicateKey: what = "duplicate object member"; break;
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

std::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options) {
  DomBuilder builder(options);
  auto done = run_sax(text, options, builder);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(builder.root);
}

std::expected<bool, ParseError> read_inner_members(std::string_view text, std::string_view outer,
                                                   std::span<const std::string_view> names, std::span<Json> values,
                                                   const ParseOptions& options) {
  for (auto& v : values.first(std::min(values.size(), names.size()))) v = Json(nullptr);
  const auto watched = names.first(std::min(values.size(), names.size()));
  if (!options.reject_duplicate_keys) {
    QuickMemberScan quick(options.max_depth, outer, watched, values);
    if (const auto found = quick.run(text)) return *found;
    for (auto& v : values.first(watched.size())) v = Json(nullptr);
  }
  MemberReader reader(options, outer, watched, values);
  auto done = run_sax(text, options, reader);
  if (!done) return std::unexpected(std::move(done.error()));
  return reader.found;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace orvane_core::json
