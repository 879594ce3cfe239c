#include "core/src/http_client/answer_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "core/src/text.hpp"

namespace orvane_core::http_client::detail {

namespace http = boost::beast::http;

namespace {
// Enough for a usual answer's head (a model server sends five or six
// fields), so the list is allocated once.
constexpr std::size_t kFieldsReserved = 12;
} // namespace

AnswerParser::AnswerParser() { fields_.reserve(kFieldsReserved); }

void AnswerParser::on_response_impl(int code, string_view, int, error_code& ec) {
  status_ = code;
  ec = {};
}

void AnswerParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  ec = {};
  // A chunked body's trailer fields come after the head was handed on.
  if (is_header_done()) return;
  fields_.emplace_back(orvane_core::text::ascii_lower(std::string_view(name.data(), name.size())),
                       std::string(value.data(), value.size()));
}

void AnswerParser::on_header_impl(error_code& ec) { ec = {}; }

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

std::size_t AnswerParser::on_body_impl(string_view body, error_code& ec) { return take_body(body, ec); }

void AnswerParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take_body(body, ec);
}

void AnswerParser::on_finish_impl(error_code& ec) { ec = {}; }

std::size_t AnswerParser::take_body(string_view body, error_code& ec) {
  const std::size_t n = std::min(body.size(), room_);
  if (n > 0) {
    out_->append(body.data(), n);
    room_ -= n;
  }
  if (n < body.size()) {
    ec = http::error::need_buffer;
  } else {
    ec = {};
  }
  return n;
}

} // namespace orvane_core::http_client::detail
