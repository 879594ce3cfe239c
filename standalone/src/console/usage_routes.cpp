/*
 * Registers the usage read-outs on a router: five GET routes that read the query string into a
 * record, and one that takes an integer id from the path. Each handler is wrapped by
 * common::guarded, and each route lists the gate as its one middleware. Input that cannot be read
 * is answered with the reader's own error response, so the read-outs receive parsed values only.
 */
#include "orvane/standalone/console/usage_routes.hpp"

#include "orvane/standalone/console/common.hpp"
#include "orvane/standalone/console/log_detail.hpp"
#include "orvane/standalone/console/logs.hpp"
#include "orvane/standalone/console/metrics.hpp"
#include "orvane/standalone/console/stats.hpp"
#include "orvane/standalone/http/query.hpp"

namespace orvane_standalone::console {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// A GET route whose handler takes the query string read into `Query`.
template <typename Query, typename Handler>
void query_route(http::Router& routes, const state::AppState& state, const http::Middleware& gate,
                 std::string_view target, std::string_view path, Handler handler) {
  routes.route("GET", path,
               common::guarded(std::string(target), std::string(path),
                               [state, handler](Request& request) -> asio::awaitable<Response> {
                                 // The coroutine uses the closure's copies of state and handler,
                                 // so the registered closure has to outlive each request it
                                 // serves.
                                 auto query = http::query_record(request, Query::read);
                                 if (!query) co_return std::move(query.error());
                                 auto op = handler(state, std::move(*query));
                                 auto r = co_await std::move(op);
                                 co_return r;
                               }),
               {gate});
}

} // namespace

void register_usage_routes(http::Router& routes, const state::AppState& state, const http::Middleware& gate) {
  constexpr std::string_view kMetrics = "orvane_standalone::console::metrics";
  query_route<metrics::MetricsQuery>(routes, state, gate, kMetrics, "/api/metrics", metrics::list);
  query_route<metrics::MetricsQuery>(routes, state, gate, kMetrics, "/api/metrics/errors", metrics::errors);
  query_route<metrics::MetricsQuery>(routes, state, gate, kMetrics, "/api/metrics/latency", metrics::latency);
  query_route<stats::StatsQuery>(routes, state, gate, "orvane_standalone::console::stats", "/api/stats", stats::list);
  query_route<logs::LogsQuery>(routes, state, gate, "orvane_standalone::console::logs", "/api/logs", logs::list);

  // Registered apart from the others because its input is a path segment and not a query string:
  // for /api/logs/42 the id is 42.
  routes.route("GET", "/api/logs/:id",
               common::guarded("orvane_standalone::console::log_detail", "/api/logs/:id",
                               [state](Request& request) -> asio::awaitable<Response> {
                                 auto id = http::integer_param(request, "id");
                                 if (!id) co_return std::move(id.error());
                                 // The closure stays usable for the next request because its state
                                 // is passed on here without being moved out.
                                 auto op = log_detail::get(state, *id);
                                 auto r = co_await std::move(op);
                                 co_return r;
                               }),
               {gate});
}

} // namespace orvane_standalone::console
