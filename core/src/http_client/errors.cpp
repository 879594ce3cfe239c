/*
 * Turns a libcurl result code, together with the OS errno and whether the response head had
 * arrived, into a TransportError: a kind for callers to branch on and a short text for people.
 * transport_failure() joins the two halves, failure_kind() and describe_failure(). These switch
 * over the codes separately, so a case added to one needs its match in the other to keep kind and
 * text in agreement. TLS codes have no case in either switch; both recognise them through
 * is_tls_failure() in their fallback path.
 */
#include "core/src/http_client/errors.hpp"

#include <cerrno>
#include <system_error>

namespace orvane_core::http_client::detail {
namespace {

constexpr std::string_view kSending = "error sending request: ";
constexpr std::string_view kBody = "error decoding response body: ";

// libcurl's buffer may span lines or be long; descriptions are one short line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would compare below 0x20, so
    // without the cast it would be blanked.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  constexpr std::size_t kMax = 200;
  // The limit counts bytes, not characters: 250 bytes become 200, while 200 or fewer pass whole.
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

// Consulted only for codes that match no case in the two functions below, so giving one of these
// codes its own case there takes it out of the TLS handling.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

} // namespace

TransportErrorKind failure_kind(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorKind::name_resolution;
    case CURLE_COULDNT_CONNECT:
      // This one code covers several causes and only the errno separates them. Any other value, 0
      // included, stays connect_failed.
      if (os_errno == ECONNREFUSED) return TransportErrorKind::connection_refused;
      // The kernel gave up on the handshake: a time-out like libcurl's own.
      if (os_errno == ETIMEDOUT) return TransportErrorKind::timed_out;
      return TransportErrorKind::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::timed_out;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return TransportErrorKind::connection_reset;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportErrorKind::protocol;
    case CURLE_OUT_OF_MEMORY:
      return TransportErrorKind::out_of_resources;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return TransportErrorKind::cancelled;
    default:
      return is_tls_failure(code) ? TransportErrorKind::tls : TransportErrorKind::other;
  }
}

TransportError transport_failure(CURLcode code, long os_errno, bool head_received, std::string_view detail) {
  return TransportError{failure_kind(code, os_errno), describe_failure(code, os_errno, head_received, detail)};
}

std::string describe_failure(CURLcode code, long os_errno, bool head_received, std::string_view detail) {
  // Prefix for codes that can occur before or after the head. Cases that belong to one phase name
  // their prefix themselves and ignore head_received, as CURLE_PARTIAL_FILE does with kBody.
  const std::string_view phase = head_received ? kBody : kSending;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "builder error: invalid URL";
    case CURLE_COULDNT_RESOLVE_HOST:
      return std::string(kSending) + "dns error: failed to resolve host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return std::string(kSending) + "dns error: failed to resolve proxy";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return std::string(kSending) + "Connection refused (connect error)";
      // Zero means there is no errno to quote, so the plain text below is used. ETIMEDOUT is
      // quoted here as a connect error, although failure_kind() reports it as timed_out.
      if (os_errno != 0) {
        return std::string(kSending) + "connect error: " +
               std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
      }
      return std::string(kSending) + "connect error";
    case CURLE_OPERATION_TIMEDOUT:
      return head_received ? std::string(kBody) + "operation timed out" : std::string("operation timed out");
    case CURLE_GOT_NOTHING:
      return std::string(kSending) + "connection closed before message completed";
    case CURLE_SEND_ERROR:
      return std::string(phase) + "connection error: connection reset while sending";
    case CURLE_RECV_ERROR:
      return head_received ? std::string(kBody) + "connection reset"
                           : std::string(kSending) + "connection error: connection reset";
    case CURLE_PARTIAL_FILE:
      return std::string(kBody) + "connection reset before the body was complete";
    case CURLE_WEIRD_SERVER_REPLY:
      return std::string(phase) + "invalid HTTP response";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return std::string(phase) + "http2 error";
    case CURLE_BAD_CONTENT_ENCODING:
      return std::string(kBody) + "bad content encoding";
    case CURLE_OUT_OF_MEMORY:
      return std::string(phase) + "out of memory";
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return "request cancelled";
    default:
      break;
  }
  if (is_tls_failure(code)) {
    // A detail that is empty, or only spaces and control bytes, comes back empty, and libcurl's
    // fixed text for the code is used instead.
    const std::string text = one_line(detail);
    return std::string(kSending) + "tls handshake failed: " + (text.empty() ? curl_easy_strerror(code) : text);
  }
  // libcurl's fixed texts never hold request data.
  return std::string(phase) + curl_easy_strerror(code);
}

} // namespace orvane_core::http_client::detail
