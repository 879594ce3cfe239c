#pragma once
// Pieces shared by the HTTP/1.1 connection (server.cpp) and the HTTP/2
// session (h2.cpp). Beast and Asio stay inside these two files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "standalone/src/http/router.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::http::detail {

namespace beast = boost::beast;

inline constexpr std::string_view kLogTarget = "orvane_standalone::http";

// After an answer that leaves request bytes unread, keep reading for a
// moment so the client gets to read the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// Statuses whose responses carry no body.
inline bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Fills target, path and query from the request target. An absolute-form
// target ("http://host:port/path?query", as sent to proxies) is served as
// its path and query, "/" when it has no path; its authority is returned,
// since it then stands for the Host field. Other targets are kept as sent.
inline std::optional<std::string> split_target(Request& req, std::string target) {
  std::optional<std::string> authority;
  std::string_view t = target;
  std::size_t scheme = 0;
  if (t.size() >= 7 && beast::iequals(t.substr(0, 7), "http://")) scheme = 7;
  if (t.size() >= 8 && beast::iequals(t.substr(0, 8), "https://")) scheme = 8;
  if (scheme != 0) {
    const auto end = std::min(t.find_first_of("/?#", scheme), t.size());
    if (end > scheme) {
      authority.emplace(t.substr(scheme, end - scheme));
      const std::string_view rest = t.substr(end);
      target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
    }
  }
  req.target = std::move(target);
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
  } else {
    req.path = req.target;
  }
  return authority;
}

// The bytes of request bodies buffered at once, over every connection. A
// body takes its share as its bytes arrive (never what it merely declares)
// and gives it all back when its request ends; a caller whose credentials
// were checked may take one read or one flow-control window ahead of them.
// Bodies of requests that no middleware has checked credentials for hold
// only what has come, and draw on a small part of the whole, in total and
// per peer address: callers without a key or session cannot crowd out the
// ones with them.
class BodyBudget {
 public:
  struct Limits {
    std::size_t total;
    std::size_t unverified;           // of `total`, for unverified callers together
    std::size_t unverified_per_peer;  // of that, for one peer address
  };
  explicit BodyBudget(Limits limits) : limits_(limits) {}

  // One request's share; grows while its body arrives, given back whole when
  // it is destroyed. Touched by the request's own thread only.
  class Hold {
   public:
    Hold(BodyBudget& budget, bool verified, std::string peer)
        : budget_(budget), verified_(verified), peer_(std::move(peer)) {}
    ~Hold() {
      if (held_) budget_.give(verified_, peer_, held_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    std::size_t held() const { return held_; }
    bool verified() const { return verified_; }
    // Raises the share to `n` bytes (no-op when it is that large already);
    // false when there is no room now.
    bool grow_to(std::size_t n) {
      if (n <= held_) return true;
      if (!budget_.take(verified_, peer_, n - held_)) return false;
      held_ = n;
      return true;
    }

   private:
    BodyBudget& budget_;
    const bool verified_;
    const std::string peer_;
    std::size_t held_ = 0;
  };

 private:
  bool take_total(std::size_t n) {
    auto used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limits_.total || used > limits_.total - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }

  bool take(bool verified, const std::string& peer, std::size_t n) {
    if (verified) return take_total(n);
    std::lock_guard lock(mu_);
    auto& mine = per_peer_[peer];
    const bool room = n <= limits_.unverified - std::min(unverified_used_, limits_.unverified) &&
                      n <= limits_.unverified_per_peer - std::min(mine, limits_.unverified_per_peer) && take_total(n);
    if (!room) {
      if (mine == 0) per_peer_.erase(peer);
      return false;
    }
    mine += n;
    unverified_used_ += n;
    return true;
  }

  void give(bool verified, const std::string& peer, std::size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (verified) return;
    std::lock_guard lock(mu_);
    unverified_used_ -= n;
    if (auto it = per_peer_.find(peer); it != per_peer_.end() && (it->second -= n) == 0) per_peer_.erase(it);
  }

  const Limits limits_;
  std::atomic<std::size_t> used_{0};
  std::mutex mu_;  // the unverified callers' accounts
  std::size_t unverified_used_ = 0;
  std::unordered_map<std::string, std::size_t> per_peer_;
};

// What the server's connections share; read-only while serving (the budget
// is thread-safe).
struct Shared {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::shared_ptr<BodyBudget> budget;
  ParseRoom parse_room{std::make_shared<orvane_core::json::ParseBudget>(options.parsed_body_budget),
                       options.body_timeout};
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
  // Unproven: requests are in progress, but only ones that no middleware
  // checked credentials for and whose bodies are still arriving. Like a
  // connection in the middle of a head, it may be closed to make room.
  // Cleared by set_idle().
  virtual void set_unproven(bool unproven) = 0;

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
