/*
 * Serves the two Messages routes. messages_route() reads the JSON body and passes it to handler(),
 * which validates and translates it, awaits the chat handler in-process and gives the reply to
 * translate_reply(). That function answers with a translated stream, a message or an error
 * envelope. The token count route never reaches the chat handler: it works out an estimate from
 * the body alone. Both routes require the AuthInfo extension on the request before they read the
 * body.
 */
#include "standalone/src/routes/v1/anthropic/handler.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "standalone/src/http/json_body.hpp"
#include "standalone/src/routes/v1/anthropic/errors.hpp"
#include "standalone/src/routes/v1/anthropic/stream.hpp"
#include "standalone/src/routes/v1/anthropic/translate.hpp"
#include "standalone/src/routes/v1/anthropic/types.hpp"
#include "standalone/src/routes/v1/chat.hpp"

namespace orvane_standalone::anthropic {

namespace asio = boost::asio;
namespace log = orvane_core::log;
using errors::AnthropicErrorKind;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::anthropic";

// Matches a substring, so parameters as in "text/event-stream; charset=utf-8" do no harm. A
// missing content type counts as not a stream.
bool is_event_stream(const http::Headers& headers) {
  auto ct = headers.get("content-type");
  return ct && http::plain_header_value(*ct) && ct->find("text/event-stream") != std::string_view::npos;
}

// A plain body handed out as one chunk, for a reply that says it is an event
// stream but came without a streamed body.
class OneShot final : public http::BodyStream {
 public:
  explicit OneShot(std::string body) : body_(std::move(body)) {}
  // The flag is set before the body is moved out, so every later call reports the end and never an
  // emptied chunk.
  asio::awaitable<http::StreamItem> next() override {
    if (sent_) co_return http::StreamItem::end();
    sent_ = true;
    co_return http::StreamItem::chunk(std::move(body_));
  }

 private:
  std::string body_;
  bool sent_ = false;
};

// Walks the value recursively. Only string values count: object keys, numbers, booleans and null
// add nothing. The three skipped keys are skipped at every depth along with all beneath them, so
// {"role":"user","content":"abcd"} counts 4.
std::uint64_t text_len(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: {
      // Unicode scalar values: every byte that does not continue a sequence.
      std::uint64_t n = 0;
      // Continuation bytes have the form 10xxxxxx. "é" is C3 A9, of which only C3 is counted,
      // giving 1.
      for (unsigned char c : v.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
      return n;
    }
    case Json::value_t::array: {
      std::uint64_t n = 0;
      for (const auto& e : v) n += text_len(e);
      return n;
    }
    case Json::value_t::object: {
      std::uint64_t n = 0;
      for (const auto& [key, value] : v.items()) {
        if (key == "type" || key == "role" || key == "model") continue;
        n += text_len(value);
      }
      return n;
    }
    default:
      return 0;
  }
}

// Answers in plain text, not in the Anthropic envelope.
http::Response missing_auth() {
  return http::Response::text(500, "Missing request extension: Extension of type `orvane_core::auth::AuthInfo` "
                                   "was not found. Perhaps you forgot to add it?");
}

} // namespace

// Takes the reply by value because it moves the stream or body out of it. The model name is the
// one shown to the client in the translated answer.
asio::awaitable<http::Response> translate_reply(http::Response reply, std::string model) {
  if (is_event_stream(reply.headers)) {
    std::shared_ptr<http::BodyStream> upstream =
        reply.stream ? std::move(reply.stream) : std::make_shared<OneShot>(std::move(reply.body));
    // Starts from a fresh response, so neither the chat reply's status nor its other headers reach
    // the client on this path.
    http::Response out;
    out.status = 200;
    out.headers.add("content-type", "text/event-stream");
    out.headers.add("cache-control", "no-cache");
    out.stream = translate_stream::make_anthropic_stream(std::move(upstream), std::move(model));
    co_return out;
  }

  std::string text;
  if (reply.stream) {
    std::shared_ptr<http::BodyStream> body = std::move(reply.stream);
    for (;;) {
      auto op = body->next();
      http::StreamItem item = co_await std::move(op);
      if (item.kind == http::StreamItem::Kind::End) break;
      if (item.kind == http::StreamItem::Kind::Error) {
        co_return errors::error_response(AnthropicErrorKind::Api, "failed to read upstream body: " + item.error);
      }
      // Compares with the room left, which cannot wrap because text never grows past the limit.
      // With 10485000 bytes held, a chunk of 760 still fits and one of 761 is refused before it is
      // appended.
      if (item.data.size() > kReplyLimit - text.size()) {
        co_return errors::error_response(AnthropicErrorKind::Api, "failed to read upstream body: length limit exceeded");
      }
      text += item.data;
    }
  } else {
    text = std::move(reply.body);
    if (text.size() > kReplyLimit) {
      co_return errors::error_response(AnthropicErrorKind::Api, "failed to read upstream body: length limit exceeded");
    }
  }

  // A parse failure is not an error yet: it turns a 2xx reply into an Api error, but for other
  // statuses the raw text is still usable as the message.
  auto doc = orvane_core::json::parse(text);
  if (reply.status >= 200 && reply.status <= 299) {
    if (!doc) {
      co_return errors::error_response(AnthropicErrorKind::Api,
                                       "upstream returned malformed JSON: " + doc.error().message());
    }
    auto message = translate_resp::translate_response(*doc, std::move(model));
    co_return http::Response::json(200, types::to_json_text(message));
  }
  // Not valid JSON: the text itself, as a JSON string, becomes the message.
  const Json value = doc ? std::move(*doc) : Json(errors::from_utf8_lossy(text));
  auto envelope = errors::map_upstream_error(static_cast<std::uint16_t>(reply.status), value);
  // The status is passed through and not taken from status_of(): a 503 reply stays 503 with type
  // "overloaded_error", although that kind's own status is 529.
  co_return http::Response::json(reply.status, orvane_core::json::dump(envelope));
}

// Refuses a bad request with 400 before the chat handler is called, so such a request never gets
// that far. The state is only referenced and must outlive the coroutine.
asio::awaitable<http::Response> handler(const state::AppState& state, orvane_core::auth::AuthInfo auth,
                                        std::optional<http::Peer> peer, http::Headers headers, Json body) {
  auto request = types::read_messages_request(body);
  if (!request) {
    log::debug_event(kTarget, "messages request refused", {log::field("error", request.error())});
    co_return errors::error_response(AnthropicErrorKind::InvalidRequest,
                                     "Invalid Anthropic request body: " + request.error());
  }
  auto translated = translate_req::translate_request(std::move(*request));
  if (!translated) {
    co_return errors::error_response(AnthropicErrorKind::InvalidRequest,
                                     "document content blocks are not supported on local backends");
  }
  // Kept aside because the reply is translated after the call, and the answer has to name this
  // model.
  std::string model = translated->model;
  auto call = routes::v1::chat::handler(state, std::move(auth), std::move(peer), std::move(headers),
                                        std::move(translated->body));
  http::Response reply = co_await std::move(call);
  auto translate = translate_reply(std::move(reply), std::move(model));
  http::Response out = co_await std::move(translate);
  co_return out;
}

// Two messages with 41 characters of text give 3 * 2 + 41 / 4 = 16, the division rounding down.
// Messages without any text give 0, as the per-message share is added only once some text was
// found.
std::uint64_t estimate_input_tokens(const Json& body) {
  std::uint64_t chars = 0;
  std::uint64_t messages = 0;
  if (body.is_object()) {
    for (const char* key : {"system", "messages", "tools"}) {
      if (auto it = body.find(key); it != body.end()) chars += text_len(*it);
    }
    // A "messages" value that is not an array still adds its text above but no per-message share.
    if (auto it = body.find("messages"); it != body.end() && it->is_array()) messages = it->size();
  }
  if (chars == 0) return 0;
  // The floor matters when there is text but no message: a "system" of three characters alone
  // would round down to 0.
  return std::max<std::uint64_t>(1, 3 * messages + chars / 4);
}

http::Response count_tokens(const Json& body) {
  return http::Response::json(200, orvane_core::json::dump(Json{{"input_tokens", estimate_input_tokens(body)}}));
}

namespace {

// The state reference points at the copy held by the with_state() closure. AuthInfo and headers
// are copied into the call, leaving the request intact.
asio::awaitable<http::Response> messages_route(const state::AppState& state, http::Request& request) {
  const auto* info = request.extensions.get<orvane_core::auth::AuthInfo>();
  if (!info) co_return missing_auth();
  auto body = co_await http::json_body(request);
  // The error of json_body() is already a complete response and goes out as it is.
  if (!body) co_return std::move(body.error());
  auto op = handler(state, *info, request.peer, request.headers, std::move(body->json));
  http::Response out = co_await std::move(op);
  co_return out;
}

asio::awaitable<http::Response> count_tokens_route(http::Request& request) {
  // Only the presence of AuthInfo matters here; its content is not used.
  if (!request.extensions.get<orvane_core::auth::AuthInfo>()) co_return missing_auth();
  auto body = co_await http::json_body(request);
  if (!body) co_return std::move(body.error());
  co_return count_tokens(body->json);
}

} // namespace

// The count row goes in without with_state() because its handler needs no state.
routes::Table routes(const state::AppState& state) {
  using routes::Access;
  return {
      {"POST", "/v1/messages", Access::api_key, routes::with_state(state, messages_route)},
      {"POST", "/v1/messages/count_tokens", Access::api_key, count_tokens_route},
  };
}

} // namespace orvane_standalone::anthropic
