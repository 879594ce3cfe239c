#include "standalone/src/console/accounts/keys.hpp"

#include "core/src/log.hpp"
#include "core/src/uuid.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/http/json_body.hpp"

namespace orvane_standalone::console::keys {

namespace asio = boost::asio;
namespace log = orvane_core::log;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::keys";

} // namespace

boost::asio::awaitable<std::expected<CreateKeyRequest, http::Response>> decode_create(const http::Request& request) {
  return http::json_record(request, [](http::ObjectReader& r) { return CreateKeyRequest{.name = r.string("name")}; });
}

std::string new_key_text() {
  std::string digits;
  for (char c : orvane_core::uuid::new_v4()) {
    if (c != '-') digits += c;
  }
  return std::string(kKeyPrefix) + digits;
}

asio::awaitable<http::Response> list(state::AppState state) {
  auto row = [](sqlite::Statement& q) {
    nlohmann::ordered_json out;
    out["id"] = q.column_text(0);
    out["name"] = q.column_text(1);
    out["created_at"] = q.column_text(2);
    out["is_active"] = q.column_int64(3) != 0;
    return out;
  };
  // rowid breaks ties between keys made within one second, newest first.
  auto op = common::list_rows(
      state.pool, kTarget, "/api/keys list failed",
      "SELECT id, name, created_at, is_active FROM api_keys WHERE id <> ?1 ORDER BY created_at DESC, rowid DESC", row,
      std::string(chat::DESKTOP_CHAT_API_KEY_ID));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> create(state::AppState state, CreateKeyRequest request) {
  if (request.name.empty() || request.name.size() > kMaxNameBytes) co_return http::Response::empty(422);
  const std::string id = orvane_core::uuid::new_v4();
  std::string key = new_key_text();
  // Only the digest is stored; the text leaves the process once, in the answer.
  const std::string hash = orvane_core::auth::sha256_hex(key);
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    return conn.execute("INSERT INTO api_keys (id, name, key_hash, is_active) VALUES (?1, ?2, ?3, 1)", id,
                        request.name, hash);
  });
  auto done = co_await std::move(op);
  if (!done) co_return common::fail(kTarget, "/api/keys create failed", done.error());
  nlohmann::ordered_json out;
  out["id"] = id;
  out["name"] = request.name;
  out["key"] = std::move(key);
  auto r = common::ordered_json(out);
  r.headers.set("cache-control", "no-store");
  co_return r;
}

asio::awaitable<http::Response> revoke(state::AppState state, std::string id) {
  if (id == chat::DESKTOP_CHAT_API_KEY_ID) co_return http::Response::empty(403);

  // The deleted key's hash; none when there was no such key.
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<std::string>> {
    // The audit rows stay, detached from the key; a failure here does not
    // stop the revocation (the foreign key detaches them too).
    (void)conn.execute("UPDATE audit_logs SET api_key_id = NULL WHERE api_key_id = ?1", id);
    // One statement reads the hash of exactly the row it deletes.
    auto q = conn.query("DELETE FROM api_keys WHERE id = ?1 RETURNING key_hash", id);
    if (!q) return std::unexpected(q.error());
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    std::string hash = q->column_text(0);
    // Finish the statement so the delete is complete before the answer.
    if (auto rest = q->step(); !rest) return std::unexpected(rest.error());
    return hash;
  });
  auto done = co_await std::move(op);
  if (!done) co_return common::fail(kTarget, "/api/keys delete failed", done.error(), {log::field("id", id)});
  if (!*done) co_return http::Response::empty(404);
  // From the next request on, /v1 looks the key up again and finds no row.
  state.auth_cache->revoke(**done);
  co_return http::Response::empty(200);
}

} // namespace orvane_standalone::console::keys
