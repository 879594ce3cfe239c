#include "standalone/src/routes/v1/relay.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "standalone/src/routes/v1/chat.hpp"

namespace orvane_standalone::routes::v1::chat {

namespace asio = boost::asio;
namespace audit = orvane_core::audit;
namespace hc = orvane_core::http_client;
namespace json = orvane_core::json;
namespace log = orvane_core::log;

namespace {

// The upstream client reports a cancelled read (the client hung up and the
// server cancelled the pull) as a transport error; that is no interruption of
// the upstream, so it goes on as the cancellation it is.
asio::awaitable<void> rethrow_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}


constexpr std::string_view kTarget = "orvane_standalone::routes::v1::chat";

// What a relay keeps for reading usage: a line (event streams) or the body
// (passthrough). Past this the bytes still go to the client; only the
// reading stops, so a huge answer cannot grow the gateway without bound.
constexpr std::size_t kCaptureLimit = std::size_t{16} * 1024 * 1024;

constexpr std::array<std::string_view, 4> kMarkers = {"<|channel|>", "<channel|>", "<|channel>", "<channel>"};
// Longest proper prefix of a marker.
constexpr std::size_t kMaxPrefix = 10;
// The most the filter holds back at once. Only a run of nested marker
// prefixes ("<|chan<chan<...") can grow this long; past it the oldest bytes
// go out, since text that contrived is not worth unbounded memory.
constexpr std::size_t kMaxHold = 4096;

std::int32_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Wraps like the 32-bit column it ends up in; a clock that steps back reads 0.
  return ms < 0 ? 0 : static_cast<std::int32_t>(ms);
}

const json::Json* member(const json::Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::int32_t read_member_i32(const json::Json* obj, const char* key) {
  return obj ? read_i32(member(*obj, key)) : 0;
}

} // namespace

bool read_usage(std::string_view body, audit::AuditEvent& event) {
  static constexpr std::array<std::string_view, 3> kNames = {"prompt_tokens", "completion_tokens", "total_tokens"};
  std::array<json::Json, 3> values;
  const auto found = json::read_inner_members(body, "usage", kNames, values);
  if (!found) return false;
  if (*found) {
    event.prompt_tokens = read_i32(&values[0]);
    event.completion_tokens = read_i32(&values[1]);
    event.total_tokens = read_i32(&values[2]);
  }
  return true;
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool is_proper_marker_prefix(std::string_view piece) {
  for (auto m : kMarkers) {
    if (piece.size() < m.size() && m.starts_with(piece)) return true;
  }
  return false;
}

// Length of the longest suffix of `text` (already free of markers) that
// later bytes could still turn into a marker. That is a run of proper marker
// prefixes: in "<|chan<chan" the second may become "<channel>" and go,
// joining the first to what follows ("nel>nel|>" makes "<|channel|>").
std::size_t marker_prefix_suffix(std::string_view text) {
  const std::size_t n = text.size();
  // The run ends with a prefix, which starts with '<' among the last bytes.
  if (text.find('<', n - std::min(n, kMaxPrefix)) == std::string_view::npos) return 0;
  // starts[i]: text[i..n) is such a run (starts[n]: the empty run).
  const std::size_t lowest = n - std::min(n, kMaxHold);
  std::vector<bool> starts(n - lowest + 1, false);
  starts[n - lowest] = true;
  std::size_t hold = 0;
  for (std::size_t i = n; i-- > lowest;) {
    if (i + kMaxPrefix < n - hold) break;  // no run can reach past this gap
    if (text[i] != '<') continue;
    for (std::size_t len = 1; len <= kMaxPrefix && i + len <= n; ++len) {
      if (starts[i + len - lowest] && is_proper_marker_prefix(text.substr(i, len))) {
        starts[i - lowest] = true;
        hold = n - i;
        break;
      }
    }
  }
  return hold;
}

// ---- channel-marker filter -------------------------------------------------

class ChannelFilter final : public hc::BodyReader {
 public:
  using Item = std::expected<std::optional<std::string>, hc::TransportError>;

  explicit ChannelFilter(std::shared_ptr<hc::BodyReader> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Item> next() override {
    if (done_ || !inner_) {
      release();
      co_return Item(std::nullopt);
    }
    auto frame = co_await inner_->next();
    co_return filter(std::move(frame));
  }

  std::optional<Item> try_next() override {
    if (done_ || !inner_) {
      release();
      return Item(std::nullopt);
    }
    auto frame = inner_->try_next();
    if (!frame) return std::nullopt;
    return filter(std::move(*frame));
  }

 private:
  Item filter(Item frame) {
    if (!frame) {
      // What was held back was never confirmed as text; it stays unsent.
      done_ = true;
      return Item(std::unexpected(std::move(frame.error())));
    }
    if (!*frame) {
      done_ = true;
      if (carry_.empty()) {
        release();
        return Item(std::nullopt);
      }
      std::string last = strip_channel_tokens(carry_);
      carry_.clear();
      return Item(std::move(last));
    }
    // Markers are removed from the joined text before anything is held back,
    // so one that straddles a chunk boundary is whole by the time it is seen;
    // what could still become one waits for the next chunk.
    std::string joined = std::move(carry_);
    joined += **frame;
    if (joined.find('<') != std::string::npos) joined = strip_channel_tokens(joined);
    const std::size_t hold = marker_prefix_suffix(joined);
    carry_.assign(joined, joined.size() - hold, hold);
    joined.resize(joined.size() - hold);
    return Item(std::move(joined));
  }

  void release() {
    inner_.reset();
    carry_.clear();
  }

  std::shared_ptr<hc::BodyReader> inner_;
  std::string carry_;
  bool done_ = false;
};

// ---- the relays' common pull -------------------------------------------------

// A relayed body and the audit event of its request: one upstream item at a
// time through take(), what the upstream already holds handed over without
// waiting. The event is completed when the body ends or is abandoned and
// handed to the audit queue when the relay goes, after the server's last
// write, so the hand-off (which wakes the writer's thread) costs the client
// nothing. A client that went away still gets its request audited.
class RelayStream : public http::BodyStream {
 public:
  asio::awaitable<http::StreamItem> next() override {
    if (finished_) co_return http::StreamItem::end();
    // Cancellation (the client hung up) passes through as an exception; the
    // destructor then sends the event.
    auto item = co_await inner_->next();
    if (!item) co_await rethrow_if_cancelled();
    co_return take(std::move(item));
  }

  std::optional<http::StreamItem> try_next() override {
    if (finished_) return http::StreamItem::end();
    auto item = inner_->try_next();
    if (!item) return std::nullopt;
    return take(std::move(*item));
  }

 protected:
  RelayStream(std::shared_ptr<hc::BodyReader> inner, const state::AppState& state, audit::AuditEvent&& event,
              Clock::time_point start)
      : inner_(std::move(inner)),
        audit_tx_(state.audit_tx),
        audit_dropped_(state.audit_dropped),
        pending_event_(std::move(event)),
        start_(start) {}
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  // What each relay reads of the bytes it passes on.
  virtual void read(std::string_view chunk) = 0;
  // Fills in the event from what was read (and the failure, if any).
  virtual void complete(audit::AuditEvent& event) = 0;
  virtual void on_failure(const std::string& /*why*/) {}

  // For the derived destructor, while complete() can still run.
  void hand_over() noexcept {
    try {
      seal();
      if (sealed_) fire_audit(audit_tx_, audit_dropped_, std::move(*sealed_));
    } catch (...) {
      // Nothing may leave a destructor; the loss is the audit's, not the client's.
    }
  }

  std::uint64_t bytes_relayed_ = 0;
  bool errored_ = false;

 private:
  http::StreamItem take(std::expected<std::optional<std::string>, hc::TransportError> item) {
    if (!item) {
      errored_ = true;
      finished_ = true;
      on_failure(item.error().description);
      seal();
      return http::StreamItem::failure(std::move(item.error().description));
    }
    if (!*item) {
      finished_ = true;
      seal();
      return http::StreamItem::end();
    }
    std::string chunk = std::move(**item);
    if (!first_chunk_ms_) first_chunk_ms_ = elapsed_ms(start_);
    bytes_relayed_ += chunk.size();
    read(chunk);
    return http::StreamItem::chunk(std::move(chunk));
  }

  void seal() {
    if (!pending_event_) return;
    sealed_ = std::move(pending_event_);
    pending_event_.reset();
    audit::AuditEvent& event = *sealed_;
    event.latency_ms = elapsed_ms(start_);
    event.ttft_ms = first_chunk_ms_;
    complete(event);
  }

  std::shared_ptr<hc::BodyReader> inner_;
  // Of the state, only what handing the event over needs.
  audit::AuditSender audit_tx_;
  audit::Counter audit_dropped_;
  std::optional<audit::AuditEvent> pending_event_;
  std::optional<audit::AuditEvent> sealed_;
  Clock::time_point start_;
  std::optional<std::int32_t> first_chunk_ms_;
  bool finished_ = false;
};

// ---- event-stream relay ----------------------------------------------------

class AuditingStream final : public RelayStream {
 public:
  AuditingStream(std::shared_ptr<hc::BodyReader> inner, const state::AppState& state, audit::AuditEvent&& event,
                 Clock::time_point start)
      : RelayStream(std::move(inner), state, std::move(event), start) {}
  ~AuditingStream() override { hand_over(); }

 private:
  // Bytes as received: a character split across reads is joined in the
  // line buffer; only complete lines are decoded.
  void read(std::string_view chunk) override { read_text(chunk); }

  void on_failure(const std::string& why) override {
    log::warn(kTarget, "SSE stream error", {log::field("error", why), log::field("bytes", bytes_relayed_)});
  }

  void complete(audit::AuditEvent& event) override {
    event.prompt_tokens = prompt_;
    event.completion_tokens = completion_;
    event.total_tokens = total_;
    if (errored_) {
      event.status_code = 502;
      event.error_type = "stream_error";
      event.error_message = "Stream interrupted after " + std::to_string(bytes_relayed_) + " bytes";
      log::warn(kTarget, "streaming response interrupted",
                {log::field("backend", event.server_id), log::field("bytes", bytes_relayed_)});
    }
  }

  // Splits the bytes into lines; only the unfinished last one is kept. A
  // line that is not UTF-8 is skipped alone.
  void read_text(std::string_view text) {
    while (!text.empty()) {
      const auto lf = text.find('\n');
      const auto segment = lf == std::string_view::npos ? text : text.substr(0, lf);
      if (!skipping_line_) {
        if (line_buffer_.size() + segment.size() > kCaptureLimit) {
          std::string().swap(line_buffer_);
          skipping_line_ = true;
        } else {
          line_buffer_.append(segment);
        }
      }
      if (lf == std::string_view::npos) return;
      if (!skipping_line_ && orvane_core::text::is_valid_utf8(line_buffer_)) {
        read_line(orvane_core::text::trim(line_buffer_));
      }
      line_buffer_.clear();
      skipping_line_ = false;
      text.remove_prefix(lf + 1);
    }
  }

  void read_line(std::string_view line) {
    constexpr std::string_view kData = "data: ";
    if (!line.starts_with(kData)) return;
    const auto payload = line.substr(kData.size());
    if (payload == "[DONE]") return;
    // Most events are content deltas: only an event that names one of the
    // two members is worth parsing.
    if (payload.find("\"usage\"") == std::string_view::npos &&
        payload.find("\"timings\"") == std::string_view::npos) {
      return;
    }
    auto doc = json::parse(payload);
    if (!doc) return;
    const json::Json* usage = member(*doc, "usage");
    if (usage && !usage->is_null()) {
      const auto p = read_member_i32(usage, "prompt_tokens");
      const auto c = read_member_i32(usage, "completion_tokens");
      const auto t = read_member_i32(usage, "total_tokens");
      if (t > 0) {
        prompt_ = p;
        completion_ = c;
        total_ = t;
        return;
      }
    }
    // llama.cpp servers report counts as "timings"; they count only until a
    // real usage total has been seen.
    const json::Json* timings = member(*doc, "timings");
    if (total_ == 0 && timings && !timings->is_null()) {
      const auto p = read_member_i32(timings, "prompt_n");
      const auto c = read_member_i32(timings, "predicted_n");
      const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(p) + static_cast<std::uint32_t>(c));
      if (s >= 1) {
        prompt_ = p;
        completion_ = c;
        total_ = s;
      }
    }
  }

  std::string line_buffer_;
  bool skipping_line_ = false;  // inside a line longer than the capture limit
  std::int32_t prompt_ = 0;
  std::int32_t completion_ = 0;
  std::int32_t total_ = 0;
};

// ---- passthrough relay -----------------------------------------------------

class PassthroughAuditStream final : public RelayStream {
 public:
  PassthroughAuditStream(std::shared_ptr<hc::BodyReader> inner, const state::AppState& state,
                         audit::AuditEvent&& event, Clock::time_point start, bool keep_response)
      : RelayStream(std::move(inner), state, std::move(event), start), keep_response_(keep_response) {
    body_buffer_.reserve(4096);
  }
  ~PassthroughAuditStream() override { hand_over(); }

 private:
  void read(std::string_view chunk) override {
    if (overflowed_) return;
    if (body_buffer_.size() + chunk.size() > kCaptureLimit) {
      std::string().swap(body_buffer_);
      overflowed_ = true;
    } else {
      body_buffer_ += chunk;
    }
  }

  void complete(audit::AuditEvent& event) override {
    if (errored_) {
      event.status_code = 502;
      event.error_type = "stream_error";
      event.error_message = "Response interrupted after " + std::to_string(bytes_relayed_) + " bytes";
    } else if (!overflowed_) {
      read_body(event);
    }
  }

  void read_body(audit::AuditEvent& event) const {
    const bool success = event.status_code >= 200 && event.status_code <= 299;
    if (success && !keep_response_) {
      // Only the usage counts are wanted: read without building a document.
      if (!read_usage(body_buffer_, event)) return;
      event.error_type = std::nullopt;  // a success has no error class
      return;
    }
    auto doc = json::parse(body_buffer_);
    if (!doc) return;
    if (const json::Json* usage = member(*doc, "usage")) {
      event.prompt_tokens = read_member_i32(usage, "prompt_tokens");
      event.completion_tokens = read_member_i32(usage, "completion_tokens");
      event.total_tokens = read_member_i32(usage, "total_tokens");
    }
    std::string compact = json::dump(*doc);
    event.error_type = classify_error(static_cast<std::uint16_t>(event.status_code), std::nullopt, compact);
    if (keep_response_) event.response_raw = std::move(compact);
  }

  std::string body_buffer_;
  bool overflowed_ = false;  // the body outgrew the capture limit; no copy is kept
  bool keep_response_;
};

} // namespace

std::optional<std::string> classify_error(std::uint16_t status, std::optional<hc::TransportErrorKind> transport,
                                          std::optional<std::string_view> body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  // The body wins even when empty: it is what the backend actually said.
  if (body) {
    const std::string_view text = *body;
    if (contains_any(text, {"FilterExpression", "Jinja", "template"})) return "template_error";
    if (contains_any(text, {"slot unavailable", "model not found", "OOM", "out of memory",
                            "context length exceeded", "model_not_found"})) {
      return "model_error";
    }
    if (contains_any(text, {"grammar", "schema", "$ref"})) return "schema_error";
    if (contains_any(text, {"timed out", "timeout", "deadline"})) return "timeout";
    if (contains_any(text, {"Connection refused", "dns error", "connect error", "unreachable"})) {
      return "connection_error";
    }
  } else if (transport) {
    switch (*transport) {
      case hc::TransportErrorKind::timed_out:
        return "timeout";
      case hc::TransportErrorKind::connection_refused:
      case hc::TransportErrorKind::connect_failed:
      case hc::TransportErrorKind::name_resolution:
        return "connection_error";
      default:
        break;
    }
  }
  if (status >= 400 && status <= 499) return "upstream_4xx";
  if (status >= 500) return "upstream_5xx";
  return std::nullopt;
}

http::Response relay_build_error(std::string_view error) {
  log::error(kTarget, "could not build response from upstream — likely an invalid header value (CR/LF)",
             {log::field("error", error)});
  json::Json body = {{"error",
                      {{"code", 502},
                       {"message", "Upstream response could not be relayed: " + std::string(error)},
                       {"type", "server_error"}}}};
  return http::Response::json(502, json::dump(body));
}

namespace {

std::string strip_channel_tokens_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      const auto rest = text.substr(i);
      bool skipped = false;
      for (auto m : kMarkers) {  // longest first
        if (rest.starts_with(m)) {
          i += m.size();
          skipped = true;
          break;
        }
      }
      if (skipped) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

} // namespace

std::string strip_channel_tokens(std::string_view text) {
  // Removing a marker can join the text around it into a new one
  // ("<|chan<channel>nel|>"): strip until nothing changes.
  std::string out = strip_channel_tokens_once(text);
  for (;;) {
    if (out.find('<') == std::string::npos) return out;
    std::string again = strip_channel_tokens_once(out);
    if (again.size() == out.size()) return out;
    out = std::move(again);
  }
}

std::shared_ptr<hc::BodyReader> mlx_channel_filter(std::shared_ptr<hc::BodyReader> inner) {
  return std::make_shared<ChannelFilter>(std::move(inner));
}

std::shared_ptr<http::BodyStream> make_auditing_stream(std::shared_ptr<hc::BodyReader> inner,
                                                       const state::AppState& state, audit::AuditEvent event,
                                                       Clock::time_point start) {
  return std::make_shared<AuditingStream>(std::move(inner), state, std::move(event), start);
}

std::shared_ptr<http::BodyStream> make_passthrough_stream(std::shared_ptr<hc::BodyReader> inner,
                                                          const state::AppState& state, audit::AuditEvent event,
                                                          Clock::time_point start, bool keep_response) {
  return std::make_shared<PassthroughAuditStream>(std::move(inner), state, std::move(event), start,
                                                  keep_response);
}

std::int32_t read_i32(const json::Json* value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (value->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get<std::int64_t>()));
  }
  return 0;
}

} // namespace orvane_standalone::routes::v1::chat
