// The event-stream relay: upstream bytes, cut into chunks where the input
// says, relayed chunk by chunk while the relay reads usage and timings for
// the audit event; also through the channel-marker filter of "mlx"
// backends, and the pass-through relay that reads the body at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/src/log.hpp"
#include "standalone/src/routes/v1/relay.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace asio = boost::asio;
namespace hc = orvane_core::http_client;
namespace chat = orvane_standalone::routes::v1::chat;
namespace s = orvane_standalone;

namespace {

// Plays the upstream: hands out the prepared chunks in order, then either a normal end or a
// connection reset, as the flag says. Once the queue is empty, further calls repeat that same
// ending.
class Chunks final : public hc::BodyReader {
 public:
  Chunks(std::deque<std::string> chunks, bool fail) : chunks_(std::move(chunks)), fail_(fail) {}
  asio::awaitable<std::expected<std::optional<std::string>, hc::TransportError>> next() override {
    co_return take();
  }
  // Answers at once only while an odd number of chunks is left, so a reader that polls here meets
  // both outcomes. With three chunks the first call yields one; the second, with two left, returns
  // nullopt and the reader has to turn to next(). An empty queue counts as even, so the end and
  // the failure arrive only through next().
  std::optional<std::expected<std::optional<std::string>, hc::TransportError>> try_next() override {
    if (chunks_.size() % 2) return take();
    return std::nullopt;
  }

 private:
  std::expected<std::optional<std::string>, hc::TransportError> take() {
    if (chunks_.empty()) {
      if (fail_) return std::unexpected(hc::TransportError{hc::TransportErrorKind::connection_reset, "connection reset"});
      return std::optional<std::string>();
    }
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return std::optional<std::string>(std::move(c));
  }
  std::deque<std::string> chunks_;
  bool fail_;
};

// Set up once and shared by the inputs of one process: the silenced log, the I/O context and an
// in-memory database.
struct Fixture {
  Fixture() {
    orvane_core::log::set_sink([](std::string_view) {});
    auto opts = s::sqlite::ConnectOptions::parse(":memory:");
    pool.emplace(std::move(*s::sqlite::Pool::connect(*opts)));
  }
  asio::io_context io;
  std::optional<s::sqlite::Pool> pool;
};

// The stream is taken by value so it stays alive while the coroutine is suspended. `out` is only a
// reference, so the caller must run the context until this finishes before its string goes away.
asio::awaitable<void> drain(std::shared_ptr<s::http::BodyStream> stream, std::size_t stop_after, std::string& out) {
  for (std::size_t i = 0; i < stop_after; ++i) {
    auto item = co_await stream->next();
    if (item.kind != s::http::StreamItem::Kind::Data) break;
    out += item.data;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static Fixture* fx = new Fixture();
  const std::uint8_t mode = data[0], cut = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view body = rest;
  std::deque<std::string> chunks;
  // From 1 to 97 bytes: a cut of 0 gives 1, 96 gives 97 and 97 gives 1 again. It must not be 0, or
  // the loop below would never shorten `rest`.
  const std::size_t piece = 1 + cut % 97;
  while (!rest.empty()) {
    const auto take = std::min(piece, rest.size());
    chunks.emplace_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  std::shared_ptr<hc::BodyReader> inner = std::make_shared<Chunks>(std::move(chunks), mode & 1);
  if (mode & 2) inner = chat::mlx_channel_filter(std::move(inner));

  // A new channel for every input, so the count checked at the end covers this run alone.
  auto [tx, rx] = orvane_core::audit::channel(4, fx->io.get_executor());
  s::state::AppState state{.pool = *fx->pool,
                           .audit_tx = std::move(tx),
                           .audit_dropped = orvane_core::audit::new_counter(),
                           .audit_buffered = orvane_core::audit::new_counter(),
                           .audit_lost = orvane_core::audit::new_counter(),
                           .rescue_token_hash = nullptr,
                           .adapters = s::health::new_adapter_list(),
                           .health = s::health::new_health_map(),
                           .provider_configs = s::health::new_provider_config_map(),
                           .settings = s::settings::new_map(),
                           .master_key = nullptr,
                           .bind = "127.0.0.1:0",
                           .auth_cache = nullptr,
                           .ip_failures = nullptr,
                           .store_prompts = false};
  orvane_core::audit::AuditEvent event;
  event.model_id = "m";
  event.status_code = 200;
  std::shared_ptr<s::http::BodyStream> stream =
      (mode & 4) ? chat::make_passthrough_stream(std::move(inner), state, std::move(event), chat::Clock::now(),
                                                 mode & 8)
                 : chat::make_auditing_stream(std::move(inner), state, std::move(event), chat::Clock::now());
  // Sometimes the client goes away early.
  const std::size_t stop_after = (mode & 16) ? 1 + mode % 5 : SIZE_MAX;
  std::string relayed;
  asio::co_spawn(fx->io, drain(stream, stop_after, relayed), asio::detached);
  // The previous input's run left the context stopped for lack of work; without a restart, run()
  // would return at once and relay nothing.
  fx->io.restart();
  fx->io.run();
  // Drops the last reference held here, as a client's departure would; the second run then
  // executes whatever handlers that left queued, before the checks look at the result.
  stream.reset();
  fx->io.restart();
  fx->io.run();
  // The relays pass the body on unchanged (what arrived before a failure or
  // before the client left); the channel filter leaves no whole marker.
  if (!(mode & 2)) {
    // A prefix is all that can be asked after a reset or an early stop; the next check demands the
    // whole body when neither happened.
    if (!body.starts_with(relayed)) std::abort();
    if (!(mode & 1) && stop_after == SIZE_MAX && relayed != body) std::abort();
  } else {
    for (std::string_view marker : {"<|channel|>", "<channel|>", "<|channel>", "<channel>"}) {
      if (relayed.find(marker) != std::string::npos) std::abort();
    }
  }
  // One audit event per relayed request.
  if (rx.queued() != 1) std::abort();
  return 0;
}
