#include <filesystem>
#include <system_error>

#include "console/chat.hpp"
#include "console/model_catalog.hpp"
#include "console/prices.hpp"
#include "log.hpp"
#include "main.hpp"
#include "runtime.hpp"
#include "sqlite/store.hpp"
#include "text.hpp"

namespace orvane_standalone {

namespace log = orvane_core::log;

namespace {
constexpr std::string_view kTarget = "orvane_standalone";
} // namespace

std::string default_db_path() {
  if (auto p = orvane_core::text::env("ORVANE_DB_PATH")) return *p;
  const auto home = orvane_core::text::env("HOME").value_or(".");
  return home + "/.local/share/orvane/orvane.db";
}

std::expected<void, orvane_core::Error> start(const cli::Cli& cli, orvane_core::Runtime& runtime) {
  // 1. The database's folder; a failure shows up when the database is opened.
  const auto path = default_db_path();
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }

  // 2-4. Open, migrate, and the fixed Desktop chat key row.
  log::info(kTarget, "opening SQLite audit store", {log::field("path", path)});
  auto store = sqlite::store::SqliteAuditStore::open(path);
  if (!store) return std::unexpected(store.error());
  log::info(kTarget, "SQLite audit store ready (WAL mode)");
  if (auto r = console::chat::ensure_desktop_sentinel_key(store->pool()); !r) {
    log::warn(kTarget, "could not ensure Desktop sentinel api_keys row",
              {log::field("error", r.error().message)});
  }

  // 5-6. Prices and the model catalog; their remote fetches run detached.
  console::prices::init(store->pool());
  console::model_catalog::init();

  if (cli.command == cli::Command::Init) {
    log::info(kTarget, "init complete; exiting");
    return {};
  }

  (void)runtime;
  return std::unexpected(orvane_core::Error("serving is not available in this build yet"));
}

} // namespace orvane_standalone
