/*
 * Turns the raw text of a query string into typed values. The text is cut into pairs and decoded
 * to UTF-8; a QueryReader keeps these pairs and looks keys up in them while a record is built. A
 * lookup that fails gives an empty result and notes the problem, so reading goes on and the caller
 * has to ask error() afterwards. Query values and path parameters share one integer parser.
 */
#include "standalone/src/http/query.hpp"

#include <limits>

#include "core/src/text.hpp"

namespace orvane_standalone::http {

namespace {

// Length of the UTF-8 sequence a lead byte announces; 0 for a byte that
// cannot lead one.
std::size_t sequence_length(unsigned char c) {
  // Bytes outside these ranges never start a well-formed sequence: 0x80 to 0xBF continue one, 0xC0
  // and 0xC1 would be overlong, and 0xF5 upward would pass U+10FFFF.
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Well-formed sequences are kept, every other byte becomes U+FFFD.
std::string lossy_utf8(const std::string& in) {
  if (orvane_core::text::is_valid_utf8(in)) return in;
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(in[i]));
    // The length test guards against a sequence cut off by the end of the text. A failure gives up
    // one byte, so a trailing E2 82 yields two U+FFFD, and a valid character right after a bad
    // byte is still found.
    if (n != 0 && i + n <= in.size() && orvane_core::text::is_valid_utf8(std::string_view(in).substr(i, n))) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape stays as it is.
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && orvane_core::text::hex_value(in[i + 1]) >= 0 &&
               orvane_core::text::hex_value(in[i + 2]) >= 0) {
      bytes += static_cast<char>(orvane_core::text::hex_value(in[i + 1]) * 16 + orvane_core::text::hex_value(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is checked once the escapes are bytes, since a character may span several: "%C3%A9"
  // becomes one two-byte character.
  return lossy_utf8(bytes);
}

} // namespace

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Cutting comes before decoding, so an escaped "%26" or "%3D" lands inside a key or value and
    // does not split it.
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  // Accumulate towards the sign so the smallest value is reachable.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // Tested before multiplying, as signed overflow is undefined. After -922337203685477580,
      // digit 8 gives a bound equal to it and reaches the minimum; digit 9 gives
      // -922337203685477579 and is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = value * 10 + d;
    }
  }
  return value;
}

QueryReader::QueryReader(std::string_view query) : pairs_(parse_query_pairs(query)) {}

const std::string* QueryReader::single(std::string_view key, std::size_t* position) {
  const std::string* found = nullptr;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].first != key) continue;
    // A repeated key reads as absent; the problem, placed at the second occurrence, is what tells
    // the two apart.
    if (found) {
      problem(i, "duplicate field `" + std::string(key) + "`");
      return nullptr;
    }
    found = &pairs_[i].second;
    *position = i;
  }
  return found;
}

void QueryReader::problem(std::size_t position, std::string text) {
  // The lowest position wins whatever order the record reads its keys in: for "offset=x&limit=y",
  // reading limit first notes position 1, then offset replaces it with position 0.
  if (!error_ || position < error_->first) error_.emplace(position, std::move(text));
}

std::optional<std::string> QueryReader::optional_string(std::string_view key) {
  std::size_t at = 0;
  const std::string* v = single(key, &at);
  if (!v) return std::nullopt;
  return *v;
}

std::string QueryReader::string_or(std::string_view key, std::string fallback) {
  auto v = optional_string(key);
  return v ? std::move(*v) : std::move(fallback);
}

std::optional<std::int64_t> QueryReader::optional_integer(std::string_view key) {
  std::size_t at = 0;
  const std::string* v = single(key, &at);
  if (!v) return std::nullopt;
  // A key present without a value, as in "limit=", is a problem here and not an absent key.
  auto n = parse_i64(*v);
  if (!n) {
    problem(at, std::string(key) + ": " + n.error());
    return std::nullopt;
  }
  return *n;
}

std::optional<std::string> QueryReader::error() const {
  if (!error_) return std::nullopt;
  return error_->second;
}

Response bad_query(std::string_view detail) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

std::expected<std::int64_t, Response> integer_param(const Request& request, std::string_view name) {
  auto it = request.params.find(std::string(name));
  if (it != request.params.end()) {
    if (auto n = parse_i64(it->second)) return *n;
  }
  return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + std::string(name) + "` to a `i64`"));
}

} // namespace orvane_standalone::http
