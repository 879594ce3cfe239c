#pragma once
// A lean HTTP/1.1 client for plain http:// exchanges with an address literal
// for host, when no proxy applies: the local model servers, and anything
// else reached without a name. Asio's sockets on the context that sends,
// Beast's HTTP/1 syntax read straight into the Response (answer_parser.hpp),
// and kept connections per client and context. Everything else (https,
// host names, proxies) goes through libcurl. Both give the same answers,
// errors and connection behaviour; this one costs a fraction of libcurl's
// multi interface per request, and local backends are where the requests
// per second are.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/src/http_client/client.hpp"
#include "core/src/http_client/engine.hpp"
#include "core/src/http_client/idle_reaper.hpp"
#include "core/src/http_client/per_context.hpp"

namespace orvane_core::http_client::detail {

struct PlainOrigin {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string host;    // for the Host header: the URL's host and port as written
  std::string target;  // the path and query ("/" when the URL has none)
};

// The origin of `url` when this client can serve it: the http scheme (any
// case), an IPv4 or bracketed IPv6 literal, an optional port, no user info
// and no fragment. None otherwise (libcurl then takes the request).
std::optional<PlainOrigin> plain_origin(std::string_view url);

// Whether the environment names a proxy libcurl would use for http URLs
// (http_proxy or all_proxy, unless no_proxy is "*"). Read once.
bool environment_proxies_http();

class PlainConnection;
class PlainExchange;

// One client's kept connections and running exchanges on one execution
// context (run by one thread). Time limits and idle connections are looked
// at when the idle reaper wakes the pool, so nothing keeps the context's
// run() going once the exchanges are over.
class PlainPool : public Reapable, public std::enable_shared_from_this<PlainPool> {
 public:
  PlainPool(ClientSettings settings, Placement<PlainPool> where);
  ~PlainPool() override;

  const ClientSettings& settings() const { return settings_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Whether the calling thread runs the pool's context (its sockets may be
  // used here).
  bool on_own_thread() const;

  // Fails every exchange with "shut down" and closes every connection, on
  // the pool's context. Thread-safe and idempotent.
  void stop();
  // The same at once, when the context shuts down (its sockets go with it).
  void stop_now();
  bool stopped() const;

  void idle_due() override;

  // For the exchanges, on the pool's context.
  using Clock = std::chrono::steady_clock;
  void track(PlainExchange* exchange);
  void untrack(PlainExchange* exchange);  // (any thread: an exchange may end anywhere)
  std::unique_ptr<PlainConnection> take_idle(const std::string& key);
  void release(std::unique_ptr<PlainConnection> connection);
  // Asks the idle reaper to wake the pool by `due` (a time limit or an idle
  // connection's end).
  void wake_by(Clock::time_point due);

 private:
  void look();
  void shut_down();
  Clock::duration idle_limit() const;
  void note_load();

  const ClientSettings settings_;
  boost::asio::any_io_executor executor_;
  boost::asio::io_context* io_;
  PerContext<PlainPool>* service_;  // null once removed from it or gone
  const std::uint64_t client_id_;

  mutable std::mutex mu_;  // everything below
  bool stopped_ = false;
  std::unordered_set<PlainExchange*> active_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<PlainConnection>>> idle_;
  std::size_t idle_count_ = 0;
  Clock::time_point idle_since_{};
  std::optional<Clock::time_point> wake_at_;
  RecentPeak peak_;
};

// Sends a validated request on the pool's context (the caller's).
boost::asio::awaitable<std::expected<Response, TransportError>> send_plain(std::shared_ptr<PlainPool> pool,
                                                                          PlainOrigin origin,
                                                                          PreparedRequest request);

// The pools of every client on one execution context.
using PlainService = PerContext<PlainPool>;

} // namespace orvane_core::http_client::detail
