#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "core/src/audit/audit.hpp"
#include "core/src/auth/auth.hpp"
#include "core/src/blocking.hpp"
#include "core/src/crypto/master_key.hpp"
#include "core/src/http_client/client.hpp"
#include "core/src/log.hpp"
#include "core/src/paths.hpp"
#include "core/src/runtime.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/auth.hpp"
#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/console/providers/model_catalog.hpp"
#include "standalone/src/console/providers/prices.hpp"
#include "standalone/src/health.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/main.hpp"
#include "standalone/src/routes/table.hpp"
#include "standalone/src/settings.hpp"
#include "standalone/src/sqlite/pool.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"
#include "standalone/src/tasks.hpp"

namespace orvane_standalone {

namespace log = orvane_core::log;

namespace {
constexpr std::string_view kTarget = "orvane_standalone";
} // namespace

std::string default_db_path() {
  if (auto p = orvane_core::text::env("ORVANE_DB_PATH")) return *p;
  return orvane_core::paths::data_root() + "/orvane.db";
}

namespace {

constexpr std::uint64_t kAuditChannelCapacity = 10000;
constexpr std::uint64_t kAuditFlushIntervalSecs = 300;
constexpr std::uint64_t kSettingsRefreshSecs = 60;
constexpr std::uint64_t kHealthCheckSecs = 30;
constexpr std::uint64_t kAuthCacheTtlSecs = 300;

// Waits for SIGINT or SIGTERM, which every thread keeps blocked, so the
// signal is taken here, once; a second one during the drain stays pending
// and changes nothing.
int wait_for_shutdown_signal(const sigset_t& set) {
  int sig = 0;
  if (sigwait(&set, &sig) != 0) {
    std::fputs("failed to install SIGTERM handler\n", stderr);
    return 0;
  }
  if (sig == SIGINT) {
    log::info(kTarget, "received SIGINT — initiating graceful shutdown");
  } else {
    log::info(kTarget, "received SIGTERM — initiating graceful shutdown");
  }
  return sig;
}

sigset_t shutdown_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

std::expected<void, orvane_core::Error> serve(const sqlite::Pool& pool, orvane_core::Runtime& runtime) {
  const sigset_t signals = shutdown_signals();
  auto ex = runtime.executor();

  // 9. The audit pipeline. The writer has a thread of its own: storing an
  // event is blocking work from end to end.
  orvane_core::BlockingThread audit_thread("audit-writer");
  auto audit_ex = audit_thread.executor();
  auto [audit_tx, audit_rx] = orvane_core::audit::channel(kAuditChannelCapacity, audit_ex);
  auto dropped = orvane_core::audit::new_counter();
  auto buffered = orvane_core::audit::new_counter();
  auto lost = orvane_core::audit::new_counter();
  orvane_core::audit::spawn_writer(audit_ex, std::make_shared<sqlite::store::SqliteAuditStore>(pool),
                                   std::move(audit_rx), kAuditFlushIntervalSecs, {buffered, lost});
  log::info(kTarget, "audit writer spawned",
            {log::field("channel_capacity", kAuditChannelCapacity),
             log::field("flush_interval_secs", kAuditFlushIntervalSecs)});

  // 10-13. Session purge, rescue token, snapshots, key cache, failure counter.
  tasks::spawn_session_purge(ex, pool);
  std::shared_ptr<const orvane_core::crypto::Sha256> rescue;
  if (auto h = console::auth::RescueTokenHash::from_env()) {
    rescue = std::make_shared<const orvane_core::crypto::Sha256>(h->digest);
    log::info(kTarget,
              "Rescue admin token (ORVANE_CONSOLE_TOKEN) is configured. It bypasses normal sign-in. "
              "Set it only when needed.");
  }
  auto auth_cache = std::make_shared<orvane_core::auth::AuthCache>(kAuthCacheTtlSecs);
  auto ip_failures = std::make_shared<orvane_core::auth::IpFailureCounter>(50, 60);
  tasks::spawn_ip_failure_evictor(ex, ip_failures);

  // 14. The master key never stops the start-up.
  std::shared_ptr<const orvane_core::crypto::MasterKey> master_key;
  if (auto key = orvane_core::crypto::MasterKey::from_env(); !key) {
    log::error(kTarget, "ORVANE_MASTER_KEY is invalid; ignoring", {log::field("error", key.error().message)});
  } else if (*key) {
    master_key = **key;
    log::info(kTarget,
              "Master key configured (ORVANE_MASTER_KEY) — encrypted settings will be decrypted on read");
  } else {
    log::warn(kTarget,
              "ORVANE_MASTER_KEY is NOT set — encrypted settings cannot be decrypted. Cleartext "
              "settings still work for backward compat, but new cloud API keys cannot be saved "
              "encrypted. Generate one with: orvane-standalone genkey");
  }

  // 15-17. Prompt storage, listen address, the application state.
  const auto prompts = orvane_core::text::env("ORVANE_AUDIT_STORE_PROMPTS");
  const auto bind = orvane_core::text::env("ORVANE_BIND").value_or("0.0.0.0:8181");
  const auto forwarded = orvane_core::text::env("ORVANE_TRUST_FORWARDED_FOR");
  state::AppState state{
      .pool = pool,
      .audit_tx = std::move(audit_tx),
      .audit_dropped = dropped,
      .audit_buffered = buffered,
      .audit_lost = lost,
      .rescue_token_hash = rescue,
      .adapters = health::new_adapter_list(),
      .health = health::new_health_map(),
      .provider_configs = health::new_provider_config_map(),
      .settings = settings::new_map(),
      .master_key = master_key,
      .bind = bind,
      .auth_cache = auth_cache,
      .ip_failures = ip_failures,
      .store_prompts = state::store_prompts_from(prompts ? prompts->c_str() : nullptr),
      .trust_forwarded_for = state::trust_forwarded_for_from(forwarded ? forwarded->c_str() : nullptr),
  };

  // 18-19. The settings refresher, then the health monitor after its first load.
  auto ready = settings::spawn_refresh(ex, pool, state.settings, master_key, kSettingsRefreshSecs);
  health::spawn_monitor(ex, pool, state.adapters, state.health, state.provider_configs, state.settings,
                        std::move(ready), kHealthCheckSecs);

  log::info(kTarget, "Day-10 background tasks spawned: settings refresher + health monitor + ip-failure evictor",
            {log::field("settings_refresh_secs", kSettingsRefreshSecs),
             log::field("health_check_secs", kHealthCheckSecs),
             log::field("auth_cache_ttl_secs", kAuthCacheTtlSecs)});

  // 21-23. Router, listener, serving. Every connection holds a descriptor:
  // take all the system allows.
  const auto open_files = http::raise_open_file_limit();
  log::info(kTarget, "open-file limit", {log::field("limit", open_files)});
  auto server = std::make_unique<http::Server>(
      runtime.contexts(), std::make_shared<const http::Router>(routes::build(state)),
      http::ServerOptions::from_environment());
  if (auto r = server->bind(bind); !r) return std::unexpected(r.error());
  log::info(kTarget, "orvane-standalone listening", {log::field("address", bind)});
  server->start();
  tasks::spawn_memory_trim(ex, server->connection_counts());

  wait_for_shutdown_signal(signals);

  // Shutdown: drain every connection, then let the writer store what is queued.
  server->shutdown_and_wait();
  server.reset();
  const auto dropped_total = state.audit_dropped->load();
  state.audit_tx.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  audit_thread.stop();
  log::info(kTarget, "shutdown complete", {log::field("audit_dropped_total", dropped_total)});
  return {};
}

// Creates the folder of the database file named by `text` (a plain path or a
// "sqlite:" form) when it is missing. The folder is taken from the parsed
// file path, never from the text, so no folder named after the scheme appears.
std::expected<void, orvane_core::Error> make_db_folder(const std::string& text) {
  auto options = sqlite::ConnectOptions::parse(text);
  if (!options) return std::unexpected(options.error());
  if (options->in_memory || (options->flags & SQLITE_OPEN_CREATE) == 0) return {};
  const auto parent = std::filesystem::path(options->path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(orvane_core::Error(
        fmt::format("cannot create the database folder {}: {}", parent.string(), ec.message())));
  }
  return {};
}

} // namespace

std::expected<void, orvane_core::Error> start(const cli::Cli& cli, orvane_core::Runtime& runtime) {
  // 1-4. The database's folder, open, migrate, and the fixed Desktop chat key row.
  const auto path = default_db_path();
  log::info(kTarget, "opening SQLite audit store", {log::field("path", path)});
  if (auto made = make_db_folder(path); !made) return std::unexpected(made.error());
  auto store = sqlite::store::SqliteAuditStore::open(path);
  if (!store) return std::unexpected(store.error());
  log::info(kTarget, "SQLite audit store ready (WAL mode)");
  if (auto r = console::chat::ensure_desktop_sentinel_key(store->pool()); !r) {
    log::warn(kTarget, "could not ensure Desktop sentinel api_keys row",
              {log::field("error", r.error().display())});
  }

  // The worker threads start here. For serve, the shutdown signals are blocked
  // first: every thread inherits the mask, and the main thread takes them.
  if (cli.command == cli::Command::Serve) {
    const sigset_t signals = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  orvane_core::http_client::global_init();
  runtime.start();

  // 5-6. Prices and the model catalog; their remote fetches run detached.
  console::prices::init(store->pool(), runtime.executor());
  console::model_catalog::init(store->pool(), runtime.executor());

  if (cli.command == cli::Command::Init) {
    log::info(kTarget, "init complete; exiting");
    return {};
  }

  return serve(store->pool(), runtime);
}

} // namespace orvane_standalone
