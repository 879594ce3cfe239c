#pragma once
// The adapter of every real backend: OpenAI-compatible HTTP to its base URL.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/adapters/adapter.hpp"

namespace orvane_core::adapters::openai_compat {

namespace client_pool {
// One client per (backend type, base URL), shared by every adapter of that
// pair for the life of the process, so rebuilt adapters keep their pooled
// connections. Local engines keep no idle connections.
std::shared_ptr<http_client::Client> get(const std::string& backend_type, const std::string& base_url);
std::size_t size();
} // namespace client_pool

// `text` with every occurrence of `secret` replaced by "[redacted]".
std::string redact(std::string text, std::string_view secret);

class OpenAiCompatAdapter : public BackendAdapter {
 public:
  OpenAiCompatAdapter(std::string name, std::string backend_type, std::string base_url,
                      bool transform_enabled, std::optional<std::string> api_key);

  const std::string& name() const override { return name_; }
  const std::string& backend_type() const override { return backend_type_; }
  const std::string& base_url() const override { return base_url_; }
  bool transform_enabled() const override { return transform_enabled_; }
  boost::asio::awaitable<std::expected<http_client::Response, AdapterError>> chat_completions(
      const json::Json& body) const override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, AdapterError>> list_models() const override;
  boost::asio::awaitable<bool> health_check() const override;

  const std::shared_ptr<http_client::Client>& client() const { return client_; }

 private:
  http_client::Request request(std::string method, std::string path) const;

  std::string name_;
  std::string backend_type_;
  std::string base_url_;
  bool transform_enabled_;
  std::optional<std::string> api_key_;
  std::shared_ptr<http_client::Client> client_;
};

} // namespace orvane_core::adapters::openai_compat
