#pragma once
// The gateway's HTTP server: HTTP/1.1 (Beast) and cleartext HTTP/2 by prior
// knowledge (nghttp2) on one listening port, serving one Router.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/core/error.hpp"
#include "orvane/standalone/http/router.hpp"

namespace boost::asio {
class io_context;
}

namespace orvane_standalone::http {

struct ServerOptions {
  std::size_t body_limit = kBodyLimit;
  std::size_t header_limit = 64 * 1024;
};

class Server {
 public:
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options = {});
  // Listens on the first context and spreads the connections over all of
  // them, in turn. Each context must be run by exactly one thread (a
  // connection then runs without a strand); `contexts` must not be empty.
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
