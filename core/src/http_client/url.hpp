#pragma once
// Checks on addresses of remote feeds (catalogs, price lists) before the
// client is pointed at them. The URL is read by libcurl's own parser, so the
// check sees the scheme and host the request will use.
#include <string_view>

namespace orvane_core::http_client {

// An https URL with a host, or an http URL whose host is a loopback address
// ("localhost", 127.0.0.0/8, [::1]): what tests point feeds at.
bool is_https_or_loopback_http(std::string_view url);

} // namespace orvane_core::http_client
