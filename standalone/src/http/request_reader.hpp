#pragma once
// The HTTP/1.1 server's reader of one request: Beast's message syntax, with
// the method, the target and each header field kept as the Request carries
// them (name and value as sent, arrival order), and the body appended to a
// string of its own. No field container in between to copy out of.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::http::detail {

class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader();

  const std::string& method() const { return method_; }
  std::string take_target() { return std::move(target_); }
  unsigned version() const { return version_; }
  Headers take_headers() { return std::move(headers_); }
  std::string take_body() { return std::move(body_); }
  std::size_t body_size() const { return body_.size(); }

  // Refuses a head whose framing could be read two ways: Transfer-Encoding
  // other than exactly "chunked" (501 for a coding it does not know, else
  // 400), with Content-Length beside it, or more than one Host. 0: acceptable.
  int framing_refusal() const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  Headers headers_;
  std::string body_;
  // What the framing check needs of the head.
  std::size_t hosts_ = 0;
  std::size_t lengths_ = 0;
  std::size_t codings_ = 0;
  std::string transfer_encoding_;  // every Transfer-Encoding field, comma-joined
};

} // namespace orvane_standalone::http::detail
