#pragma once
// One-line texts for transport failures. The error classifier looks for
// "Connection refused", "dns error", "connect error" and "timed out", so each
// text carries the words of its kind; none ever quotes a request header.
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace orvane_core::http_client::detail {

// `os_errno` is CURLINFO_OS_ERRNO; `head_received` tells a failure while
// reading the body from one before the response began; `detail` is libcurl's
// error buffer, quoted only for TLS failures (it names certificates and hosts).
std::string describe_failure(CURLcode code, long os_errno, bool head_received,
                             std::string_view detail = {});

} // namespace orvane_core::http_client::detail
