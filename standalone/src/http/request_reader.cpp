/*
 * Collects one request from the parser's callbacks into plain strings and a header list. Head
 * callbacks store the request line and fields and count those that decide where the body ends;
 * body callbacks append to one string, chunked or not. framing_refusal() judges these counts, so
 * its answer is meaningful once the whole head has been parsed.
 */
#include "standalone/src/http/request_reader.hpp"

#include <algorithm>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "core/src/text.hpp"

namespace orvane_standalone::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Enough for a usual request's head, so the list is allocated once.
constexpr std::size_t kFieldsReserved = 16;
// A declared length is room to make for the body only up to this much: the
// rest grows as the bytes come (a length is a claim, not bytes).
constexpr std::size_t kBodyReservedMax = 64 * 1024;

// Decides between 501 and 400 in framing_refusal(); coding names compare without regard to case.
bool known_coding(std::string_view c) {
  static constexpr std::string_view kKnown[] = {"chunked", "gzip", "deflate", "compress", "x-gzip", "x-compress"};
  for (auto k : kKnown) {
    if (beast::iequals(k, c)) return true;
  }
  return false;
}

} // namespace

RequestReader::RequestReader() { headers_.reserve(kFieldsReserved); }

void RequestReader::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  ec = {};
}

void RequestReader::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  ec = {};
  // A chunked body's trailer fields are not part of the request's head.
  if (is_header_done()) return;
  if (name == bhttp::field::host) ++hosts_;
  if (name == bhttp::field::content_length) ++lengths_;
  if (name == bhttp::field::transfer_encoding) {
    ++codings_;
    // Several fields form one list, so "gzip" and "chunked" sent separately are judged as
    // "gzip,chunked".
    if (!transfer_encoding_.empty()) transfer_encoding_ += ',';
    transfer_encoding_.append(value.data(), value.size());
  }
  headers_.add(std::string(name_string.data(), name_string.size()), std::string(value.data(), value.size()));
}

void RequestReader::on_header_impl(error_code& ec) { ec = {}; }

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) {
  ec = {};
  // The minimum is taken in 64 bits, so the cast cannot cut off a huge declared length.
  if (content_length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, kBodyReservedMax)));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  body_.append(body.data(), body.size());
  // The returned count tells the parser how many bytes were consumed; here that is the full piece.
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  ec = {};
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestReader::on_finish_impl(error_code& ec) { ec = {}; }

int RequestReader::framing_refusal() const {
  if (hosts_ > 1) return 400;
  if (codings_ == 0) return 0;
  // The one accepted form: a single field, no Content-Length, and at least HTTP/1.1, since chunked
  // coding does not exist in 1.0.
  if (codings_ == 1 && beast::iequals(orvane_core::text::trim(transfer_encoding_), "chunked") && lengths_ == 0 &&
      version_ >= 11) {
    return 0;
  }
  // What is left is refused either way, and the loop only picks the status: "br" gives 501, while
  // "gzip, chunked" has known codings throughout and gives 400.
  std::string_view rest = transfer_encoding_;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto token = orvane_core::text::trim(rest.substr(0, comma));
    if (!known_coding(token)) return 501;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return 400;
}

} // namespace orvane_standalone::http::detail
