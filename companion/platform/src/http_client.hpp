#pragma once
// The companion's HTTP calls to processes on this machine (the gateway,
// model servers): one synchronous request at a time with its own time-out.
// Never through a proxy (the console token would reach whatever http_proxy
// names), no cookies, no redirects, http and https only, never verbose.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane_platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{5000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The response whatever its status; the error is a one-line text when no
  // response arrived (refused, timed out, bad URL).
  virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

// True when a send() error says the time limit passed before a response.
bool is_timeout_error(const std::string& error);

// libcurl, one easy handle per request.
std::shared_ptr<HttpClient> loopback_http_client();

// libcurl's process-wide set-up; main calls it before any thread starts
// (the client also makes sure of it on first use).
void init_http_client();

} // namespace orvane_platform
