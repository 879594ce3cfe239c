#pragma once
// POST /v1/chat/completions: resolve the model, rewrite the body, dispatch
// to the backend (an aggregate fails over once), relay the answer and record
// one audit event. The console's chat and the Anthropic bridge call the
// handler in-process.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/adapters/aggregate.hpp"
#include "core/src/audit/audit.hpp"
#include "core/src/auth/auth.hpp"
#include "core/src/json.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::routes::v1::chat {

// The longest model name a request may give.
inline constexpr std::size_t kModelNameLimit = 256;


// Puts the event into the audit queue without waiting; a full or closed queue
// drops it and counts the drop.
void fire_audit(const state::AppState& state, orvane_core::audit::AuditEvent&& event);
void fire_audit(const orvane_core::audit::AuditSender& audit_tx, const orvane_core::audit::Counter& audit_dropped,
                orvane_core::audit::AuditEvent&& event);

// The chat completions handler. Never fails: every failure is a response.
// The state must outlive the returned coroutine (callers await it at once);
// what the response's body stream needs of it, it keeps.
boost::asio::awaitable<http::Response> handler(const state::AppState& state, orvane_core::auth::AuthInfo auth,
                                               std::optional<http::Peer> peer, http::Headers headers,
                                               orvane_core::json::Json body);

// The route: reads the JSON body and the AuthInfo the middleware attached.
// The state is the one the router holds, which outlives every request.
boost::asio::awaitable<http::Response> route(const state::AppState& state, http::Request& request);

// For a streaming request to a local engine, asks for usage in the stream.
void ensure_stream_usage(orvane_core::json::Json& body, std::string_view backend_type);

std::string provider_model_for_bare_name(const std::string& model, const std::string& backend,
                                         const std::optional<std::string>& default_model,
                                         const std::vector<std::string>& available_models);

// The outcome of model-name resolution.
struct Resolved {
  std::string backend;
  std::string backend_type;
  std::string upstream_model;
};
struct Refused {
  http::Response response;
  std::optional<orvane_core::audit::AuditEvent> event;  // handed over by the caller
};

// `base` carries the request's key id, client address and start; refusal
// events are built from it.
std::variant<Resolved, Refused> resolve(const state::AppState& state, const std::string& requested,
                                        const orvane_core::audit::AuditEvent& base,
                                        std::chrono::steady_clock::time_point start);

// The client address: the first "x-forwarded-for" entry when
// `trust_forwarded_for` (AppState), else the peer's IP.
std::optional<std::string> client_address(const http::Headers& headers, const std::optional<http::Peer>& peer,
                                          bool trust_forwarded_for);

// One member's attempt of an aggregate.
struct BackingAttempt {
  enum class Kind { Response, TransportFailure, NotRegistered } kind = Kind::NotRegistered;
  std::optional<orvane_core::http_client::Response> response;
  orvane_core::adapters::AdapterError error;  // TransportFailure
  std::string backend_type;
  std::optional<std::uint16_t> status;
  bool served = false;
  bool transform = false;
};

boost::asio::awaitable<BackingAttempt> try_backing(const state::AppState& state, const std::string& backend,
                                                   const std::string& model, const orvane_core::json::Json& body);

struct AggregateResult {
  std::variant<orvane_core::http_client::Response, orvane_core::adapters::AdapterError> outcome;
  std::string backend_type;
  bool transform = false;
  bool aggregated_fallback = false;
  std::optional<std::string> aggregated_source;
  std::optional<std::uint16_t> aggregated_main_status;
  std::string model_id;
  std::string served_model;
};

boost::asio::awaitable<AggregateResult> resolve_aggregate(const state::AppState& state, const std::string& aggregate,
                                                          const orvane_core::adapters::AggregateBacking& backing,
                                                          const orvane_core::json::Json& body,
                                                          const std::string& requested,
                                                          const std::string& served_model);

} // namespace orvane_standalone::routes::v1::chat
