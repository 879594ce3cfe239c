#pragma once
// The upstream HTTP client: libcurl's multi-socket interface driven by the
// Asio reactor of the context that sends each request, so a transfer runs on
// the same threads as the coroutine awaiting it; plain http:// exchanges with
// an address for host (local model servers) go through a lean HTTP/1.1 client
// of our own on the same reactor instead, when no proxy applies. Used for
// backends, remote catalogs and price feeds.
//
// - Only http and https; no redirects are followed; never verbose (verbose
//   output would print provider keys).
// - TLS with the system's certificates; proxies from the environment.
// - The response head is returned first; the body is pulled chunk by chunk,
//   and the transfer is paused while the reader is behind (back-pressure).
// - A transport failure carries its kind, taken from libcurl's result code
//   (callers decide on the kind, never on the wording), and one line of text
//   for logs and replies.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvane_core::http_client {

struct ClientSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds tcp_keepalive = std::chrono::seconds(30);
  // Whole exchange: connect, send, head and body to its end.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(600);
  // Idle connections an engine keeps once the load that opened more is over;
  // 0 keeps none (a new connection per request).
  std::size_t max_idle_per_host = 4;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Once a burst is over, the connections it opened beyond those kept are
  // closed after this idle time (at most idle_timeout).
  std::chrono::milliseconds burst_idle_timeout = std::chrono::seconds(5);
  // Plain http:// exchanges with an address for host use the built-in
  // HTTP/1.1 client; false sends every exchange through libcurl.
  bool builtin_plain_http = true;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// What ended an exchange that failed before or while its answer arrived.
enum class TransportErrorKind {
  invalid_request,     // the request could not be built (URL, method, header)
  name_resolution,     // the host or proxy name did not resolve
  connection_refused,  // nothing accepted the connection
  connect_failed,      // any other failure to connect (e.g. an unreachable network)
  timed_out,           // the connect or total time limit ran out
  tls,                 // the TLS handshake or the certificate check failed
  connection_reset,    // the peer closed or reset the connection mid-exchange
  protocol,            // the answer was not valid HTTP, HTTP/2 or content coding
  body_too_large,      // read_all's limit was passed
  cancelled,           // the caller dropped the exchange
  shut_down,           // the client was shut down
  out_of_resources,    // memory, or a socket the reactor cannot watch
  other,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::other;
  std::string description;  // one line
};

// The body of a response, read in order. Dropping it before the end aborts
// the transfer and frees its connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next chunk; none at the end of the body; an error when the transfer
  // fails midway (e.g. the connection was reset or the total time ran out).
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next() = 0;
  // The same, but only if it is here already: none when next() would wait.
  virtual std::optional<std::expected<std::optional<std::string>, TransportError>> try_next() {
    return std::nullopt;
  }
  // Reads everything that is left (up to `limit` bytes; beyond it an error).
  boost::asio::awaitable<std::expected<std::string, TransportError>> read_all(
      std::size_t limit = 64 * 1024 * 1024);
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, arrival order
  std::shared_ptr<BodyReader> body;
  std::optional<std::string> header(std::string_view lower_name) const;
};

class Client {
 public:
  static std::shared_ptr<Client> create(ClientSettings settings = {});
  virtual ~Client() = default;
  // Completes when the response head has arrived, or with the failure.
  virtual boost::asio::awaitable<std::expected<Response, TransportError>> send(Request request) = 0;
};

// Once, before any thread starts (libcurl's global initialisation).
void global_init();

} // namespace orvane_core::http_client
