/*
 * Refuses spaces and control bytes, lets libcurl split the address, then judges the lowercased
 * scheme and host; a failure at any step answers false.
 */
#include "core/src/http_client/url.hpp"

#include <memory>
#include <string>

#include <arpa/inet.h>
#include <curl/curl.h>

namespace orvane_core::http_client {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  // libcurl keeps the brackets around an IPv6 host.
  if (host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

} // namespace

bool is_https_or_loopback_http(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing NUL keeps c_str() below from cutting the text short; the unsigned cast keeps bytes
    // from 0x80 up out of this range.
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return false;
  const std::string s(text);
  if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(part(url.get(), CURLUPART_SCHEME));
  const std::string host = lower(part(url.get(), CURLUPART_HOST));
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(host);
}

} // namespace orvane_core::http_client
