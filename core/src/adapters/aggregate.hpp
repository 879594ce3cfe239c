/*
 * Declares the adapter for such a pair and the data used to judge a request sent through it. Each
 * attempt is summed up in an AttemptSummary, and decide_aggregate turns one or two of these into
 * an AggregateDecision.
 */
#pragma once
// A virtual backend: a main and a fallback backing, each a backend and a model.
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/adapters/adapter.hpp"

namespace orvane_core::adapters::aggregate {

class AggregateAdapter : public BackendAdapter {
 public:
  AggregateAdapter(std::string name, std::string main_backend, std::string main_model,
                   std::string fallback_backend, std::string fallback_model);

  const std::string& name() const override { return name_; }
  const std::string& backend_type() const override;
  const std::string& base_url() const override;
  bool transform_enabled() const override { return false; }
  boost::asio::awaitable<std::expected<http_client::Response, AdapterError>> chat_completions(
      const json::Json& body) const override;
  boost::asio::awaitable<std::expected<std::vector<std::string>, AdapterError>> list_models() const override;
  boost::asio::awaitable<bool> health_check() const override;
  // Returns a copy of the pair; a non-empty result is what tells an aggregate from an ordinary
  // adapter.
  std::optional<AggregateBacking> as_aggregate() const override { return backing_; }

 private:
  std::string name_;
  AggregateBacking backing_;
};

// What one backing's attempt came to.
struct AttemptSummary {
  bool reached = false;                 // its adapter existed and was called
  std::optional<std::uint16_t> status;  // when it answered
  bool served = false;                  // status_counts_as_served(status)
};

struct AggregateDecision {
  enum class Kind { ServedByMain, ServedByFallback, NoServingBackend };
  Kind kind = Kind::NoServingBackend;
  // Name of the backend that answered, empty for NoServingBackend.
  std::optional<std::string> source;
  // Set only when the main backing answered without serving. It stays empty when main served, was
  // not reached or gave no status.
  std::optional<std::uint16_t> main_status;
  // True whenever the main backing did not serve, even if no fallback was tried.
  bool fallback = false;
};

bool status_counts_as_served(std::uint16_t status);
AggregateDecision decide_aggregate(const AttemptSummary& main, const std::optional<AttemptSummary>& fallback,
                                   const AggregateBacking& backing);

} // namespace orvane_core::adapters::aggregate
