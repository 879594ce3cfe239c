/*
 * Sends HTTP requests through libcurl, with a new transfer for each send(). The request's fields
 * become curl options, the transfer runs to its end on the calling thread, and collect() gathers
 * the body. The result is a response or an error text, which is_timeout_error() can compare with
 * curl's own.
 */
#include "companion/platform/src/http_client.hpp"

#include "core/src/http_client/easy.hpp"

#include <curl/curl.h>

#include <mutex>

namespace orvane_platform {

namespace {

// curl may call this several times per response; returning less than size * count would make it
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() { init_http_client(); }

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    orvane_core::http_client::EasyOptions options;
    options.url = request.url;
    options.no_proxy = true;
    options.timeout = request.timeout;
    orvane_core::http_client::EasyTransfer transfer(options);
    if (!transfer) return std::unexpected("cannot create a request");
    CURL* curl = transfer.handle();
    HttpResponse response;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // A body goes out at once, without waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Changing only the method word would leave curl waiting for a body that a HEAD response never
    // has.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
      // curl keeps this pointer without copying, so the body must live until perform() returns;
      // the explicit size lets it contain null bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);

    const CURLcode code = transfer.perform();
    if (code == CURLE_OK) response.status = transfer.status();
    curl_slist_free_all(headers);
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    return response;
  }
};

} // namespace

// Works only while send() returns curl's text unchanged.
bool is_timeout_error(const std::string& error) { return error == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT); }

void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<HttpClient> loopback_http_client() { return std::make_shared<CurlClient>(); }

} // namespace orvane_platform
