#pragma once
// Relaying a backend's answer to the client: chunk by chunk, unchanged, while
// reading usage and timing for the request's audit event, which each wrapper
// sends exactly once (at the end, at an error, or when the client goes away
// and the wrapper is dropped).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/audit/audit.hpp"
#include "core/src/http_client/client.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes::v1::chat {

using Clock = std::chrono::steady_clock;

// One of "template_error", "model_error", "schema_error", "timeout",
// "connection_error", "upstream_4xx", "upstream_5xx", or none. A body (even
// an empty one) is classified by the words it holds; a transport failure
// without a body by its kind (a time-out, or a connection refused, not made
// or not named); anything else by its status.
std::optional<std::string> classify_error(std::uint16_t status,
                                          std::optional<orvane_core::http_client::TransportErrorKind> transport,
                                          std::optional<std::string_view> body);

// 502 {"error":{"code":502,"message":<error>,"type":"server_error"}}.
http::Response relay_build_error(std::string_view error);

// Removes every whole channel marker ("<|channel|>", "<channel|>",
// "<|channel>", "<channel>") from the text.
std::string strip_channel_tokens(std::string_view text);

// The upstream body of an "mlx" backend with channel markers removed, also
// across chunk boundaries.
std::shared_ptr<orvane_core::http_client::BodyReader> mlx_channel_filter(
    std::shared_ptr<orvane_core::http_client::BodyReader> inner);

// Relays a server-sent-event body and reads usage from its "data: " lines.
std::shared_ptr<http::BodyStream> make_auditing_stream(std::shared_ptr<orvane_core::http_client::BodyReader> inner,
                                                       const state::AppState& state, orvane_core::audit::AuditEvent event,
                                                       Clock::time_point start);

// Relays any other body, keeping a copy that is read as one JSON document at
// the end (usage, error class, and the response text when `keep_response`).
std::shared_ptr<http::BodyStream> make_passthrough_stream(
    std::shared_ptr<orvane_core::http_client::BodyReader> inner, const state::AppState& state,
    orvane_core::audit::AuditEvent event, Clock::time_point start, bool keep_response);

// Reads the usage counts of a whole JSON answer into the event as a
// document of it would give them ("usage" missing: left as they are; not an
// object, or a count that is no integer: 0). False, changing nothing, when
// the body is no valid JSON.
bool read_usage(std::string_view body, orvane_core::audit::AuditEvent& event);

// The low 32 bits of a JSON integer that fits 64 bits; 0 for anything else.
std::int32_t read_i32(const orvane_core::json::Json* value);

} // namespace orvane_standalone::routes::v1::chat
