#pragma once
// Pieces shared by the HTTP/1.1 connection (server.cpp) and the HTTP/2
// session (h2.cpp). Beast and Asio stay inside these two files.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

// After an answer that leaves request bytes unread, keep reading for a
// moment so the client gets to read the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// Statuses whose responses carry no body.
inline bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Fills path and query from the raw target.
inline void split_target(Request& req, std::string target) {
  req.target = std::move(target);
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
  } else {
    req.path = req.target;
  }
}

// The bytes of request bodies buffered at once, over every connection.
// A body takes its share before it is read and gives it back when its
// request ends.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  bool try_take(std::size_t n) {
    auto used = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ || used > total_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

// What the server's connections share; read-only while serving (the budget
// is thread-safe).
struct Shared {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::shared_ptr<BodyBudget> budget;
};

// A connection's view of a graceful shutdown. Touched on the connection's
// own thread only.
struct ShutdownSignal {
  bool requested = false;
  // Set by the protocol currently served; runs once when shutdown is requested.
  std::function<void()> handler;
};

// What a protocol asks of the connection under it: one deadline, watched by
// the connection's watchdog, and whether a request is in progress.
class ConnectionControl {
 public:
  // When the deadline passes, `action` runs (once) if given; otherwise the
  // socket is closed, which ends whatever waits on it.
  virtual void expire_after(std::chrono::steady_clock::duration d, std::function<void()> action = nullptr) = 0;
  virtual void expire_never() = 0;
  // Idle: no request in progress; the connection may be closed to make room.
  virtual void set_idle(bool idle) = 0;

 protected:
  ~ConnectionControl() = default;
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
                               beast::flat_buffer& buffer, std::optional<Peer> peer, std::uint16_t local_port,
                               ShutdownSignal& shutdown, ConnectionControl& control);

} // namespace orvane_standalone::http::detail
