/*
 * Represents a pair of backings as one adapter and works out which of them answered a request. The
 * adapter sends nothing itself: a chat request gets an error, the model list is empty and the
 * health check is false. A caller takes the pair from as_aggregate(), tries the backings on its
 * own and passes summaries of the attempts to decide_aggregate.
 */
#include "core/src/adapters/aggregate.hpp"

namespace orvane_core::adapters {

AdapterPtr build_aggregate_adapter(std::string name, std::string main_backend, std::string main_model,
                                   std::string fallback_backend, std::string fallback_model) {
  return std::make_shared<aggregate::AggregateAdapter>(std::move(name), std::move(main_backend),
                                                       std::move(main_model), std::move(fallback_backend),
                                                       std::move(fallback_model));
}

namespace aggregate {

AggregateAdapter::AggregateAdapter(std::string name, std::string main_backend, std::string main_model,
                                   std::string fallback_backend, std::string fallback_model)
    : name_(std::move(name)),
      backing_{std::move(main_backend), std::move(main_model), std::move(fallback_backend),
               std::move(fallback_model)} {}

const std::string& AggregateAdapter::backend_type() const {
  // The interface returns a reference, so the string has to outlive the call; a local would
  // dangle.
  static const std::string type = "aggregate";
  return type;
}

const std::string& AggregateAdapter::base_url() const {
  static const std::string empty;
  return empty;
}

boost::asio::awaitable<std::expected<http_client::Response, AdapterError>> AggregateAdapter::chat_completions(
    const json::Json&) const {
  co_return std::unexpected(AdapterError{
      "aggregate '" + name_ +
      "' is virtual — resolve its backings in the router, do not call chat_completions directly"});
}

boost::asio::awaitable<std::expected<std::vector<std::string>, AdapterError>> AggregateAdapter::list_models()
    const {
  co_return std::vector<std::string>{};
}

boost::asio::awaitable<bool> AggregateAdapter::health_check() const { co_return false; }

bool status_counts_as_served(std::uint16_t status) { return status >= 200 && status <= 299; }

// The main backing wins only with a 2xx answer. For a fallback it is enough to have been reached:
// main 503 and fallback 500 gives ServedByFallback with main_status 503.
AggregateDecision decide_aggregate(const AttemptSummary& main, const std::optional<AttemptSummary>& fallback,
                                   const AggregateBacking& backing) {
  if (main.reached && main.served) {
    return {AggregateDecision::Kind::ServedByMain, backing.main_backend, std::nullopt, false};
  }
  // A status counts only if the main backing was reached; otherwise the decision carries none.
  const std::optional<std::uint16_t> main_status = main.reached ? main.status : std::nullopt;
  if (fallback && fallback->reached) {
    return {AggregateDecision::Kind::ServedByFallback, backing.fallback_backend, main_status, true};
  }
  return {AggregateDecision::Kind::NoServingBackend, std::nullopt, main_status, true};
}

} // namespace aggregate
} // namespace orvane_core::adapters
