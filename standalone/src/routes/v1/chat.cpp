#include "routes/v1/chat.hpp"

#include "log.hpp"

namespace orvane_standalone::routes::v1::chat {

namespace log = orvane_core::log;
namespace audit = orvane_core::audit;

void fire_audit(const state::AppState& state, audit::AuditEvent&& event) {
  auto sent = state.audit_tx.try_send(std::move(event));
  if (sent) return;
  const auto n = state.audit_dropped->fetch_add(1, std::memory_order_relaxed) + 1;
  constexpr std::string_view target = "orvane_standalone::routes::v1::chat";
  const char* why = audit::AuditSender::describe(sent.error());
  switch (audit::repetition(n)) {
    case audit::Repetition::Error:
      log::error(target, "audit channel full; dropping events — increase ORVANE_AUDIT__CHANNEL_BUFFER",
                 {log::field("error", why), log::field("audit_dropped_total", n)});
      break;
    case audit::Repetition::Warn:
      log::warn(target, "audit channel still full; cumulative drops growing",
                {log::field("error", why), log::field("audit_dropped_total", n)});
      break;
    case audit::Repetition::Quiet:
      break;
  }
}

} // namespace orvane_standalone::routes::v1::chat
