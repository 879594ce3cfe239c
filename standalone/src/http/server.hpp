#pragma once
// The gateway's HTTP server: HTTP/1.1 (Beast) and cleartext HTTP/2 by prior
// knowledge (nghttp2) on one listening port, serving one Router.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "standalone/src/http/router.hpp"

namespace boost::asio {
class io_context;
}

namespace orvane_standalone::http {

struct ServerOptions {
  std::size_t header_limit = 64 * 1024;
  // Before the first byte of a request (also between requests on a kept-alive
  // connection), and an HTTP/2 connection with no open stream.
  std::chrono::milliseconds idle_timeout{60'000};
  // From the first byte of a request head to its end.
  std::chrono::milliseconds head_timeout{30'000};
  // A request body with no byte arriving for this long is answered 408.
  std::chrono::milliseconds body_timeout{30'000};
  // The whole body of a request that no middleware checked credentials for
  // (a sign-in, say: a few hundred bytes) must arrive within this long of
  // its head, else 408: a caller without credentials cannot hold a
  // connection or a share of the body budget by trickling.
  std::chrono::milliseconds unverified_body_timeout{10'000};
  // A write that makes no progress for this long means the client stopped
  // reading; renewed before every write, so a long stream is never cut.
  std::chrono::milliseconds write_timeout{60'000};
  // Open connections at once; 0: from the open-file limit, less a reserve
  // for upstream sockets, the database and logs. At the cap, a connection
  // that holds no request its caller was checked for (idle, part of a head
  // sent, or the body of a request no middleware checked credentials for
  // still arriving) makes room, taken first from the peer address that
  // holds the most connections; one address never takes room from an
  // address that holds fewer than itself.
  std::size_t max_connections = 0;
  // Request body bytes buffered at once over every connection, taken as
  // they arrive.
  std::size_t body_budget = 256u * 1024 * 1024;
  // Of those, what bodies of routes whose middleware checks no credentials
  // (sign-in, say) may hold: together, and from one peer address. Such a
  // body holds only the bytes that have come, never what it declares. 0 for
  // the share of one address: sixteen bodies of the largest size such a
  // route takes (1 MiB for sign-in's 64 KiB), so that filling the whole
  // takes dozens of addresses, each sending real bytes.
  std::size_t unverified_body_budget = 32u * 1024 * 1024;
  std::size_t unverified_body_budget_per_peer = 0;
  // What JSON request bodies may take in memory once parsed, over every
  // connection together (as orvane_core::json::document_cost counts it),
  // beside the bytes above; a body that finds no room within body_timeout
  // is answered 503.
  std::size_t parsed_body_budget = 256u * 1024 * 1024;

  // The defaults, with every time limit above replaced by
  // ORVANE_TEST_TIME_LIMIT_MS when that is set. For tests only: it lets a
  // test see a limit pass without waiting a minute.
  static ServerOptions from_environment();
};

// Raises the soft open-file limit to the hard one; returns the limit in force.
std::size_t raise_open_file_limit();

// Counts of a server's connections, readable from any thread.
struct ConnectionCounts {
  std::atomic<std::uint64_t> accepted{0};  // so far, refused ones included
  std::atomic<std::size_t> open{0};
};

class Server {
 public:
  // Listens on the first context and spreads the connections over all of
  // them, in turn. Each context must be run by exactly one thread (as the
  // Runtime's are): a connection's work is serialised by that alone.
  // `contexts` must not be empty.
  Server(std::vector<boost::asio::io_context*> contexts, std::shared_ptr<const Router> router,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves "host:port" through the system resolver and binds the first
  // resulting address that accepts the bind. Errors: the resolver's error for
  // text that is not a host and a port, "could not resolve to any address"
  // when the name resolves to nothing, else the last bind error.
  std::expected<void, orvane_core::Error> bind(std::string_view address);

  // The bound port (useful after binding port 0).
  std::uint16_t local_port() const;

  // The server's connection counts; they stay readable after the server is
  // gone.
  std::shared_ptr<const ConnectionCounts> connection_counts() const;

  // Starts accepting on the io_context's threads; returns at once.
  void start();

  // Stops accepting, closes idle keep-alive connections, lets requests in
  // progress (streams included) finish, sends HTTP/2 GOAWAY, and blocks until
  // every connection has closed. Call from a thread that does not run the
  // io_context. Idempotent.
  void shutdown_and_wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace orvane_standalone::http
