#pragma once
// A small blocking HTTP client for tests (libcurl underneath).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane_test {

struct HttpResult {
  long status = 0;              // 0 when the request failed
  std::string error;            // libcurl's message on failure
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpOptions {
  std::string method = "GET";
  std::vector<std::string> headers;   // "Name: value"
  std::optional<std::string> body;
  std::string local_ip;               // bind the client side to this address
  bool http2_prior_knowledge = false;
  long timeout_ms = 30000;
};

HttpResult http(const std::string& url, const HttpOptions& options = {});

// A port that was free a moment ago on 127.0.0.1.
int free_port();

} // namespace orvane_test
