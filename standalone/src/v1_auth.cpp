/*
 * Builds a coroutine closure that returns a refusal, or nullopt to let the request go on with
 * AuthInfo attached. A request passes the address block, the key extraction, a cache looked up by
 * the key's hash and, on a miss, an SQLite query on the blocking pool. The failure counter, cache
 * and pool come from the captured AppState. A missing or unknown key counts against the peer
 * address, while a database or stored-data fault does not.
 */
#include "standalone/src/v1_auth.hpp"

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"
#include "core/src/uuid.hpp"

namespace orvane_standalone::v1_auth {

namespace log = orvane_core::log;
namespace auth = orvane_core::auth;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::v1_auth";

// x-api-key wins when both headers are usable; if its value is not plain, the Authorization header
// still gets its turn. The 7 is the length of "Bearer " with its space.
std::optional<std::string> key_of(const http::Request& request) {
  if (auto v = request.headers.get("x-api-key"); v && http::plain_header_value(*v)) {
    return std::string(*v);
  }
  if (auto v = request.headers.get("authorization");
      v && http::plain_header_value(*v) && v->size() >= 7 && v->starts_with("Bearer ")) {
    return std::string(v->substr(7));
  }
  return std::nullopt;
}

http::Response reply(const auth::Reply& r) { return http::Response::json(r.status, r.body); }

// NoRow and Failed stay apart because only NoRow counts as a failed attempt and clears the cache
// entry.
struct Lookup {
  enum class Kind { Row, NoRow, Failed } kind;
  std::string value;  // Row: the id text; Failed: the error
};

} // namespace

http::Middleware require_api_key(state::AppState state) {
  return [state = std::move(state)](http::Request& request)
             -> boost::asio::awaitable<std::optional<http::Response>> {
    // Without a known peer each step on the failure counter is skipped, and the key alone decides.
    const std::optional<std::string> ip =
        request.peer ? std::optional<std::string>(request.peer->ip) : std::nullopt;

    if (ip && state.ip_failures->is_blocked(*ip)) {
      log::debug_event(kTarget, "rate-limited (too many auth failures)", {log::field("ip", *ip)});
      co_return reply(auth::rate_limited());
    }

    const auto key = key_of(request);
    if (!key) {
      if (ip) state.ip_failures->record_failure(*ip);
      co_return reply(auth::unauthorized());
    }

    // The cache and the query both use the hash, so neither is handed the key itself.
    auto hash = auth::sha256_hex(*key);
    if (auto cached = state.auth_cache->get(hash)) {
      log::trace(kTarget, "auth cache hit");
      if (ip) state.ip_failures->record_success(*ip);
      request.extensions.insert(auth::AuthInfo{std::move(*cached)});
      co_return std::nullopt;
    }

    log::debug_event(kTarget, "auth cache miss — querying SQLite");
    // Read before the query: a revocation that lands meanwhile keeps the
    // answer out of the cache.
    const auto generation = state.auth_cache->generation();
    // A named closure: g++ 12 destroys closure temporaries of a co_await
    // expression twice.
    auto lookup = [pool = state.pool, hash]() -> Lookup {
      auto r = pool.run([&](sqlite::Connection& conn) -> sqlite::DbResult<Lookup> {
        auto q = conn.query("SELECT id FROM api_keys WHERE key_hash = ?1 AND is_active = 1 LIMIT 1",
                            hash);
        if (!q) return std::unexpected(q.error());
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return Lookup{Lookup::Kind::NoRow, {}};
        // A NULL id becomes an error of its own instead of going on as text to the UUID parser.
        if (q->is_null(0)) {
          return std::unexpected(sqlite::DbError{0, "api_keys.id is NULL"});
        }
        return Lookup{Lookup::Kind::Row, q->column_text(0)};
      });
      if (!r) return Lookup{Lookup::Kind::Failed, r.error().display()};
      return *r;
    };
    Lookup found = co_await orvane_core::run_blocking(std::move(lookup));

    // The client sees the same 401 as for a wrong key, but nothing is recorded, so a database
    // outage does not get addresses blocked.
    if (found.kind == Lookup::Kind::Failed) {
      log::error(kTarget, "auth DB query failed", {log::field("error", found.value)});
      co_return reply(auth::unauthorized());
    }
    if (found.kind == Lookup::Kind::NoRow) {
      // An entry another request cached for this hash meanwhile must not outlive the finding that
      // no active row exists.
      state.auth_cache->remove(hash);
      if (ip) state.ip_failures->record_failure(*ip);
      co_return reply(auth::unauthorized());
    }
    auto id = orvane_core::uuid::parse(found.value);
    if (!id) {
      log::error(kTarget, "api_keys.id is not a valid UUID", {log::field("id", found.value)});
      co_return reply(auth::unauthorized());
    }
    // If the generation moved during the query, only the caching is given up; this request is
    // still admitted. hash is moved from here, so this has to stay its last use.
    state.auth_cache->insert_if_unchanged(std::move(hash), *id, generation);
    if (ip) state.ip_failures->record_success(*ip);
    request.extensions.insert(auth::AuthInfo{*id});
    co_return std::nullopt;
  };
}

} // namespace orvane_standalone::v1_auth
