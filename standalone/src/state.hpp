#pragma once
// The application state: one value, copied into every handler, whose fields
// are handles to the shared pieces of the process. Copies share everything;
// only `bind` and the two flags are copied by value. After assembly no
// field is replaced: what changes at run time changes inside a shared piece.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/audit/audit.hpp"
#include "core/src/auth/auth.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/crypto/master_key.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/settings.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::state {

struct AppState {
  sqlite::Pool pool;
  orvane_core::audit::AuditSender audit_tx;
  orvane_core::audit::Counter audit_dropped;
  orvane_core::audit::Counter audit_buffered;
  orvane_core::audit::Counter audit_lost;
  std::shared_ptr<const orvane_core::crypto::Sha256> rescue_token_hash;  // optional: SHA-256 of the console token
  health::AdapterList adapters;
  health::HealthMap health;
  health::ProviderConfigMap provider_configs;
  settings::SettingsMap settings;
  std::shared_ptr<const orvane_core::crypto::MasterKey> master_key;        // optional
  std::string bind;
  std::shared_ptr<orvane_core::auth::AuthCache> auth_cache;
  std::shared_ptr<orvane_core::auth::IpFailureCounter> ip_failures;
  bool store_prompts = false;
  // ORVANE_TRUST_FORWARDED_FOR, read once at start-up: the audit log takes the
  // client address from X-Forwarded-For.
  bool trust_forwarded_for = false;
};

// ORVANE_AUDIT_STORE_PROMPTS: exactly "1", or "true" in any ASCII case.
bool store_prompts_from(const char* value);
// ORVANE_TRUST_FORWARDED_FOR: exactly "1".
bool trust_forwarded_for_from(const char* value);

} // namespace orvane_standalone::state
