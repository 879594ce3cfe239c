/*
 * Issues, looks up and ends console sign-in sessions in the console_sessions table. Creating one
 * draws a random token, stores only its hash and hands the plain token back; lookup and revocation
 * hash the presented token the same way to reach the row. Expiry is judged in SQL at lookup, so an
 * expired row matches nothing even while it is still in the table. Database errors go back to the
 * caller as unexpected values.
 */
#include "standalone/src/console/accounts/sessions.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/src/crypto/digest.hpp"

namespace orvane_standalone::console::sessions {

namespace crypto = orvane_core::crypto;

std::string random_token() { return crypto::hex_lower(crypto::random_bytes(32)); }

std::string token_hash(std::string_view token) { return crypto::sha256_hex(token); }

bool looks_like_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string rfc3339(std::chrono::system_clock::time_point t, std::string_view offset) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac
  // 500000000: 1969-12-31T23:59:59.500.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // 120000000 ns prints as .120, while 120500000 ns fails this test and prints as .120500.
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  // The offset is only appended and shifts nothing: the fields above are UTC, so it must itself
  // denote UTC.
  out += offset;
  return out;
}

sqlite::DbResult<Created> create(sqlite::Connection& conn, const std::string& user_id,
                                 const std::optional<std::string>& user_agent,
                                 std::chrono::system_clock::time_point now) {
  Created created{random_token(), now + kLifetime};
  // The purge task and the gate compare expires_at with julianday(), which
  // reads this form as a UTC instant.
  auto r = conn.execute(
      "INSERT INTO console_sessions (token_hash, user_id, expires_at, user_agent) VALUES (?1, ?2, ?3, ?4)",
      token_hash(created.token), user_id, rfc3339(created.expires_at, "+00:00"), user_agent);
  if (!r) return std::unexpected(r.error());
  return created;
}

sqlite::DbResult<void> revoke(sqlite::Connection& conn, std::string_view token) {
  auto r = conn.execute("DELETE FROM console_sessions WHERE token_hash = ?1", token_hash(token));
  if (!r) return std::unexpected(r.error());
  return {};
}

sqlite::DbResult<void> revoke_all_of(sqlite::Connection& conn, const std::string& user_id) {
  auto r = conn.execute("DELETE FROM console_sessions WHERE user_id = ?1", user_id);
  if (!r) return std::unexpected(r.error());
  return {};
}

sqlite::DbResult<std::optional<Account>> find(sqlite::Connection& conn, std::string_view token) {
  // The account is read on every request, so a changed role or a removed
  // account takes effect at once.
  auto q = conn.query(
      "SELECT u.id, u.username, u.role FROM console_sessions s JOIN console_users u ON u.id = s.user_id "
      "WHERE s.token_hash = ?1 AND julianday(s.expires_at) > julianday('now')",
      token_hash(token));
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  // No row covers an unknown token, an expired session and a session whose account is gone; the
  // caller cannot tell them apart.
  if (!*row) return std::optional<Account>{};
  return std::optional<Account>(Account{q->column_text(0), q->column_text(1), q->column_text(2)});
}

} // namespace orvane_standalone::console::sessions
