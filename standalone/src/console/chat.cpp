/*
 * Seeds the console chat's row in api_keys with one statement that can be repeated without effect.
 */
#include "orvane/standalone/console/chat.hpp"

namespace orvane_standalone::console::chat {

std::expected<void, orvane_core::Error> ensure_desktop_sentinel_key(const sqlite::Pool& pool) {
  return pool.with([](sqlite::Connection& conn) -> sqlite::DbResult<void> {
    // A conflict with an existing row counts as success; other database errors reach the caller.
    auto r = conn.execute(
        "INSERT OR IGNORE INTO api_keys (id, name, key_hash, is_active) VALUES (?1, ?2, ?3, 1)",
        DESKTOP_CHAT_API_KEY_ID, kDesktopChatKeyName, kDesktopChatKeyMarker);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

} // namespace orvane_standalone::console::chat
