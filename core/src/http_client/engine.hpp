#pragma once
// One client's libcurl multi handle on one Asio execution context. libcurl's
// multi-socket interface is driven by the context's own reactor: libcurl says
// which sockets to watch and when its next timer is due; the engine waits for
// those with Asio and hands readiness back. Every call into libcurl happens
// on the thread that runs the context (each context is run by exactly one),
// so a transfer never leaves the context that started it, and no thread of
// its own is needed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "core/src/http_client/client.hpp"
#include "core/src/http_client/exchange.hpp"
#include "core/src/http_client/idle_reaper.hpp"
#include "core/src/http_client/per_context.hpp"

namespace orvane_core::http_client::detail {

// A validated request, ready for libcurl.
struct PreparedRequest {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value"
  std::string body;
  bool has_content_type = false;
  std::chrono::milliseconds timeout{};
};

// Bytes buffered for a reader before the transfer is paused.
inline constexpr std::size_t kReadAhead = 256 * 1024;

// Idle connections a client keeps beyond its exchanges running (at least
// one, so a client that forbids reuse still has a valid bound).
std::size_t kept_idle(const ClientSettings& settings);

// The most exchanges running at once in the last two to four seconds: the
// connections kept follow it, so they are neither closed while the load
// still needs them nor all kept once it has passed.
class RecentPeak {
 public:
  void note(std::size_t running);
  std::size_t value() const { return now_ > before_ ? now_ : before_; }

 private:
  std::size_t now_ = 0;
  std::size_t before_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
};


class Engine : public Reapable, public std::enable_shared_from_this<Engine> {
 public:
  // `executor` must serialise the engine's work (a context run by one
  // thread). Throws
  // std::runtime_error when libcurl cannot create the multi handle.
  Engine(ClientSettings settings, Placement<Engine> where);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Thread-safe; the work itself runs on the engine's executor.
  void start(std::shared_ptr<Exchange> exchange, PreparedRequest request);
  void unpause(std::shared_ptr<Exchange> exchange);
  void cancel(std::shared_ptr<Exchange> exchange);

  // Aborts every transfer (their awaiters get an error) and frees libcurl's
  // handles, on the engine's executor; later commands are refused.
  // Thread-safe and idempotent.
  void stop();
  // The same, at once, when the context shuts down: nothing runs it any
  // more, and the engine lets go of everything that belongs to it (its
  // sockets and timer), since the engine may outlive it.
  void stop_now();

  // The idle time may have passed for the cached connections: checked on
  // the engine's executor. Thread-safe; called by the idle reaper.
  void idle_due() override;

 private:
  struct Active;
  struct Watch;

  void begin(std::shared_ptr<Exchange> exchange, PreparedRequest request);
  void finish(Active& active, CURLcode result);
  // Ends a transfer early: `why` is kCancelled or kShutDown.
  void abort(Active& active, std::string_view why);
  void release(Exchange* key);
  void collect_done();
  void shut_down();
  CURLM* make_multi();
  // After a transfer ends: with none left and connections cached, the
  // reaper is asked to look again when they have been idle long enough.
  void note_idle();
  // After a transfer starts or ends: the connection cache's bound follows
  // the transfers running (see the definition).
  void update_cache_bound();
  // How long the cached connections may stay idle before they are closed.
  std::chrono::steady_clock::duration idle_limit() const;
  // With no transfer since the idle time, closes every cached connection.
  void check_idle();

  void arm(curl_socket_t s, Watch& w);
  void arm_direction(curl_socket_t s, Watch& w, bool read);
  void on_ready(curl_socket_t s, std::uint64_t generation, bool read, boost::system::error_code ec);
  void forget(curl_socket_t s);

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t s);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static void deliver_head(Active& active);

  const ClientSettings settings_;
  boost::asio::any_io_executor executor_;
  PerContext<Engine>* service_;
  const std::uint64_t client_id_;
  std::atomic<bool> stop_requested_{false};
  // Guards executor_ against stop_now() while the reaper posts to it.
  std::mutex post_mu_;

  // Touched on the executor only.
  CURLM* multi_ = nullptr;
  bool shutting_down_ = false;
  std::optional<boost::asio::steady_timer> timer_;  // gone once shut down
  std::uint64_t timer_generation_ = 0;
  std::uint64_t next_generation_ = 1;
  std::chrono::steady_clock::time_point idle_since_{};
  bool idle_check_pending_ = false;
  std::chrono::steady_clock::time_point idle_check_due_{};
  // The most transfers running at once in the current window and the one
  // before it.
  RecentPeak peak_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  // Easy handles of finished transfers, reset and kept for the next ones.
  static constexpr std::size_t kSpareHandles = 64;
  std::vector<CURL*> spare_easy_;
  // Sockets opened here (and closed through on_close_socket): their watch
  // stays with the reactor while libcurl keeps the connection for reuse.
  std::unordered_set<curl_socket_t> owned_;
  std::unordered_map<Exchange*, std::unique_ptr<Active>> active_;
};

// The engines of every client on one execution context.
using EngineService = PerContext<Engine>;

} // namespace orvane_core::http_client::detail
