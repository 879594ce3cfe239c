#pragma once
// The thread that owns a client's libcurl multi handle. Other threads talk to
// it only through a command queue (start, unpause, cancel) and a wake-up of
// curl_multi_poll; every easy handle is created, driven and freed here.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "http_client/client.hpp"
#include "http_client/exchange.hpp"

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

class Engine {
 public:
  // Throws std::runtime_error when libcurl cannot create the multi handle.
  explicit Engine(ClientSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ClientSettings& settings() const { return settings_; }

  void start(std::shared_ptr<Exchange> exchange, PreparedRequest request);
  void unpause(std::shared_ptr<Exchange> exchange);
  void cancel(std::shared_ptr<Exchange> exchange);

  // Aborts every transfer (their awaiters get an error) and joins the
  // thread; later commands are refused. Idempotent.
  void stop();

 private:
  struct Active;
  struct Command {
    enum class Kind { Start, Unpause, Cancel } kind;
    std::shared_ptr<Exchange> exchange;
    std::optional<PreparedRequest> request;
  };

  bool enqueue(Command command);
  void run();
  void execute(Command& command);
  void begin(std::shared_ptr<Exchange> exchange, PreparedRequest request);
  void finish(Active& active, CURLcode result);
  // Ends a transfer early: `why` is kCancelled or kShutDown.
  void abort(Active& active, std::string_view why);
  void release(Exchange* key);
  void collect_done();

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static void deliver_head(Active& active);

  const ClientSettings settings_;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::vector<Command> queue_;
  bool stop_requested_ = false;
  bool closed_ = false;  // the thread no longer takes commands

  std::mutex join_mu_;
  std::thread thread_;

  // Owned by the libcurl thread.
  std::unordered_map<Exchange*, std::unique_ptr<Active>> active_;
};

} // namespace orvane_core::http_client::detail
