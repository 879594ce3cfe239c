#include "routes/health.hpp"

#include "json.hpp"
#include "version.hpp"

namespace orvane_standalone::routes {

http::Response health(const state::AppState& state) {
  const orvane_core::json::Json body = {
      {"audit",
       {{"buffered", state.audit_buffered->load(std::memory_order_relaxed)},
        {"dropped", state.audit_dropped->load(std::memory_order_relaxed)},
        {"lost", state.audit_lost->load(std::memory_order_relaxed)}}},
      {"build", kBuild},
      {"status", "ok"},
      {"version", kProductVersion},
  };
  return http::Response::json(200, orvane_core::json::dump(body));
}

} // namespace orvane_standalone::routes
