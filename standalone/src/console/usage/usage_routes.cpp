/*
 * Maps the GET paths of the usage read-outs to coroutine handlers, all under Access::gate. For
 * five of them the query string is first read into the handler's own record type; if that fails,
 * the error response is returned and the handler is not called. The detail route takes an integer
 * from the path instead.
 */
#include "standalone/src/console/usage/usage_routes.hpp"

#include "standalone/src/console/usage/log_detail.hpp"
#include "standalone/src/console/usage/logs.hpp"
#include "standalone/src/console/usage/metrics.hpp"
#include "standalone/src/console/usage/stats.hpp"
#include "standalone/src/http/query.hpp"

namespace orvane_standalone::console {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using routes::Access;

namespace {

// A handler that reads the query string into `Query` (400 when it does not
// fit) and passes it on to `handler(state, query)`.
template <typename Query, typename Handler>
http::Handler with_query(const state::AppState& state, Handler handler) {
  // State and handler are captured by value because the closure outlives this call. The coroutine
  // reads them through the closure, which must therefore stay alive until the awaitable has
  // finished.
  return [state, handler](Request& request) -> asio::awaitable<Response> {
    auto query = http::query_record(request, Query::read);
    if (!query) co_return std::move(query.error());
    auto op = handler(state, std::move(*query));
    auto r = co_await std::move(op);
    co_return r;
  };
}

asio::awaitable<Response> log_detail_route(state::AppState state, Request& request) {
  auto id = http::integer_param(request, "id");
  // A path segment that is no integer ends here with the prepared error response.
  if (!id) co_return std::move(id.error());
  auto op = log_detail::get(std::move(state), *id);
  auto r = co_await std::move(op);
  co_return r;
}

} // namespace

routes::Table usage_routes(const state::AppState& state) {
  using metrics::MetricsQuery;
  return {
      {"GET", "/api/metrics", Access::gate, with_query<MetricsQuery>(state, metrics::list)},
      {"GET", "/api/metrics/errors", Access::gate, with_query<MetricsQuery>(state, metrics::errors)},
      {"GET", "/api/metrics/latency", Access::gate, with_query<MetricsQuery>(state, metrics::latency)},
      {"GET", "/api/stats", Access::gate, with_query<stats::StatsQuery>(state, stats::list)},
      {"GET", "/api/logs", Access::gate, with_query<logs::LogsQuery>(state, logs::list)},
      {"GET", "/api/logs/:id", Access::gate, routes::with_state(state, log_detail_route)},
  };
}

} // namespace orvane_standalone::console
