#pragma once
// The console's own chat. Its requests are recorded under a fixed API key
// row that the gateway owns, so their audit rows satisfy the key's foreign key.
#include <expected>
#include <string_view>

#include "orvane/core/error.hpp"
#include "orvane/standalone/sqlite/pool.hpp"

namespace orvane_standalone::console::chat {

inline constexpr std::string_view DESKTOP_CHAT_API_KEY_ID = "13956874-6231-0795-0852-463325331635";
inline constexpr std::string_view kDesktopChatKeyName = "Orvane Desktop";
// 51 characters: never equal to the 64-digit lookup form of a real key, so
// no request can authenticate with this row.
inline constexpr std::string_view kDesktopChatKeyMarker =
    "__orvane_desktop_chat_sentinel__not_a_real_sha256__";

// Inserts the Desktop chat key row when neither its id nor its marker exists;
// never changes an existing row.
std::expected<void, orvane_core::Error> ensure_desktop_sentinel_key(const sqlite::Pool& pool);

} // namespace orvane_standalone::console::chat
