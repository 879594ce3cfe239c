#pragma once
// The built-in HTTP/1.1 client's reader of one answer: Beast's message
// syntax, with the status and each header field kept in the form the
// Response carries (name lower-cased, value as sent, arrival order) and the
// body appended straight to the chunk the caller is building. No field
// container of its own and no body buffer to copy through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

namespace orvane_core::http_client::detail {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  AnswerParser();

  // The status code, once the status line is in.
  int status() const { return status_; }
  // The head's fields (a chunked body's trailer is not kept); taken once
  // the head is complete.
  HeaderFields take_fields() { return std::move(fields_); }
  const HeaderFields& fields() const { return fields_; }

  // Where the body bytes of the next put() go: appended to `out`, at most
  // `room` of them. Once the room is used up, put() stops with
  // `error::need_buffer` and the rest stays in the caller's buffer. With no
  // room (the default), a body byte stops put() the same way.
  void body_into(std::string* out, std::size_t room) {
    out_ = out;
    room_ = out ? room : 0;
  }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t take_body(string_view body, error_code& ec);

  int status_ = 0;
  HeaderFields fields_;
  std::string* out_ = nullptr;
  std::size_t room_ = 0;
};

} // namespace orvane_core::http_client::detail
