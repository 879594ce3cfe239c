#include "standalone/src/routes/health.hpp"

#include <fmt/format.h>

#include "core/src/json.hpp"
#include "generated/version.hpp"

namespace orvane_standalone::routes {

http::Response health(const state::AppState& state) {
  // The answer of the busiest route, written directly: the members in the
  // order the JSON writer sorts them, the constant parts quoted once.
  static const std::string tail = ",\"build\":" + orvane_core::json::dump(orvane_core::json::Json(orvane_build::kBuild)) +
                                  ",\"status\":\"ok\",\"version\":" +
                                  orvane_core::json::dump(orvane_core::json::Json(orvane_build::kProductVersion)) + "}";
  std::string body = fmt::format("{{\"audit\":{{\"buffered\":{},\"dropped\":{},\"lost\":{}}}",
                                 state.audit_buffered->load(std::memory_order_relaxed),
                                 state.audit_dropped->load(std::memory_order_relaxed),
                                 state.audit_lost->load(std::memory_order_relaxed));
  body += tail;
  return http::Response::json(200, std::move(body));
}

} // namespace orvane_standalone::routes
