#pragma once
// One adapter per backend: the gateway's only way to reach it. Adapters are
// immutable and shared; a changed backend gets a new adapter.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/http_client/client.hpp"
#include "core/src/json.hpp"

namespace orvane_core::adapters {

struct AggregateBacking {
  std::string main_backend;
  std::string main_model;
  std::string fallback_backend;
  std::string fallback_model;
};

// A failure before any response head arrived: the client's description, and
// the client's kind when the transport failed (none for the adapter's own
// refusals, such as a model list that is not JSON).
struct AdapterError {
  std::string message;
  std::optional<http_client::TransportErrorKind> transport;

  static AdapterError from(const http_client::TransportError& e) { return {e.description, e.kind}; }
};

class BackendAdapter {
 public:
  virtual ~BackendAdapter() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& backend_type() const = 0;
  virtual const std::string& base_url() const = 0;
  virtual bool transform_enabled() const = 0;
  // POST <base>/v1/chat/completions; any status is a response, its body unread.
  virtual boost::asio::awaitable<std::expected<http_client::Response, AdapterError>> chat_completions(
      const json::Json& body) const = 0;
  // GET <base>/v1/models: the "id" strings of "data", in order.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, AdapterError>> list_models() const = 0;
  // GET <base>/v1/models within 5 s answered 200..299.
  virtual boost::asio::awaitable<bool> health_check() const = 0;
  virtual std::optional<AggregateBacking> as_aggregate() const { return std::nullopt; }
};

using AdapterPtr = std::shared_ptr<const BackendAdapter>;

// "mlx", "ollama", "llamacpp", "lmstudio" (byte for byte).
bool is_local_engine_type(std::string_view backend_type);

AdapterPtr build_adapter(std::string name, std::string backend_type, std::string base_url,
                         std::optional<std::string> api_key);
AdapterPtr build_aggregate_adapter(std::string name, std::string main_backend, std::string main_model,
                                   std::string fallback_backend, std::string fallback_model);

} // namespace orvane_core::adapters
