#include "orvane/core/json.hpp"

#include <algorithm>
#include <iterator>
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

class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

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

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    syntax_error_ = true;
    error_position_ = position;
    // Only classified here; the text quotes the input and is never passed on.
    hit_end_ = std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos;
    return false;
  }

  Json root;
  bool completed = false;     // a whole top-level value has been read
  bool too_deep = false;
  bool duplicate_ = false;
  bool syntax_error_ = false;
  bool hit_end_ = false;
  std::size_t error_position_ = 0;
  std::string duplicate_key_;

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
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const char* high_water = begin;
  DomBuilder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(TrackingIterator{begin, &high_water}, TrackingIterator{end, &high_water},
                         &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
    builder.syntax_error_ = true;
  }
  if (ok) return std::move(builder.root);

  ParseError err;
  err.max_depth = options.max_depth;
  // The offending character: where the parser reported it, else the last one
  // read before a callback stopped the parse.
  std::size_t offset = builder.syntax_error_ && builder.error_position_ > 0
                           ? builder.error_position_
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
  if (builder.too_deep) {
    err.kind = ParseError::Kind::TooDeep;
  } else if (builder.duplicate_) {
    err.kind = ParseError::Kind::DuplicateKey;
    err.duplicate_key = builder.duplicate_key_;
  } else if (builder.completed) {
    err.kind = ParseError::Kind::TrailingCharacters;
  } else if (builder.hit_end_) {
    err.kind = ParseError::Kind::UnexpectedEnd;
  } else {
    err.kind = ParseError::Kind::Syntax;
  }
  return std::unexpected(std::move(err));
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace orvane_core::json
