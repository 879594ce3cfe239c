#pragma once
// The audit pipeline: one AuditEvent per proxied request goes into a bounded
// queue without the request ever waiting; one writer task takes every event
// that is ready (up to a bound) and stores them, in queue order, through an
// AuditStore; a maintenance task calls the store's upkeep on an interval.
// Counters make every loss visible.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/src/error.hpp"
#include "core/src/json.hpp"

namespace orvane_core::audit {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct AuditEvent {
  Timestamp ts{};
  std::string model_id;
  std::string server_id;
  std::optional<std::string> api_key_id;
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::int32_t total_tokens = 0;
  std::optional<std::string> prompt_raw;
  std::optional<std::string> response_raw;
  std::int32_t latency_ms = 0;
  std::optional<std::int32_t> ttft_ms;
  std::optional<std::string> client_ip;
  std::int16_t status_code = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> error_type;
  bool aggregated = false;
  bool aggregated_fallback = false;
  std::optional<std::string> aggregated_source;
  std::optional<std::int16_t> aggregated_main_status;
  std::optional<std::string> served_model;
  // The rewritten request, held only while prompts are stored; turned into
  // prompt_raw by the writer, off the request path.
  std::shared_ptr<const json::Json> request_body;

  void materialize();
};

enum class InsertOutcome { Stored = 0, Buffered = 1, Lost = 2 };

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual boost::asio::awaitable<InsertOutcome> insert(const AuditEvent& event) = 0;
  // Stores events in the order given; one outcome per event, in that order.
  // By default one insert per event.
  virtual boost::asio::awaitable<std::vector<InsertOutcome>> insert_batch(std::span<const AuditEvent> events);
  virtual boost::asio::awaitable<std::expected<void, Error>> maintain() = 0;
};

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline Counter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

struct AuditWriterCounters {
  Counter buffered;
  Counter lost;
};

// How a growing failure counter is logged: the first at ERROR, then at WARN
// when n is a power of two or a multiple of 1000, else not at all.
enum class Repetition { Error, Warn, Quiet };
Repetition repetition(std::uint64_t n);

class Queue;

// A sending end. Copies share one sender registration; when the last copy is
// gone the queue closes for the receiver once it has drained.
class AuditSender {
 public:
  enum class SendError { Full, Closed };
  std::expected<void, SendError> try_send(AuditEvent&& event) const;
  static const char* describe(SendError e);  // "no available capacity" / "channel closed"
  explicit operator bool() const { return static_cast<bool>(token_); }
  void reset() { token_.reset(); }

 private:
  friend std::pair<AuditSender, class AuditReceiver> channel(std::size_t, boost::asio::any_io_executor);
  struct Token;
  std::shared_ptr<Token> token_;
};

class AuditReceiver {
 public:
  AuditReceiver(AuditReceiver&&) noexcept = default;
  AuditReceiver& operator=(AuditReceiver&&) noexcept = default;
  ~AuditReceiver();
  // The next event; none once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<AuditEvent>> receive();
  // Waits for at least one event, then moves every ready event, up to `max`,
  // into `out` in queue order. False once every sender is gone and the
  // queue is empty.
  boost::asio::awaitable<bool> receive_batch(std::vector<AuditEvent>& out, std::size_t max);
  // Moves the ready events, up to `max`, into `out` without waiting.
  void take_ready(std::vector<AuditEvent>& out, std::size_t max);
  std::size_t queued() const;

 private:
  friend std::pair<AuditSender, AuditReceiver> channel(std::size_t, boost::asio::any_io_executor);
  explicit AuditReceiver(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  std::shared_ptr<Queue> queue_;
};

std::pair<AuditSender, AuditReceiver> channel(std::size_t capacity, boost::asio::any_io_executor executor);

// The most events the writer stores in one go.
inline constexpr std::size_t kMaxBatch = 512;
// How long the writer lets a batch that is not full gather more events
// before storing it: a commit costs far more than an event, so under a
// steady stream a few milliseconds turn many small transactions into one.
inline constexpr std::chrono::milliseconds kBatchLinger{5};

// Starts the writer task and the maintenance task on `executor`; keeps no handle.
void spawn_writer(boost::asio::any_io_executor executor, std::shared_ptr<AuditStore> store,
                  AuditReceiver receiver, std::uint64_t flush_interval_secs,
                  AuditWriterCounters counters);

} // namespace orvane_core::audit
