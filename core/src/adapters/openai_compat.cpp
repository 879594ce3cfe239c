/*
 * Sends chat, model list and health requests to one backend over HTTP and turns the answers into
 * results or errors. Each adapter takes its client from a process-wide pool when it is built, and
 * request() gives every call the same URL prefix and bearer header. Successful chat bodies pass
 * through unread, while error bodies are read whole when a key is set, so that the key can be
 * removed.
 */
#include "core/src/adapters/openai_compat.hpp"

#include <map>
#include <mutex>

#include "core/src/test_limits.hpp"

namespace orvane_core::adapters {

bool is_local_engine_type(std::string_view t) {
  return t == "mlx" || t == "ollama" || t == "llamacpp" || t == "lmstudio";
}

AdapterPtr build_adapter(std::string name, std::string backend_type, std::string base_url,
                         std::optional<std::string> api_key) {
  // Worked out before backend_type is moved into the constructor call below.
  const bool transform = is_local_engine_type(backend_type);
  return std::make_shared<openai_compat::OpenAiCompatAdapter>(
      std::move(name), std::move(backend_type), std::move(base_url), transform, std::move(api_key));
}

namespace openai_compat {

namespace client_pool {
namespace {
std::mutex pool_mutex;
// The map is built on first use. Callers must hold pool_mutex for as long as they use the
// reference.
std::map<std::pair<std::string, std::string>, std::shared_ptr<http_client::Client>>& pool() {
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<http_client::Client>> p;
  return p;
}
} // namespace

// Lookup and insertion happen under one lock, so two adapters built at once for the same pair
// cannot create two clients. The settings are applied only when the client is created; later calls
// get it as it is.
std::shared_ptr<http_client::Client> get(const std::string& backend_type, const std::string& base_url) {
  std::lock_guard lock(pool_mutex);
  auto& p = pool();
  auto key = std::make_pair(backend_type, base_url);
  if (auto it = p.find(key); it != p.end()) return it->second;
  http_client::ClientSettings s;
  if (is_local_engine_type(backend_type)) {
    s.max_idle_per_host = 0;
    s.idle_timeout = std::chrono::milliseconds(1);
  } else if (const auto limit = test_time_limit()) {
    s.idle_timeout = *limit;
  }
  auto client = http_client::Client::create(s);
  p.emplace(std::move(key), client);
  return client;
}

std::size_t size() {
  std::lock_guard lock(pool_mutex);
  return pool().size();
}
} // namespace client_pool

// The arguments have been moved from by the time the client is fetched, so the lookup uses the
// members. This relies on client_ being declared after backend_type_ and base_url_, because
// members are initialised in declaration order.
OpenAiCompatAdapter::OpenAiCompatAdapter(std::string name, std::string backend_type, std::string base_url,
                                         bool transform_enabled, std::optional<std::string> api_key)
    : name_(std::move(name)),
      backend_type_(std::move(backend_type)),
      base_url_(std::move(base_url)),
      transform_enabled_(transform_enabled),
      api_key_(std::move(api_key)),
      client_(client_pool::get(backend_type_, base_url_)) {}

http_client::Request OpenAiCompatAdapter::request(std::string method, std::string path) const {
  http_client::Request r;
  r.method = std::move(method);
  r.url = base_url_ + path;  // plain concatenation: a trailing "/" gives "//"
  if (api_key_) r.headers.emplace_back("Authorization", "Bearer " + *api_key_);
  return r;
}

namespace {

// A body already read whole.
class TextBody final : public http_client::BodyReader {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, http_client::TransportError>> next() override {
    co_return take();
  }
  std::optional<std::expected<std::optional<std::string>, http_client::TransportError>> try_next() override {
    return take();
  }

 private:
  // Hands out the text once, then an empty optional to mark the end. An empty text still comes out
  // once as an empty chunk before that end.
  std::expected<std::optional<std::string>, http_client::TransportError> take() {
    if (done_) return std::optional<std::string>();
    done_ = true;
    return std::optional<std::string>(std::move(text_));
  }
  std::string text_;
  bool done_ = false;
};

// Error bodies of this size at most are read to look for the key.
constexpr std::size_t kErrorBodyLimit = 4 * 1024 * 1024;

} // namespace

std::string redact(std::string text, std::string_view secret) {
  // An empty string matches at every position, so without this check the marker would be inserted
  // again and again.
  if (secret.empty()) return text;
  static constexpr std::string_view kRedacted = "[redacted]";
  // The search resumes after the inserted marker. A secret such as "red" occurs inside
  // "[redacted]" and would otherwise be found there forever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

boost::asio::awaitable<std::expected<http_client::Response, AdapterError>>
OpenAiCompatAdapter::chat_completions(const json::Json& body) const {
  auto r = request("POST", "/v1/chat/completions");
  r.headers.emplace_back("content-type", "application/json");
  r.body = json::dump(body);
  auto resp = co_await client_->send(std::move(r));
  if (!resp) co_return std::unexpected(AdapterError::from(resp.error()));
  // Only this branch waits for the whole body. Other responses go back with the body unread, so a
  // streamed answer can be relayed as it arrives.
  if (resp->status >= 400 && api_key_ && !api_key_->empty()) {
    // Some providers echo the credential in their error text: it is taken
    // out before the body is relayed or stored.
    auto read = resp->body->read_all(kErrorBodyLimit);
    auto text = co_await std::move(read);
    // If the error body cannot be read, the caller gets a transport error and the HTTP status is
    // lost.
    if (!text) co_return std::unexpected(AdapterError::from(text.error()));
    // Only the body is swapped; the status and headers stay those of the backend.
    resp->body = std::make_shared<TextBody>(redact(std::move(*text), *api_key_));
  }
  co_return std::move(*resp);
}

// The status is not looked at. A body that is not JSON is an error, while JSON of another shape
// gives an empty list.
boost::asio::awaitable<std::expected<std::vector<std::string>, AdapterError>>
OpenAiCompatAdapter::list_models() const {
  auto op = client_->send(request("GET", "/v1/models"));
  auto resp = co_await std::move(op);
  if (!resp) co_return std::unexpected(AdapterError::from(resp.error()));
  auto text = co_await resp->body->read_all();
  if (!text) co_return std::unexpected(AdapterError::from(text.error()));
  auto doc = json::parse(*text);
  if (!doc) co_return std::unexpected(AdapterError{"model list is not JSON: " + doc.error().message()});
  std::vector<std::string> ids;
  if (!doc->is_object()) co_return ids;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) co_return ids;
  // Entries without a string id are skipped: {"data":[{"id":"a"},{"id":7},3]} yields just "a".
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id != m.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

boost::asio::awaitable<bool> OpenAiCompatAdapter::health_check() const {
  auto r = request("GET", "/v1/models");
  // This is the only call that sets its own timeout; the other two keep the default of the
  // request.
  r.timeout = std::chrono::seconds(5);
  auto op = client_->send(std::move(r));
  auto resp = co_await std::move(op);
  // A transport failure also counts as unhealthy, and the body is left unread.
  co_return resp && resp->status >= 200 && resp->status <= 299;
}

} // namespace openai_compat
} // namespace orvane_core::adapters
