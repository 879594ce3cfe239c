#pragma once
// Requests to remote feeds and archive hosts on libcurl. Every request
// speaks http or https only, for redirects too (so no address can make it
// read a local file), follows redirects under the shared guard (never from
// https to http, never from a public address to a local or private one) and
// judges the final response.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace orvane_catalog::remote {

// The body of a GET that ends in 200 with a non-empty body; none for any
// other status (a 304 among them), a transport error or the time-out.
// `if_modified_since` goes out as the "If-Modified-Since" header.
std::optional<std::string> fetch_document(const std::string& url, const std::optional<std::string>& if_modified_since,
                                          std::chrono::milliseconds timeout);

// Downloads `url` into `path` (replaced). Stops when no byte has arrived for
// `idle_timeout`. Errors: libcurl's text for a transport failure (the
// guard's reason for a refused redirect), or
// "HTTP <status> from <url>" for a status outside 200 to 299; no file is left
// behind on failure.
std::expected<void, std::string> download_to_file(const std::string& url, const std::string& path,
                                                  std::chrono::seconds idle_timeout);

// "Tue, 15 Dec 2026 20:57:18 GMT": an HTTP date in English whatever the locale.
std::string http_date(std::chrono::system_clock::time_point time);

// The host of a URL, or the empty text.
std::string url_host(const std::string& url);

} // namespace orvane_catalog::remote
