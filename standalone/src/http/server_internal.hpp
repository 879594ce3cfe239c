#pragma once
// Pieces shared by the HTTP/1.1 connection (server.cpp) and the HTTP/2
// session (h2.cpp). Beast and Asio stay inside these two files.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "orvane/standalone/http/router.hpp"
#include "orvane/standalone/http/server.hpp"
#include "orvane/standalone/http/types.hpp"

namespace orvane_standalone::http::detail {

namespace beast = boost::beast;

inline constexpr std::string_view kLogTarget = "orvane_standalone::http";

// A write that makes no progress for this long means the client stopped
// reading; renewed before every write, so a long stream is never cut.
inline constexpr std::chrono::seconds kWriteStallTimeout{60};

// What the server's connections share; read-only while serving.
struct Shared {
  std::shared_ptr<const Router> router;
  ServerOptions options;
};

// A connection's view of a graceful shutdown. Touched on the connection's
// strand only.
struct ShutdownSignal {
  bool requested = false;
  // Set by the protocol currently served; runs once when shutdown is requested.
  std::function<void()> handler;
};

// The result of one pull from a BodyStream: the data of every Data item that
// was ready, and the terminal item if one was reached.
struct Pulled {
  std::string data;
  std::optional<StreamItem::Kind> terminal;
  std::string error;
};

// Awaits the stream's next item, then coalesces what try_next() already
// holds. Emitting `cancel` abandons the wait (the client went away); an
// exception from the producer counts as an Error item.
asio::awaitable<Pulled> pull(BodyStream& stream, asio::cancellation_signal& cancel);

// Only what try_next() holds already, without waiting (possibly nothing).
Pulled take_ready(BodyStream& stream);

// The text of the Date header for now.
std::string http_date();

// Runs middleware in order; a thrown exception becomes a 500. Returns the
// refusal, if any.
asio::awaitable<std::optional<Response>> run_middleware(const Router::Match& match, Request& req,
                                                        bool& failed);

// Calls the handler; a thrown exception becomes a 500 with an empty body and
// sets `failed`.
asio::awaitable<Response> run_handler(const Router::Match& match, Request& req, bool& failed);

// Headers never forwarded from a Response: the server frames the body itself.
bool is_framing_header(std::string_view name);

// Serves one HTTP/2 connection whose first bytes (the client preface at
// least) are already in `buffer`. Returns when the connection is finished and
// every request of it has ended.
asio::awaitable<void> serve_h2(const Shared& shared, beast::tcp_stream& stream,
                               beast::flat_buffer& buffer, std::optional<Peer> peer,
                               ShutdownSignal& shutdown);

} // namespace orvane_standalone::http::detail
