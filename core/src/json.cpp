#include "core/src/json.hpp"
#include "core/src/json_quick.hpp"

#include <algorithm>
#include <charconv>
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
  bool too_large = false;
  bool no_room = false;  // the shared budget had none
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

  DomBuilder(const ParseOptions& options, detail::CostMeter& meter) : options_(options), meter_(meter) {}

  bool null() { return charge(0) && put(Json(nullptr)); }
  bool boolean(bool v) { return charge(0) && put(Json(v)); }
  bool number_integer(number_integer_t v) { return charge(0) && put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return charge(0) && put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return charge(0) && put(Json(v)); }
  bool string(string_t& v) { return charge(detail::string_cost(v.size())) && put(Json(std::move(v))); }
  bool binary(binary_t& v) { return charge(v.size()) && put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return charge(detail::kObjectCost) && open(Json::object()); }
  bool start_array(std::size_t) { return charge(detail::kArrayCost) && open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (!meter_.charge(detail::kMemberCost + detail::string_cost(k.size()))) return refuse();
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

  // A new value: its slot, room to grow when it is an array's element, and
  // `own` (its container or text).
  bool charge(std::size_t own) {
    const bool element = !stack_.empty() && stack_.back()->is_array();
    if (meter_.charge(detail::kValueCost + (element ? detail::kArrayElementCost : 0) + own)) return true;
    return refuse();
  }

  // A charge the meter refused: past the bound, or no room in the budget.
  bool refuse() {
    (meter_.no_room ? no_room : too_large) = true;
    return false;
  }

  const ParseOptions& options_;
  std::vector<Json*> stack_;
  std::string key_;
  detail::CostMeter& meter_;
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
  err.max_bytes = options.max_bytes;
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
  } else if (outcome.too_large) {
    err.kind = ParseError::Kind::TooLarge;
  } else if (outcome.no_room) {
    err.kind = ParseError::Kind::NoRoom;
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
    case Kind::TooLarge:
      return fmt::format("document larger than {} bytes in memory at line {} column {}", max_bytes, line, column);
    case Kind::NoRoom: return fmt::format("no room for {} bytes of document in memory", needed);
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

namespace {

// Room is taken from a shared budget this far ahead of the charges, so that
// most charges only compare.
constexpr std::size_t kBudgetStep = 64 * 1024;

std::expected<Json, ParseError> parse_metered(std::string_view text, const ParseOptions& options,
                                              detail::CostMeter& meter) {
  auto no_room = [&] {
    ParseError err;
    err.kind = ParseError::Kind::NoRoom;
    err.needed = meter.used;
    return std::unexpected(std::move(err));
  };
  if (auto quick = detail::quick_parse(text, options, meter)) return std::move(*quick);
  // Without room the full parser would stop where the quick pass did.
  if (meter.no_room) return no_room();
  meter.used = 0;  // the full parser starts over; the room taken stays with the meter
  DomBuilder builder(options, meter);
  auto done = run_sax(text, options, builder);
  if (!done) {
    if (done.error().kind == ParseError::Kind::NoRoom) return no_room();
    return std::unexpected(std::move(done.error()));
  }
  return std::move(builder.root);
}

} // namespace

bool detail::CostMeter::take_more() {
  const std::size_t short_by = used - taken;
  // A step ahead when it fits, else exactly what is short.
  const std::size_t ahead = std::max(short_by, kBudgetStep);
  if (shared->take(ahead)) {
    taken += ahead;
    return true;
  }
  if (ahead > short_by && shared->take(short_by)) {
    taken += short_by;
    return true;
  }
  no_room = true;
  return false;
}

std::expected<Json, ParseError> parse(std::string_view text, const ParseOptions& options) {
  detail::CostMeter meter;
  meter.limit = options.max_bytes;
  return parse_metered(text, options, meter);
}

std::expected<HeldDocument, ParseError> parse(std::string_view text, const ParseOptions& options,
                                              std::shared_ptr<ParseBudget> budget) {
  detail::CostMeter meter;
  meter.limit = options.max_bytes;
  meter.shared = budget.get();
  auto doc = parse_metered(text, options, meter);
  if (!doc) {
    if (budget) budget->give(meter.taken);
    return std::unexpected(std::move(doc.error()));
  }
  if (!budget) return HeldDocument{std::move(*doc), {}};
  // The document keeps what was counted for it; the room taken ahead goes back.
  budget->give(meter.taken - meter.used);
  return HeldDocument{std::move(*doc), ParseBudget::Hold(std::move(budget), meter.used)};
}

std::expected<bool, ParseError> read_inner_members(std::string_view text, std::string_view outer,
                                                   std::span<const std::string_view> names, std::span<Json> values,
                                                   const ParseOptions& options) {
  const auto watched = names.first(std::min(values.size(), names.size()));
  if (!options.reject_duplicate_keys) {
    if (const auto found = detail::quick_inner_members(text, outer, watched, values, options.max_depth)) {
      return *found;
    }
  }
  // The full pass starts from nothing (a quick pass that gave up may have
  // written some values).
  for (auto& v : values.first(watched.size())) v = Json(nullptr);
  MemberReader reader(options, outer, watched, values);
  auto done = run_sax(text, options, reader);
  if (!done) return std::unexpected(std::move(done.error()));
  return reader.found;
}

namespace {

std::string dump_by_nlohmann(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string as nlohmann writes it when every byte is ASCII: the quote, the
// backslash and control characters escaped, everything else as it is. False
// (nothing written) for a string with other bytes, which nlohmann checks as
// UTF-8 and may replace.
bool append_ascii_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  out += '"';
  std::size_t plain = 0;  // start of the run not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
  return true;
}

// Compact text exactly as nlohmann's dump() with the replace handler gives
// it; numbers with a fraction and strings beyond ASCII are left to nlohmann
// itself, which knows its own float format and UTF-8 replacement.
void append_compact(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto [end, ec] = value.is_number_unsigned()
                                 ? std::to_chars(digits, digits + sizeof digits, value.get_ref<const Json::number_unsigned_t&>())
                                 : std::to_chars(digits, digits + sizeof digits, value.get_ref<const Json::number_integer_t&>());
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      if (!append_ascii_string(text, out)) out += dump_by_nlohmann(value);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_ascii_string(key, out)) out += dump_by_nlohmann(Json(key));
        out += ':';
        append_compact(item, out);
      }
      out += '}';
      return;
    }
    default: out += dump_by_nlohmann(value);  // floats, binary, discarded
  }
}

} // namespace

namespace {

std::size_t cost_of(const Json& value, bool element) {
  std::size_t cost = detail::kValueCost + (element ? detail::kArrayElementCost : 0);
  switch (value.type()) {
    case Json::value_t::string: return cost + detail::string_cost(value.get_ref<const Json::string_t&>().size());
    case Json::value_t::binary: return cost + value.get_binary().size();
    case Json::value_t::array:
      cost += detail::kArrayCost;
      for (const auto& item : value.get_ref<const Json::array_t&>()) cost += cost_of(item, true);
      return cost;
    case Json::value_t::object:
      cost += detail::kObjectCost;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        cost += detail::kMemberCost + detail::string_cost(key.size()) + cost_of(item, false);
      }
      return cost;
    default: return cost;
  }
}

} // namespace

std::size_t document_cost(const Json& document) { return cost_of(document, false); }

std::string dump(const Json& value) {
  std::string out;
  append_compact(value, out);
  return out;
}

} // namespace orvane_core::json
