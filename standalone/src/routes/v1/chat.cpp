/*
 * Answers a chat completion request by picking a backend, forwarding the JSON body to it and
 * relaying what comes back. Control runs from route to handler, which resolves the requested name,
 * rewrites the body, dispatches it to one backend or to an aggregate's main and fallback, and
 * hands the result to relay. A stage that must stop the request returns a finished response as a
 * value, so handler can end early without exceptions. Audit data gathers along the same path: a
 * base event holds who asked, AuditLabels hold what was chosen, and the two are joined once the
 * outcome is known. Shared state is loaded again at each point of use, so a later stage can see
 * newer configuration than an earlier one.
 */
#include "standalone/src/routes/v1/chat.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/src/http_client/headers.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/routes/v1/relay.hpp"

namespace orvane_standalone::routes::v1::chat {

namespace log = orvane_core::log;
namespace audit = orvane_core::audit;
namespace adapters = orvane_core::adapters;
using orvane_core::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::routes::v1::chat";

// The steady clock keeps durations right when the system time is adjusted. Fractions of a
// millisecond are cut off, and the 32-bit result has room for about 24 days.
std::int32_t ms_since(Clock::time_point start) {
  return static_cast<std::int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The system clock's own tick differs between platforms, so it is converted explicitly to the
// nanoseconds the audit timestamp uses.
audit::Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

http::Response envelope(int status, std::string_view message, std::string_view type) {
  return http::Response::json(status, orvane_core::auth::error_envelope(status, message, type));
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// The overload below needs just the sender and the drop counter, so code that holds those two
// without an AppState can call it directly.
void fire_audit(const state::AppState& state, audit::AuditEvent&& event) {
  fire_audit(state.audit_tx, state.audit_dropped, std::move(event));
}

// Takes the event over and reports nothing back: an event that cannot be queued is counted and
// lost, and the request it describes goes on unaffected.
void fire_audit(const audit::AuditSender& audit_tx, const audit::Counter& audit_dropped, audit::AuditEvent&& event) {
  auto sent = audit_tx.try_send(std::move(event));
  if (sent) return;
  // fetch_add returns the value before the addition, so the + 1 makes the first drop n = 1.
  // Relaxed order is enough because the count guards no other data, and concurrent drops still get
  // distinct numbers.
  const auto n = audit_dropped->fetch_add(1, std::memory_order_relaxed) + 1;
  const char* why = audit::AuditSender::describe(sent.error());
  // The running total decides how loudly a drop is logged, which keeps a long overload from
  // flooding the log. Quiet drops are still counted and show up in the total of the next logged
  // line.
  switch (audit::repetition(n)) {
    case audit::Repetition::Error:
      log::error(kTarget, "audit channel full; dropping events — increase ORVANE_AUDIT__CHANNEL_BUFFER",
                 {log::field("error", why), log::field("audit_dropped_total", n)});
      break;
    case audit::Repetition::Warn:
      log::warn(kTarget, "audit channel still full; cumulative drops growing",
                {log::field("error", why), log::field("audit_dropped_total", n)});
      break;
    case audit::Repetition::Quiet:
      break;
  }
}

// ---- resolution ----------------------------------------------------------------

std::string provider_model_for_bare_name(const std::string& model, const std::string& backend,
                                         const std::optional<std::string>& default_model,
                                         const std::vector<std::string>& available_models) {
  // resolve passes model equal to backend for a bare name, and an empty model for a name such as
  // "b__"; both mean that no model was chosen. With backend "b", model "m2" returns at once, while
  // "b" or "" goes on to the defaults below.
  if (!model.empty() && model != backend) return model;
  if (default_model && !default_model->empty()) return *default_model;
  // A single available model is an unambiguous choice. With none or several, the name is handed
  // back as it came and the backend has to judge it.
  if (available_models.size() == 1) return available_models.front();
  return model;
}

// Turns the client's model name into a backend and an upstream model, or into a refusal. It sends
// no audit event itself: a Refused may carry one, which the caller must fire before returning the
// response.
std::variant<Resolved, Refused> resolve(const state::AppState& state, const std::string& requested,
                                        const audit::AuditEvent& base, Clock::time_point start) {
  // Takes just the key id and client address from base and records the name exactly as requested,
  // not the half-resolved model. It captures locals by reference, so it must not outlive this
  // call.
  auto refusal_event = [&](std::string server, int status, std::string message, std::string type) {
    audit::AuditEvent e;
    e.model_id = requested;
    e.api_key_id = base.api_key_id;
    e.client_ip = base.client_ip;
    e.ts = now_utc();
    e.latency_ms = ms_since(start);
    e.server_id = std::move(server);
    e.status_code = static_cast<std::int16_t>(status);
    e.error_message = std::move(message);
    e.error_type = std::move(type);
    return e;
  };

  // Step 1: from the name to a backend and a model.
  std::string backend, model;
  bool found = false;
  {
    // Aliases are tried before the name is split, so an alias that contains "__" or equals a
    // backend name wins over both other readings. The map runs from upstream model to alias, hence
    // the scan by value; if two providers share an alias, the first one in iteration order is
    // taken.
    auto configs = state.provider_configs->load();
    for (const auto& [name, pc] : *configs) {
      for (const auto& [upstream, alias] : pc.client_aliases) {
        if (alias == requested) {
          backend = name;
          model = upstream;
          found = true;
          break;
        }
      }
      // The break above leaves just the inner loop; without this one a later provider could
      // overwrite the match.
      if (found) break;
    }
  }
  if (!found) {
    // The split is at the first "__", so "a__b__c" gives backend "a" and model "b__c". Neither
    // half is checked here: an unregistered backend is caught in step 2 and an empty model is
    // filled in step 3.
    if (auto cut = requested.find("__"); cut != std::string::npos) {
      backend = requested.substr(0, cut);
      model = requested.substr(cut + 2);
      found = true;
    } else if (state.provider_configs->load()->count(requested)) {
      // Setting both to the same text is the signal provider_model_for_bare_name looks for. A name
      // containing "__" never reaches this branch.
      backend = model = requested;
      found = true;
    }
  }
  if (!found) {
    return Refused{envelope(400,
                            fmt::format("Unknown model '{}'. Use 'backend__model' or the bare backend name. "
                                        "Auto-routing to a random healthy backend is disabled.",
                                        requested),
                            "invalid_request_error"),
                   refusal_event("none", 400, fmt::format("Unknown model '{}' — no matching backend", requested),
                                 "invalid_request_error")};
  }

  // Step 2: the backend.
  auto adapter = health::find_adapter(*state.adapters->load(), backend);
  // The split form accepts any text as a backend, so a name can get this far without an adapter
  // behind it. This refusal carries no audit event.
  if (!adapter) {
    return Refused{envelope(400, fmt::format("Unknown backend '{}'", backend), "invalid_request_error"),
                   std::nullopt};
  }
  {
    auto health_map = state.health->load();
    auto h = health_map->find(backend);
    // A backend with no entry in the health map counts as unhealthy; it must be present and true
    // to pass.
    if (h == health_map->end() || !h->second) {
      auto message = fmt::format("Backend '{}' is not healthy", backend);
      return Refused{envelope(503, message, "server_error"),
                     refusal_event(backend, 503, message, "connection_error")};
    }
  }
  Resolved r;
  r.backend = backend;
  r.backend_type = adapter->backend_type();

  // Step 3: the model within the backend.
  auto configs = state.provider_configs->load();
  auto pc = configs->find(backend);
  // An adapter can be registered without a provider config. There are then no aliases or defaults
  // to apply, and the model goes on unchanged.
  if (pc == configs->end()) {
    r.upstream_model = model;
    return r;
  }
  const auto& cfg = pc->second;
  // The disabled list is matched against both the name asked for and the name it maps to. With
  // "fast" mapped to "m1" and "m1" disabled, asking for "fast" is refused as well.
  auto alias_target = cfg.model_aliases.find(model);
  if (contains(cfg.disabled_models, model) ||
      (alias_target != cfg.model_aliases.end() && contains(cfg.disabled_models, alias_target->second))) {
    return Refused{envelope(403, fmt::format("Model '{}' is disabled on provider '{}'", model, backend),
                            "invalid_request_error"),
                   std::nullopt};
  }
  // Defaults are filled before the alias lookup, so a default may itself be an alias: default
  // "fast" with "fast" mapped to "m1" sends "m1". The mapping is applied once; a target that is
  // itself an alias is not followed further.
  model = provider_model_for_bare_name(model, backend, cfg.default_model, cfg.available_models);
  auto mapped = cfg.model_aliases.find(model);
  r.upstream_model = mapped != cfg.model_aliases.end() ? mapped->second : model;
  return r;
}

// ---- rewriting -----------------------------------------------------------------

void ensure_stream_usage(Json& body, std::string_view backend_type) {
  // Adds the usage option just for local engine types and just when "stream" is the boolean true;
  // a 1 or a "true" string leaves the body alone.
  if (!body.is_object()) return;
  auto stream = body.find("stream");
  if (stream == body.end() || !stream->is_boolean() || !stream->get<bool>()) return;
  if (!adapters::is_local_engine_type(backend_type)) return;
  auto opts = body.find("stream_options");
  // Null is treated like an absent field. An include_usage the client set, even to false, is kept,
  // and a stream_options that is not an object is left as sent.
  if (opts == body.end() || opts->is_null()) {
    body["stream_options"] = Json{{"include_usage", true}};
  } else if (opts->is_object() && !opts->contains("include_usage")) {
    (*opts)["include_usage"] = true;
  }
}

std::optional<std::string> client_address(const http::Headers& headers, const std::optional<http::Peer>& peer,
                                          bool trust_forwarded_for) {
  // The forwarded header counts only when the caller says so. Its first entry is used: "a, b"
  // gives "a", and without a comma the whole value is taken. A missing, non-plain or blank-first
  // header falls through to the socket's peer.
  if (trust_forwarded_for) {
    if (auto xff = headers.get("x-forwarded-for"); xff && http::plain_header_value(*xff)) {
      auto first = orvane_core::text::trim(xff->substr(0, xff->find(',')));
      if (!first.empty()) return std::string(first);
    }
  }
  if (peer) return peer->ip;
  return std::nullopt;
}

// ---- dispatch -------------------------------------------------------------------

boost::asio::awaitable<BackingAttempt> try_backing(const state::AppState& state, const std::string& backend,
                                                   const std::string& model, const Json& body) {
  BackingAttempt a;
  auto adapter = health::find_adapter(*state.adapters->load(), backend);
  // Without an adapter the attempt goes back untouched, with no status, response or error set.
  if (!adapter) co_return a;
  a.backend_type = adapter->backend_type();
  a.transform = adapter->transform_enabled();
  // Main and fallback are both built from the same client body, so each attempt works on its own
  // copy. The model and the usage option set for one backend therefore never leak into the request
  // for the other.
  Json copy = body;
  copy["model"] = model;
  ensure_stream_usage(copy, a.backend_type);
  // The copy lives in this coroutine's frame, so it stays valid until the await below has
  // finished, even if the adapter keeps a reference to it.
  auto op = adapter->chat_completions(copy);
  auto outcome = co_await std::move(op);
  // An HTTP error status is still a Response; TransportFailure means that the call itself failed.
  // Whether a status is good enough to stop at this backend is recorded separately in served.
  if (outcome) {
    a.kind = BackingAttempt::Kind::Response;
    a.status = static_cast<std::uint16_t>(outcome->status);
    a.served = adapters::aggregate::status_counts_as_served(*a.status);
    a.response = std::move(*outcome);
  } else {
    a.kind = BackingAttempt::Kind::TransportFailure;
    a.error = std::move(outcome.error());
  }
  co_return a;
}

namespace {

// Reduces an attempt to what decide_aggregate looks at: whether the backend was registered, the
// status if there was one, and whether it counts as served.
adapters::aggregate::AttemptSummary summary_of(const BackingAttempt& a) {
  return {a.kind != BackingAttempt::Kind::NotRegistered, a.status, a.served};
}

} // namespace

boost::asio::awaitable<AggregateResult> resolve_aggregate(const state::AppState& state, const std::string& aggregate,
                                                          const adapters::AggregateBacking& backing,
                                                          const Json& body, const std::string& requested,
                                                          const std::string& served_model) {
  namespace agg = adapters::aggregate;
  AggregateResult result;
  // These values stand when neither backend ends up answering, since label is called just for a
  // main or fallback that did.
  result.model_id = requested;
  result.served_model = served_model;
  // Records which member answered inside the model id: "agg" served by "b1" with model "m1"
  // becomes "agg[b1__m1]". With no member model it is "agg[b1]", and served_model keeps the name
  // it was given.
  auto label = [&](const std::string& source, const std::string& member_model) {
    result.model_id = member_model.empty() ? fmt::format("{}[{}]", requested, source)
                                           : fmt::format("{}[{}__{}]", requested, source, member_model);
    if (!member_model.empty()) result.served_model = member_model;
  };

  auto main_op = try_backing(state, backing.main_backend, backing.main_model, body);
  BackingAttempt main = co_await std::move(main_op);
  // This first decision is made without a fallback and serves one question: can the request stop
  // at main? Every other answer leads to the second attempt.
  auto decision = agg::decide_aggregate(summary_of(main), std::nullopt, backing);
  if (decision.kind == agg::AggregateDecision::Kind::ServedByMain) {
    log::debug_event(kTarget, "aggregate: served by main",
                     {log::field("aggregate", aggregate), log::field("main_backend", backing.main_backend)});
    // The dereference relies on decide_aggregate choosing ServedByMain just for a main that
    // returned a response.
    result.outcome = std::move(*main.response);
    result.backend_type = main.backend_type;
    result.transform = main.transform;
    result.aggregated_source = decision.source;
    label(backing.main_backend, backing.main_model);
    co_return result;
  }

  std::string reason = main.kind == BackingAttempt::Kind::Response ? fmt::format("HTTP {}", *main.status)
                       : main.kind == BackingAttempt::Kind::TransportFailure ? "transport error"
                                                                             : "main not registered";
  log::warn(kTarget, "aggregate failover: main failed, trying fallback",
            {log::field("aggregate", aggregate), log::field("main_backend", backing.main_backend),
             log::field("main_model", backing.main_model), log::field("reason", reason)});

  auto fb_op = try_backing(state, backing.fallback_backend, backing.fallback_model, body);
  BackingAttempt fb = co_await std::move(fb_op);
  std::optional<agg::AttemptSummary> fb_summary;
  // An empty summary tells the decision that there is no fallback at all, which differs from a
  // fallback that was tried and failed.
  if (fb.kind != BackingAttempt::Kind::NotRegistered) fb_summary = summary_of(fb);
  decision = agg::decide_aggregate(summary_of(main), fb_summary, backing);
  // Copied before the branches so that the audit shows the failed main both when the fallback
  // takes over and when nothing is left to serve.
  result.aggregated_fallback = decision.fallback;
  result.aggregated_main_status = decision.main_status;
  result.aggregated_source = decision.source;

  // This kind means that the fallback's result is final, not that it succeeded. An error status or
  // a transport failure from it is passed on, and main's result is dropped.
  if (decision.kind == agg::AggregateDecision::Kind::ServedByFallback) {
    if (fb.kind == BackingAttempt::Kind::Response) {
      log::info(kTarget, "aggregate: served by fallback",
                {log::field("aggregate", aggregate), log::field("fallback", backing.fallback_backend),
                 log::field("status", static_cast<int>(*fb.status))});
      result.outcome = std::move(*fb.response);
    } else {
      log::error(kTarget, "aggregate: fallback also errored — surfacing error to client",
                 {log::field("aggregate", aggregate), log::field("fallback", backing.fallback_backend)});
      result.outcome = fb.error;
    }
    result.backend_type = fb.backend_type;
    result.transform = fb.transform;
    label(backing.fallback_backend, backing.fallback_model);
    co_return result;
  }

  log::error(kTarget, "aggregate fallback not registered — no serving backend available",
             {log::field("aggregate", aggregate), log::field("fallback", backing.fallback_backend)});
  // With no fallback to turn to, main's own failure is the most telling answer: a 503 from it
  // reaches the client as that 503. An error is made up here just when main was not registered
  // either.
  if (main.kind == BackingAttempt::Kind::Response) {
    result.outcome = std::move(*main.response);
  } else if (main.kind == BackingAttempt::Kind::TransportFailure) {
    result.outcome = main.error;
  } else {
    result.outcome = adapters::AdapterError{
        fmt::format("aggregate '{}' has no serving backend (main or fallback not registered)", aggregate)};
  }
  // No member type is reported here, and transform is off, so relay passes main's failed answer
  // through as a stream instead of reading it whole.
  result.backend_type = "aggregate";
  result.transform = false;
  co_return result;
}

// ---- the handler ------------------------------------------------------------------

namespace {

// What the audit event of a served request says besides its outcome, filled
// in as the request is resolved and dispatched.
struct AuditLabels {
  // Starts as the name the client asked for; an aggregate replaces it with the bracketed form
  // built by label.
  std::string model_id;
  // For an aggregate this stays the aggregate's own name; the member that answered is seen in
  // model_id and aggregated_source.
  std::string backend;
  std::string served_model;
  bool aggregated = false;
  bool aggregated_fallback = false;
  std::optional<std::string> aggregated_source;
  std::optional<std::uint16_t> aggregated_main_status;
  std::shared_ptr<const Json> request_body;  // when prompts are stored

  // Works on a copy of the event and overwrites just the labelled fields. Key id and client
  // address come through from the base event, while status, time and latency are left for the
  // caller to set.
  audit::AuditEvent apply(audit::AuditEvent e) const {
    e.model_id = model_id;
    e.server_id = backend;
    e.served_model = served_model;
    e.aggregated = aggregated;
    e.aggregated_fallback = aggregated_fallback;
    e.aggregated_source = aggregated_source;
    if (aggregated_main_status) e.aggregated_main_status = static_cast<std::int16_t>(*aggregated_main_status);
    e.request_body = request_body;
    return e;
  }
};

// What dispatching produced: the upstream's response or a transport error.
struct Dispatched {
  std::variant<orvane_core::http_client::Response, adapters::AdapterError> outcome;
  std::string serving_type;          // the backend kind that answered
  // Stays empty after dispatch_plain, which relay reads as false.
  std::optional<bool> transform;     // set by an aggregate: read the answer whole
};

// The resolved model replaces the requested one; the backend's default
// parameters fill what the client left out; local engines report usage.
void rewrite_body(const state::AppState& state, const Resolved& resolved, Json& body) {
  // Set before the defaults are merged, so a "model" among the default parameters cannot replace
  // the resolved one.
  body["model"] = resolved.upstream_model;
  auto settings = state.settings->load();
  if (auto it = settings->find("providers." + resolved.backend + ".default_params");
      it != settings->end() && it->second.is_object()) {
    for (const auto& [k, v] : it->second.items()) {
      // A key the client sent with null counts as present and keeps its null.
      if (!body.contains(k)) body[k] = v;
    }
  }
  // Must come after the merge: a "stream": true supplied by the defaults needs the usage option
  // too.
  ensure_stream_usage(body, resolved.backend_type);
}

// One backend, one request.
boost::asio::awaitable<Dispatched> dispatch_plain(const adapters::AdapterPtr& adapter, const Resolved& resolved,
                                                  const Json& body) {
  Dispatched d;
  d.serving_type = resolved.backend_type;
  // The adapter was looked up again after resolution and may be gone by now. The error takes the
  // same path as a failed call and becomes a 502 in relay.
  if (!adapter) {
    d.outcome = adapters::AdapterError{fmt::format("adapter '{}' not found", resolved.backend)};
    co_return d;
  }
  auto op = adapter->chat_completions(body);
  auto r = co_await std::move(op);
  if (r) {
    d.outcome = std::move(*r);
  } else {
    d.outcome = std::move(r.error());
  }
  co_return d;
}

// An aggregate: its virtual model only, then main and, when needed, the
// fallback. A request for another model is answered 404 (and audited).
boost::asio::awaitable<std::variant<Dispatched, http::Response>> dispatch_aggregate(
    const state::AppState& state, const adapters::AggregateBacking& backing, const Resolved& resolved,
    const Json& body, AuditLabels& labels, const audit::AuditEvent& base, Clock::time_point start) {
  const std::string& backend = resolved.backend;
  // The virtual model is copied out so that the loaded configuration is released at the end of the
  // block, before the long wait for the upstream.
  std::optional<std::string> virtual_model;
  {
    auto configs = state.provider_configs->load();
    if (auto pc = configs->find(backend); pc != configs->end()) virtual_model = pc->second.default_model;
  }
  // The comparison uses the resolved model, after defaults and aliases. For aggregate "agg" with
  // default "v1" and no aliases, "agg" and "agg__v1" pass while "agg__x" gets a 404. An aggregate
  // without a default model refuses every request.
  if (!virtual_model || virtual_model->empty() || *virtual_model != resolved.upstream_model) {
    audit::AuditEvent e = base;
    e.model_id = labels.model_id;
    e.server_id = backend;
    e.ts = now_utc();
    e.latency_ms = ms_since(start);
    e.status_code = 404;
    e.error_type = "invalid_request_error";
    e.error_message = fmt::format("Model '{}' is not served by aggregate '{}' (virtual model is '{}')",
                                  resolved.upstream_model, backend, virtual_model.value_or(""));
    e.aggregated = true;
    fire_audit(state, std::move(e));
    co_return envelope(404, fmt::format("Model '{}' not found on aggregate '{}'", resolved.upstream_model, backend),
                       "invalid_request_error");
  }
  auto op = resolve_aggregate(state, backend, backing, body, labels.model_id, labels.served_model);
  AggregateResult agg = co_await std::move(op);
  // The labels change just after the await, because resolve_aggregate takes model_id and
  // served_model by reference and a coroutine does not copy what its reference parameters point
  // to.
  labels.aggregated = true;
  labels.aggregated_fallback = agg.aggregated_fallback;
  labels.aggregated_source = agg.aggregated_source;
  labels.aggregated_main_status = agg.aggregated_main_status;
  labels.model_id = agg.model_id;
  labels.served_model = agg.served_model;
  co_return Dispatched{std::move(agg.outcome), agg.backend_type, agg.transform};
}

// The upstream's answer to the client: an event stream or a plain body
// streamed through, or (for an aggregate served by a local engine) read
// whole; each path sends the audit event when the answer is complete.
boost::asio::awaitable<http::Response> relay(const state::AppState& state, Dispatched dispatched,
                                             const AuditLabels& labels, audit::AuditEvent base,
                                             Clock::time_point start) {
  const std::string& backend = labels.backend;
  if (auto* failure = std::get_if<adapters::AdapterError>(&dispatched.outcome)) {
    const std::string& error = failure->message;
    log::error(kTarget, "upstream request failed", {log::field("error", error), log::field("backend", backend)});
    audit::AuditEvent e = labels.apply(std::move(base));
    e.ts = now_utc();
    e.latency_ms = ms_since(start);
    e.status_code = 502;
    e.error_message = error;
    // The transport detail goes into the classification because the 502 is set here and says
    // nothing about how the call failed.
    e.error_type = classify_error(502, failure->transport, std::nullopt);
    fire_audit(state, std::move(e));
    co_return envelope(502, fmt::format("Backend '{}' error: {}", backend, error), "server_error");
  }

  // The error alternative has returned above, so the variant must hold a response here and the get
  // cannot throw.
  auto upstream = std::get<orvane_core::http_client::Response>(std::move(dispatched.outcome));
  http::Response reply;
  reply.status = upstream.status;
  reply.headers.reserve(upstream.headers.size());
  for (const auto& [name, value] : upstream.headers) {
    // Hop-by-hop headers describe the connection to the upstream, not the one to the client, so
    // they are not copied.
    if (orvane_core::http_client::is_hop_by_hop_header(name)) continue;
    // A line break in a value, or a colon, space or line break in a name, would change how the
    // header lines are read. One such header abandons the whole reply instead of being skipped.
    if (value.find_first_of("\r\n") != std::string::npos || name.find_first_of(":\r\n ") != std::string::npos) {
      co_return relay_build_error(fmt::format("invalid header value for '{}'", name));
    }
    reply.headers.add(name, value);
  }
  // The upstream's body and content type are relayed as they came.
  http::mark_foreign_body(reply);
  // Matching a substring lets parameters follow the type, as in "text/event-stream;
  // charset=utf-8".
  const auto content_type = upstream.header("content-type");
  const bool event_stream = content_type && http::plain_header_value(*content_type) &&
                            content_type->find("text/event-stream") != std::string::npos;

  // Outcome fields known now are filled before the body is read, because the streaming paths hand
  // the event over and return before the body has ended. The base event is moved away here and
  // must not be used below.
  audit::AuditEvent prefilled = labels.apply(std::move(base));
  prefilled.status_code = static_cast<std::int16_t>(upstream.status);
  prefilled.ts = now_utc();

  if (event_stream) {
    auto body_reader = upstream.body;
    // The filter goes beneath the auditing stream, so the audit sees the same filtered events as
    // the client. For an aggregate the type is that of the member that answered, not of the
    // aggregate.
    if (dispatched.serving_type == "mlx") body_reader = mlx_channel_filter(std::move(body_reader));
    reply.stream = make_auditing_stream(std::move(body_reader), state, std::move(prefilled), start);
    co_return reply;
  }
  // Plain dispatch leaves the flag empty, so just an aggregate's answer can be read whole here.
  if (dispatched.transform.value_or(false)) {
    auto read = upstream.body->read_all();
    auto text = co_await std::move(read);
    // Nothing has gone to the client yet, so a body that breaks off can still be turned into a 502
    // in place of the upstream's status.
    if (!text) {
      co_return envelope(502, text.error().description, "server_error");
    }
    audit::AuditEvent e = std::move(prefilled);
    e.latency_ms = ms_since(start);
    // The answer arrives in one piece, so the time to the first token equals the full latency.
    e.ttft_ms = e.latency_ms;
    std::optional<std::string> response_text;
    // A body that is not JSON still reaches the client unchanged; just the token counts and the
    // stored response are left out of the event.
    if (auto doc = orvane_core::json::parse(*text); doc) {
      const Json* usage = doc->is_object() && doc->contains("usage") ? &(*doc)["usage"] : nullptr;
      // A missing usage object, or a missing key within it, counts as 0 tokens.
      auto count = [&](const char* k) -> std::int32_t {
        if (!usage || !usage->is_object()) return 0;
        auto it = usage->find(k);
        return it == usage->end() ? 0 : read_i32(&*it);
      };
      e.prompt_tokens = count("prompt_tokens");
      e.completion_tokens = count("completion_tokens");
      e.total_tokens = count("total_tokens");
      response_text = orvane_core::json::dump(*doc);
    }
    // Copied rather than moved, since the classification below still reads response_text.
    e.response_raw = response_text;
    e.error_type = classify_error(static_cast<std::uint16_t>(upstream.status), std::nullopt,
                                  response_text ? std::optional<std::string_view>(*response_text) : std::nullopt);
    if (e.error_type) {
      log::warn(kTarget, "backend error classified",
                {log::field("backend", backend), log::field("error_type", *e.error_type),
                 log::field("status", upstream.status)});
    }
    fire_audit(state, std::move(e));
    // The text is moved out last, after the parsing above has read it. The client gets the
    // upstream's exact bytes, while the event holds the document written out again.
    reply.body = std::move(*text);
    co_return reply;
  }
  reply.stream = make_passthrough_stream(upstream.body, state, std::move(prefilled), start, state.store_prompts);
  co_return reply;
}

} // namespace

boost::asio::awaitable<http::Response> handler(const state::AppState& state, orvane_core::auth::AuthInfo auth,
                                               std::optional<http::Peer> peer, http::Headers headers, Json body) {
  // Taken before anything else, so that audited latencies include resolution and rewriting.
  const auto start = Clock::now();
  audit::AuditEvent base;
  base.api_key_id = std::move(auth.api_key_id);
  base.client_ip = client_address(headers, peer, state.trust_forwarded_for);

  // A null body is treated as an empty object, which has no model and therefore goes through
  // resolve under the name "unknown".
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) {
    co_return envelope(400, "Request body must be a JSON object", "invalid_request_error");
  }
  auto model_member = body.find("model");
  // Kept as a separate string because rewrite_body later overwrites "model" in the body, while the
  // audit labels still need the name as the client sent it.
  const std::string requested =
      model_member != body.end() && model_member->is_string() ? model_member->get<std::string>() : "unknown";
  // Model names reach the audit log and the hourly rollups: a long one is
  // refused before anything is stored.
  if (requested.size() > kModelNameLimit) {
    co_return envelope(400, fmt::format("Model name is longer than {} bytes", kModelNameLimit),
                       "invalid_request_error");
  }

  // 1. Resolution: which backend and which upstream model.
  auto resolution = resolve(state, requested, base, start);
  if (auto* refused = std::get_if<Refused>(&resolution)) {
    // The event is fired here because resolve just prepares it; refusals without one leave no
    // audit record.
    if (refused->event) fire_audit(state, std::move(*refused->event));
    co_return std::move(refused->response);
  }
  const auto resolved = std::get<Resolved>(std::move(resolution));

  // 2. Rewriting.
  rewrite_body(state, resolved, body);
  AuditLabels labels{.model_id = requested, .backend = resolved.backend, .served_model = resolved.upstream_model};
  // Taken after rewriting, so the stored body shows the resolved model and the merged defaults,
  // not the exact client request. It is a copy of its own, shared read-only from here on.
  if (state.store_prompts) labels.request_body = std::make_shared<const Json>(body);
  log::debug_event(kTarget, "routing resolved",
                   {log::field("route_ms", static_cast<std::int64_t>(ms_since(start))),
                    log::field("backend", resolved.backend), log::field("model", resolved.upstream_model),
                    log::field("backend_type", resolved.backend_type)});

  // 3. Dispatch, plain or through an aggregate.
  const auto adapter = health::find_adapter(*state.adapters->load(), resolved.backend);
  // Held by value in this frame, so the backing stays valid across the awaits of both attempts.
  const std::optional<adapters::AggregateBacking> backing = adapter ? adapter->as_aggregate() : std::nullopt;
  Dispatched dispatched;
  if (backing) {
    auto op = dispatch_aggregate(state, *backing, resolved, body, labels, base, start);
    auto done = co_await std::move(op);
    // A response here is the aggregate's 404, whose audit event has already been sent, so relay
    // must be skipped.
    if (auto* refusal = std::get_if<http::Response>(&done)) co_return std::move(*refusal);
    dispatched = std::get<Dispatched>(std::move(done));
  } else {
    auto op = dispatch_plain(adapter, resolved, body);
    dispatched = co_await std::move(op);
  }

  // 4. Relaying.
  auto op = relay(state, std::move(dispatched), labels, std::move(base), start);
  // Awaiting here instead of returning the operation keeps this frame alive while relay runs, and
  // relay holds references to the labels stored in it.
  co_return co_await std::move(op);
}

boost::asio::awaitable<http::Response> route(const state::AppState& state, http::Request& request) {
  // The body's share of the parse room goes when this returns: the document
  // is gone by then, before any streamed answer.
  auto body = co_await http::json_body(request);
  // The error is itself a finished response, so a body that cannot be read is answered before the
  // handler runs.
  if (!body) co_return std::move(body.error());
  // The request's headers and key are not read after its handler: they move.
  auto info = request.extensions.take<orvane_core::auth::AuthInfo>();
  auto op = handler(state, info ? std::move(*info) : orvane_core::auth::AuthInfo{}, request.peer,
                    std::move(request.headers), std::move(body->json));
  co_return co_await std::move(op);
}

} // namespace orvane_standalone::routes::v1::chat
