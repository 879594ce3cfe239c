#pragma once
// The gateway's HTTP vocabulary, shared by the server (HTTP/1.1 and HTTP/2),
// the router, middleware and handlers. Nothing here depends on Beast.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/json_budget.hpp"

namespace orvane_standalone::http {

namespace asio = boost::asio;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first field of that name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void reserve(std::size_t count);
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The client's end of the connection.
struct Peer {
  std::string ip;      // usual text form; IPv4-mapped IPv6 stays "::ffff:a.b.c.d"
  std::uint16_t port = 0;
};

// Typed values that middleware attaches for the handler (one per type).
class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // Moves the value out, for its last reader; none when it is not there.
  template <typename T>
  std::optional<T> take() {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return std::nullopt;
    T* held = std::any_cast<T>(&it->second);
    if (!held) return std::nullopt;
    std::optional<T> out(std::move(*held));
    values_.erase(it);
    return out;
  }

 private:
  std::map<std::type_index, std::any> values_;
};

// Memory that parsed JSON bodies share over every connection, and how long
// a body may wait for room in it (see json_body.hpp).
struct ParseRoom {
  std::shared_ptr<orvane_core::json::ParseBudget> budget;  // none: only each document is bounded
  std::chrono::milliseconds wait{0};
};

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the raw request target
  std::string path;     // target before '?', not decoded
  std::string query;    // target after '?', not decoded; empty when none
  Headers headers;
  std::string body;     // read only after middleware has let the request through
  std::optional<Peer> peer;
  // Route parameters by name, percent-decoded; filled by the router.
  std::map<std::string, std::string> params;
  Extensions extensions;
  bool http2 = false;
  // The port the connection came in on (the gateway's listening port).
  std::uint16_t local_port = 0;
  // Set by the server; a request built by hand has none.
  ParseRoom parse_room;
};

// One item of a streamed response body.
struct StreamItem {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;     // Data: bytes to send
  std::string error;    // Error: why the body ends abnormally (logged, not sent)

  static StreamItem chunk(std::string d) { return {Kind::Data, std::move(d), {}}; }
  static StreamItem end() { return {Kind::End, {}, {}}; }
  static StreamItem failure(std::string e) { return {Kind::Error, {}, std::move(e)}; }
};

// A pull-based response body: the server asks for the next item when it can
// write it, so a slow client slows the producer down. After End or Error the
// stream is not asked again. Dropping the stream before End means the client
// went away; the producer must then release what it holds.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual asio::awaitable<StreamItem> next() = 0;
  // Items the producer already holds and can hand over without waiting
  // (for coalescing several into one write). Default: none.
  virtual std::optional<StreamItem> try_next() { return std::nullopt; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Bytes that outlive the server (files compiled into the executable): when
  // set, they are the body in place of `body` and are written from where
  // they lie, never copied into the response.
  std::optional<std::string_view> static_body;
  // When set, the body is written chunk by chunk as items arrive, and `body`
  // is ignored. An Error item ends the response abnormally (HTTP/1.1: the
  // connection is closed without the final chunk; HTTP/2: RST_STREAM).
  std::shared_ptr<BodyStream> stream;

  static Response text(int status, std::string body);   // text/plain; charset=utf-8
  static Response json(int status, std::string body);   // application/json
  static Response empty(int status);                    // no body, no content type
  // `bytes` must outlive the server (static storage).
  static Response borrowed(int status, std::string_view bytes);

  // The body as sent when it is not streamed.
  std::string_view body_view() const { return static_body ? *static_body : std::string_view(body); }
};

// Marks an answer whose body is text from outside the gateway (a fetched
// catalog, an upstream's reply): a browser that opens it directly runs none
// of its script with the console's rights and never guesses another type.
void mark_foreign_body(Response& response);

// Visible ASCII, spaces and tabs only: a header value that can be read as
// text (obs-text and control bytes are not).
bool plain_header_value(std::string_view value);

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Runs after the head of the request has arrived and before its body is read.
// Returns a response to refuse the request (the handler never runs and the
// body is never read), or nothing to let it through, possibly after adding
// extensions.
using Middleware = std::function<asio::awaitable<std::optional<Response>>(Request&)>;

// Largest request body accepted by default: 10 MiB. A route may set a
// smaller limit of its own.
inline constexpr std::size_t kBodyLimit = 10485760;
// The limit of routes that take small bodies (sign-in, set-up, sessions).
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;


} // namespace orvane_standalone::http
