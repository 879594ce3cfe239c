#pragma once
// Console sessions: a random token handed to the client once, stored only as
// its SHA-256 in `console_sessions`, valid for 30 days. The console gate
// accepts an unexpired session token as "Authorization: Bearer <token>".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "standalone/src/sqlite/db.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::console::sessions {

inline constexpr std::chrono::seconds kLifetime{2592000};  // 30 days

// 32 secure random bytes as 64 lower-case hexadecimal digits.
std::string random_token();
// The key of the session row: lower-case hexadecimal SHA-256 of the token.
std::string token_hash(std::string_view token);
// Whether text has the form of a token (64 lower-case hexadecimal digits).
bool looks_like_token(std::string_view text);

// RFC 3339 in UTC: date, "T", time, a fraction only when it is not zero
// (3, 6 or 9 digits, the fewest that hold it) and `offset` ("+00:00" for the
// stored form, "Z" for the form sent to clients).
std::string rfc3339(std::chrono::system_clock::time_point t, std::string_view offset);

struct Created {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
};

// The database steps below run on a pooled connection (Pool::run, or the
// console's db_run off the network threads).

// Inserts a session for `user_id` expiring kLifetime after `now`. The token
// is returned to the caller only; on failure it is discarded.
sqlite::DbResult<Created> create(sqlite::Connection& conn, const std::string& user_id,
                                 const std::optional<std::string>& user_agent = std::nullopt,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Deletes the session of `token`; no such session is success.
sqlite::DbResult<void> revoke(sqlite::Connection& conn, std::string_view token);

// Deletes every session of one account.
sqlite::DbResult<void> revoke_all_of(sqlite::Connection& conn, const std::string& user_id);

// The account behind an unexpired session.
struct Account {
  std::string user_id;
  std::string username;
  std::string role;  // "admin" or "viewer"
};

// Looks a presented token up; none for an unknown or expired one.
sqlite::DbResult<std::optional<Account>> find(sqlite::Connection& conn, std::string_view token);

} // namespace orvane_standalone::console::sessions
