#pragma once
// A small blocking HTTP client for tests (libcurl underneath).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_test {

struct HttpResult {
  long status = 0;              // 0 when the request failed
  long head_status = 0;         // the status of the head received, also when the transfer failed after it
  int curl_code = 0;            // libcurl's result code (CURLE_OK is 0)
  std::string error;            // libcurl's message on failure
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, the last head's only
  std::string body;
  long http_version = 0;        // CURL_HTTP_VERSION_1_0 / _1_1 / _2_0 of the reply
  std::string local_ip;         // the client's end of the connection
  long local_port = 0;
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpOptions {
  std::string method = "GET";         // "HEAD" asks for no body
  std::vector<std::string> headers;   // "Name: value"
  std::optional<std::string> body;
  bool chunked_upload = false;        // send the body without a length: chunked on HTTP/1.1, open-ended on HTTP/2
  std::string local_ip;               // bind the client side to this address
  bool http2_prior_knowledge = false;
  long timeout_ms = 30000;
  // Sees each piece of the body as it arrives (after it is added to `body`);
  // returning false aborts the transfer (a write error).
  std::function<bool(std::string_view)> on_data;
};

HttpResult http(const std::string& url, const HttpOptions& options = {});

// A port that was free a moment ago on every address, outside the range
// the kernel hands out to client sockets.
int free_port();

} // namespace orvane_test
