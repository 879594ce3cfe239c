#pragma once
// Transport failures from libcurl's result codes: the kind callers decide on,
// and a one-line text that never quotes a request header.
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/src/http_client/client.hpp"

namespace orvane_core::http_client::detail {

// The kind of a failed transfer; `os_errno` is CURLINFO_OS_ERRNO (it tells a
// refused connection from other connect failures).
TransportErrorKind failure_kind(CURLcode code, long os_errno);

// `head_received` tells a failure while reading the body from one before the
// response began; `detail` is libcurl's error buffer, quoted only for TLS
// failures (it names certificates and hosts).
std::string describe_failure(CURLcode code, long os_errno, bool head_received,
                             std::string_view detail = {});

// Both of the above.
TransportError transport_failure(CURLcode code, long os_errno, bool head_received,
                                 std::string_view detail = {});

} // namespace orvane_core::http_client::detail
