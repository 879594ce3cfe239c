#include "core/src/http_client/client.hpp"

#include <atomic>
#include <cctype>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "core/src/http_client/engine.hpp"
#include "core/src/http_client/exchange.hpp"
#include "core/src/http_client/headers.hpp"
#include "core/src/http_client/plain.hpp"
#include "core/src/text.hpp"

namespace orvane_core::http_client {

namespace asio = boost::asio;
using detail::Engine;
using detail::Exchange;
using detail::PreparedRequest;

namespace {


// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Tab is the only control character a field value may hold; CR or LF would
// let a value smuggle extra headers or a second request.
bool is_field_value(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool has_allowed_scheme(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      const std::string s = orvane_core::text::ascii_lower(scheme);
      ok = s == "http" || s == "https";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return ok;
}

std::unexpected<TransportError> builder_error(std::string_view what) {
  return std::unexpected(TransportError{TransportErrorKind::invalid_request, "builder error: " + std::string(what)});
}

// `url_read` says the URL was already read as a plain http one.
std::expected<PreparedRequest, TransportError> prepare(Request request, const ClientSettings& settings,
                                                       bool url_read) {
  if (!is_token(request.method)) return builder_error("invalid method");
  for (char c : request.url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return builder_error("invalid URL");
  }
  if (!url_read && !has_allowed_scheme(request.url)) return builder_error("invalid URL");

  PreparedRequest out;
  out.header_lines.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return builder_error("invalid header name");
    if (!is_field_value(value)) return builder_error("invalid header value");
    if (orvane_core::text::ascii_lower(name) == "content-type") out.has_content_type = true;
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
    out.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  out.method = std::move(request.method);
  out.url = std::move(request.url);
  out.body = std::move(request.body);
  out.timeout = request.timeout.value_or(settings.total_timeout);
  return out;
}

const TransportError& cancelled_error() {
  static const TransportError e{TransportErrorKind::cancelled, "request cancelled"};
  return e;
}

// Owns a running transfer for its consumer: dropping it aborts the transfer.
class Ticket {
 public:
  Ticket(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> exchange)
      : engine_(std::move(engine)), exchange_(std::move(exchange)) {}
  Ticket(Ticket&&) = default;
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (!exchange_) return;
    bool over = false;
    {
      std::lock_guard lock(exchange_->mu);
      over = exchange_->finished || exchange_->error;
    }
    if (!over) engine_->cancel(exchange_);
  }
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  const std::shared_ptr<Exchange>& exchange() const { return exchange_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Exchange> exchange_;
};

using Chunk = std::expected<std::optional<std::string>, TransportError>;

// What the exchange holds for its reader right now: data (everything
// buffered, as one chunk), the end or the failure; none while the transfer
// is still under way.
std::optional<Chunk> take_ready(Engine& engine, const std::shared_ptr<Exchange>& ex) {
  std::optional<std::string> chunk;
  bool resume = false;
  {
    std::lock_guard lock(ex->mu);
    if (!ex->data.empty()) {
      chunk.emplace(std::move(ex->data));
      ex->data.clear();
      resume = std::exchange(ex->paused, false);
    } else if (ex->error) {
      return Chunk(std::unexpected(*ex->error));
    } else if (ex->finished) {
      return Chunk(std::optional<std::string>{});
    } else {
      return std::nullopt;
    }
  }
  if (resume) engine.unpause(ex);
  return Chunk(std::move(chunk));
}

asio::awaitable<Chunk> pull(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> ex) {
  for (;;) {
    if (auto ready = take_ready(*engine, ex)) co_return std::move(*ready);
    bool cancelled = false;
    {
      std::lock_guard lock(ex->mu);
      cancelled = ex->cancelled;
    }
    if (cancelled) {
      engine->cancel(ex);
      co_return std::unexpected(cancelled_error());
    }
    co_await ex->wait();
  }
}

class CurlBodyReader final : public BodyReader {
 public:
  explicit CurlBodyReader(Ticket ticket) : ticket_(std::move(ticket)) {}
  asio::awaitable<Chunk> next() override {
    // A free coroutine holding its own references, so it stays valid even if
    // the reader is dropped while suspended.
    return pull(ticket_.engine(), ticket_.exchange());
  }

  std::optional<Chunk> try_next() override { return take_ready(*ticket_.engine(), ticket_.exchange()); }

 private:
  Ticket ticket_;
};

// What a client's coroutines share: its settings and its engines, one per
// execution context it has been used on.
class ClientCore {
 public:
  explicit ClientCore(ClientSettings settings) : settings_(std::move(settings)), id_(next_id()) {}

  const ClientSettings& settings() const { return settings_; }

  // The libcurl engine for the context behind `ex`; null once the client
  // (or the context) has shut down.
  std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex) { return on_context(ex, engines_); }

  // The built-in client's pool for the context behind `ex`; the same.
  std::shared_ptr<detail::PlainPool> pool_for(const asio::any_io_executor& ex) { return on_context(ex, pools_); }

  void close() {
    std::vector<std::weak_ptr<Engine>> engines;
    std::vector<std::weak_ptr<detail::PlainPool>> pools;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      engines.swap(engines_);
      pools.swap(pools_);
    }
    for (auto& weak : engines) {
      if (auto engine = weak.lock()) engine->stop();
    }
    for (auto& weak : pools) {
      if (auto pool = weak.lock()) pool->stop();
    }
  }

 private:
  template <typename T>
  std::shared_ptr<T> on_context(const asio::any_io_executor& ex, std::vector<std::weak_ptr<T>>& made) {
    auto& context = asio::query(ex, asio::execution::context);
    auto& service = asio::use_service<detail::PerContext<T>>(context);
    bool created = false;
    auto item = service.get(id_, settings_, ex, created);
    if (item && created) {
      std::lock_guard lock(mu_);
      if (closed_) {
        item->stop();
        return nullptr;
      }
      made.push_back(item);
    }
    return item;
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
  }

  const ClientSettings settings_;
  const std::uint64_t id_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Engine>> engines_;
  std::vector<std::weak_ptr<detail::PlainPool>> pools_;
};

// The origin the built-in client can serve the request at, if any.
std::optional<detail::PlainOrigin> plain_route(const Request& request, const ClientSettings& settings) {
  if (!settings.builtin_plain_http || detail::environment_proxies_http()) return std::nullopt;
  for (const auto& [name, value] : request.headers) {
    // A caller's header that would change the framing or the connection's
    // reuse: such requests go through libcurl.
    if (is_hop_by_hop_header(name)) return std::nullopt;
  }
  return detail::plain_origin(request.url);
}

asio::awaitable<std::expected<Response, TransportError>> exchange_head(std::shared_ptr<ClientCore> core,
                                                                        Request request) {
  auto origin = plain_route(request, core->settings());
  auto prepared = prepare(std::move(request), core->settings(), origin.has_value());
  if (!prepared) co_return std::unexpected(prepared.error());
  auto executor = co_await asio::this_coro::executor;
  if (origin) {
    auto pool = core->pool_for(executor);
    if (!pool) {
      co_return std::unexpected(
          TransportError{TransportErrorKind::shut_down, "error sending request: the HTTP client was shut down"});
    }
    auto op = detail::send_plain(std::move(pool), std::move(*origin), std::move(*prepared));
    co_return co_await std::move(op);
  }
  auto engine = core->engine_for(executor);
  if (!engine) {
    co_return std::unexpected(
        TransportError{TransportErrorKind::shut_down, "error sending request: the HTTP client was shut down"});
  }
  auto ex = std::make_shared<Exchange>();
  // Aborts the transfer if this coroutine ends (or is destroyed) before the
  // reader takes it over.
  Ticket ticket(engine, ex);
  engine->start(ex, std::move(*prepared));
  for (;;) {
    {
      std::lock_guard lock(ex->mu);
      if (ex->head_ready) {
        Response response;
        response.status = ex->status;
        response.headers = std::move(ex->headers);
        ex->headers.clear();
        response.body = std::make_shared<CurlBodyReader>(std::move(ticket));
        co_return response;
      }
      if (ex->error) co_return std::unexpected(*ex->error);
      if (ex->cancelled) co_return std::unexpected(cancelled_error());
    }
    co_await ex->wait();
  }
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientSettings settings) : core_(std::make_shared<ClientCore>(std::move(settings))) {}
  ~CurlClient() override { core_->close(); }

  asio::awaitable<std::expected<Response, TransportError>> send(Request request) override {
    // Transfers hold the core and their engine, not the client, so the
    // client may go away while they are awaited.
    return exchange_head(core_, std::move(request));
  }

 private:
  std::shared_ptr<ClientCore> core_;
};

} // namespace

asio::awaitable<std::expected<std::string, TransportError>> BodyReader::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    if ((*chunk)->size() > limit - out.size()) {
      co_return std::unexpected(TransportError{TransportErrorKind::body_too_large,
                                               "error decoding response body: body larger than " +
                                                   std::to_string(limit) + " bytes"});
    }
    out += **chunk;
  }
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = name[i] == std::tolower(static_cast<unsigned char>(lower_name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

std::shared_ptr<Client> Client::create(ClientSettings settings) {
  global_init();
  return std::make_shared<CurlClient>(std::move(settings));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace orvane_core::http_client
