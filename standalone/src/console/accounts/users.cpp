/*
 * Signs people in and out of the console, creates the first administrator, and builds the route
 * table for accounts, API keys and settings. A request passes its route's access rule and
 * middleware, then a small route function that checks the principal where one is needed, decodes
 * the body and calls the handler that does the work. Password work goes through the limited Argon2
 * calls, and sessions are created only after it succeeds. One counter of sign-in failures is
 * shared by the login middleware and the login handler: an attempt is charged up front and taken
 * back on success or on a server-side fault.
 */
#include "standalone/src/console/accounts/users.hpp"

#include <utility>

#include "core/src/log.hpp"
#include "core/src/uuid.hpp"
#include "standalone/src/console/accounts/keys.hpp"
#include "standalone/src/console/accounts/passwords.hpp"
#include "standalone/src/console/accounts/sessions.hpp"
#include "standalone/src/console/accounts/settings_api.hpp"
#include "standalone/src/console/accounts/users_admin.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/http/json_body.hpp"

namespace orvane_standalone::console {

namespace asio = boost::asio;
namespace log = orvane_core::log;
using orvane_core::json::Json;

namespace users {

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::users";

// The answer of a successful setup or sign-in. It carries a credential, so
// no cache may keep it.
http::Response auth_response(const sessions::Created& session, const std::string& username, std::string_view role) {
  nlohmann::ordered_json out;
  out["token"] = session.token;
  // "Z" is the client form; the sessions table holds the same instant with "+00:00".
  out["expires_at"] = sessions::rfc3339(session.expires_at, "Z");
  out["username"] = username;
  out["role"] = role;
  auto r = common::ordered_json(out);
  r.headers.set("cache-control", "no-store");
  return r;
}

// The result is a view into the caller's text, so it must not outlive it. Text made only of blanks
// comes back empty.
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The number of accounts.
sqlite::DbResult<std::int64_t> count_users(sqlite::Connection& conn) {
  auto q = conn.query("SELECT COUNT(*) FROM console_users");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  // A missing row is an error and not a zero: zero means that no account exists, and setup would
  // act on it.
  if (!*row) return std::unexpected(sqlite::DbError{0, "COUNT returned no row"});
  return q->column_int64(0);
}

} // namespace

// One decoder serves both setup and sign-in, so it applies no rules for names or passwords. Those
// differ by handler: a seven-byte password is a 422 in setup, but in login it is checked like any
// other.
boost::asio::awaitable<std::expected<Credentials, http::Response>> decode_credentials(const http::Request& request) {
  return http::json_record(request, [](http::ObjectReader& r) {
    return Credentials{.username = r.string("username"), .password = r.string("password")};
  });
}

std::shared_ptr<orvane_core::auth::IpFailureCounter> new_login_failure_counter(orvane_core::auth::SteadyClock clock) {
  // 10000 addresses at most: the counter's memory stays small under a flood.
  return std::make_shared<orvane_core::auth::IpFailureCounter>(kLoginMaxFailures, kLoginWindowSecs, std::move(clock),
                                                               10000);
}

asio::awaitable<http::Response> setup_status(state::AppState state) {
  auto op = common::db_run(state.pool, [](sqlite::Connection& conn) { return count_users(conn); });
  auto count = co_await std::move(op);
  if (!count) co_return common::fail(kTarget, "/api/setup-status query failed", count.error());
  // With no accounts the body is {"needs_setup":true}. A failed count must not reach this line, or
  // a database fault would be shown as one of the two states.
  Json out = {{"needs_setup", *count == 0}};
  co_return http::Response::json(200, orvane_core::json::dump(out));
}

// Runs from cheap to costly: form check, account count, hash, insert, session. The early count
// only saves work; the one inside the transaction decides who becomes the administrator.
asio::awaitable<http::Response> setup(state::AppState state, SetupRequest request) {
  if (!passwords::valid_username(request.username) || !passwords::valid_new_password(request.password)) {
    co_return http::Response::empty(422);
  }

  // Counted once before hashing, so a finished setup costs no Argon2 work.
  auto count_op = common::db_run(state.pool, [](sqlite::Connection& conn) { return count_users(conn); });
  auto count = co_await std::move(count_op);
  if (!count) co_return http::Response::empty(500);
  if (*count > 0) co_return http::Response::empty(409);

  auto hash_op = passwords::hash_async(request.password);
  auto hashed = co_await std::move(hash_op);
  // The result has two layers: an empty optional means that no hashing slot came free in time
  // (503), while an error inside it means that hashing itself failed (500).
  if (!hashed) co_return http::Response::empty(503);
  if (!*hashed) co_return http::Response::empty(500);

  // Count and insert in one IMMEDIATE transaction: of two setups arriving
  // together only one creates an account. true: created; false: an account
  // exists already.
  const std::string id = orvane_core::uuid::new_v4();
  bool writing = false;  // the count succeeded; a failure now is the insert's
  auto insert_op = common::db_transaction(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<bool> {
    // Counted again because hashing took time and another setup may have finished meanwhile.
    // Without this, two requests that both saw zero accounts earlier would each insert an
    // administrator.
    auto n = count_users(conn);
    if (!n) return std::unexpected(n.error());
    // Finding an account is a normal result, not an error, so that the caller can answer 409
    // rather than 500.
    if (*n > 0) return false;
    // Set between the count and the insert, this tells the code after the await which of the two
    // failed, since both arrive there as the same kind of error.
    writing = true;
    auto r = conn.execute(
        "INSERT INTO console_users (id, username, password_hash, role) VALUES (?1, ?2, ?3, 'admin')", id,
        request.username, **hashed);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  auto created = co_await std::move(insert_op);
  if (!created) {
    // A failed count is answered as the one before hashing is, unlogged.
    if (!writing) co_return http::Response::empty(500);
    co_return common::fail(kTarget, "create first admin user failed", created.error());
  }
  // Two setups can both pass the first count and both pay for a hash. The first to get the
  // transaction inserts; the second then counts 1, gets false and ends here.
  if (!*created) co_return http::Response::empty(409);

  // The account is already committed at this point. If the session cannot be created the account
  // stays, and the new administrator signs in through login, since repeating setup gives 409.
  auto session_op = common::db_run(state.pool, [&](sqlite::Connection& conn) { return sessions::create(conn, id); });
  auto session = co_await std::move(session_op);
  if (!session) co_return common::fail(kTarget, "session create failed", session.error());
  log::info(kTarget, "first admin user created (setup complete)", {log::field("username", request.username)});
  co_return auth_response(*session, request.username, "admin");
}

// Charges the attempt, looks the name up, checks the password and opens a session. Exits through
// `refuse` leave the charge in place; exits through `fault` and the success path take it back. A
// new exit has to choose between them, or failures would go uncounted or honest users be charged
// for server trouble.
asio::awaitable<http::Response> login(state::AppState state, LoginRequest request, std::optional<std::string> peer_ip,
                                      std::shared_ptr<orvane_core::auth::IpFailureCounter> failures) {
  // False when the peer address is unknown or no counter was given. peer_ip and failures may be
  // dereferenced only when this is true.
  const bool counted = peer_ip && failures;
  // The attempt is counted as a failure before the password check starts, so
  // concurrent attempts from one address cannot run more checks than the
  // limit. A success takes back only its own count: clearing the whole count
  // would let anyone holding one account reset it between guesses at another.
  if (counted && !failures->try_attempt(*peer_ip)) co_return http::Response::empty(429);
  // A malformed name, an unknown name and a wrong password get this same bare 401, so the answer
  // does not say which part was wrong.
  auto refuse = [&] { return http::Response::empty(401); };
  // A fault of ours is no failed attempt.
  auto fault = [&](int status) {
    // Gives back one charge only. After three wrong passwords, an attempt that ends in a 503
    // leaves the count at three, not at four and not at zero.
    if (counted) failures->forgive_attempt(*peer_ip);
    return http::Response::empty(status);
  };

  // Neither case can succeed, so both are refused before any database or Argon2 work. The length
  // rule for new passwords is not applied here.
  if (!passwords::valid_username(request.username) || request.password.empty()) co_return refuse();

  struct Account {
    std::string id, hash, role;
  };
  auto lookup_op =
      common::db_run(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<Account>> {
        // The column's NOCASE collation makes the comparison ignore ASCII case.
        auto q = conn.query("SELECT id, password_hash, role FROM console_users WHERE username = ?1", request.username);
        if (!q) return std::unexpected(q.error());
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        // An unknown name is not an error: it goes on to the password check as an empty optional
        // and is refused only afterwards.
        if (!*row) return std::optional<Account>{};
        return Account{q->column_text(0), q->column_text(1), q->column_text(2)};
      });
  auto found = co_await std::move(lookup_op);
  if (!found) {
    log::error(kTarget, "login user lookup failed", {log::field("error", found.error().display())});
    co_return fault(500);
  }

  // An unknown name is verified against the dummy hash: the same Argon2 work
  // as a wrong password, so timing does not tell which names exist.
  std::string stored = *found ? (*found)->hash : std::string(passwords::dummy_hash());
  auto verify_op = passwords::verify_async(request.password, std::move(stored));
  auto verified = co_await std::move(verify_op);
  // An empty optional means that the check never ran for want of a slot. It has to be told apart
  // from a false result, which would charge the user for a busy server.
  if (!verified) co_return fault(503);
  // The lookup is tested as well as the password, because a password that happened to match the
  // dummy hash must not sign anyone in. It also guards the dereference of `found` on the next
  // line.
  if (!*found || !*verified) co_return refuse();
  const Account& account = **found;

  // The lambda holds `account` by reference, which points into `found`. Both live in this
  // coroutine's frame, and the frame stays in place while the database step is awaited.
  auto session_op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    // A failed last_login_at update never fails a sign-in.
    (void)conn.execute("UPDATE console_users SET last_login_at = datetime('now') WHERE id = ?1", account.id);
    return sessions::create(conn, account.id);
  });
  auto session = co_await std::move(session_op);
  if (!session) {
    log::error(kTarget, "session create failed", {log::field("error", session.error().display())});
    co_return fault(500);
  }
  // Taken back only once the session exists. With three earlier failures the count returns from
  // four to three, so those failures still weigh on the address.
  if (counted) failures->forgive_attempt(*peer_ip);
  log::info(kTarget, "session created", {log::field("username", request.username)});
  // The name is returned as the client typed it. Because the lookup ignores case, signing in as
  // "Admin" to the account "admin" shows "Admin" here.
  co_return auth_response(*session, request.username, account.role);
}

// Finds the session token to revoke. A bearer header wins outright: when it is present the cookie
// is not read, even if the text after "Bearer " is blank. A header of another scheme falls through
// to the cookie.
std::optional<std::string> logout_token(const http::Headers& headers) {
  if (auto authz = headers.get("authorization"); authz && http::plain_header_value(*authz) && authz->starts_with("Bearer ")) {
    return std::string(trim_blanks(authz->substr(7)));
  }
  if (auto cookie = headers.get("cookie"); cookie && http::plain_header_value(*cookie)) {
    std::string_view rest = *cookie;
    while (true) {
      // For "a=1; orvane_session=xyz" the first pass finds the semicolon at 3, looks at "a=1" and
      // drops four characters. The second finds no semicolon, so substr takes the whole rest, and
      // after trimming the 15-character name is cut off to leave "xyz".
      const auto semi = rest.find(';');
      const auto item = trim_blanks(rest.substr(0, semi));
      if (item.starts_with("orvane_session=")) return std::string(item.substr(15));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// The answer is 204 whatever happens: with no token, with a token that belongs to no session, and
// after a failed delete, which is only logged. A client can therefore always drop its token.
asio::awaitable<http::Response> logout(state::AppState state, http::Headers headers) {
  auto token = logout_token(headers);
  if (!token) co_return http::Response::empty(204);
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) { return sessions::revoke(conn, *token); });
  auto r = co_await std::move(op);
  if (!r) log::error(kTarget, "session revoke failed", {log::field("error", r.error().display())});
  co_return http::Response::empty(204);
}

http::Response me(const auth::Principal& principal) {
  nlohmann::ordered_json out;
  out["role"] = auth::role_text(principal.role);
  // A principal without an account id is reported with an explicit null, so the field is present
  // in both cases.
  out["user_id"] = principal.user_id ? nlohmann::ordered_json(*principal.user_id) : nlohmann::ordered_json(nullptr);
  out["username"] = principal.username;
  return common::ordered_json(out);
}

} // namespace users

// ---- Route assembly ---------------------------------------------------------

namespace {

// Handlers behind the gate always find a principal; every console handler
// checks for it anyway and answers 401 without one, so a wiring mistake
// cannot open a route.
const auth::Principal* principal_of(const http::Request& request) {
  // The pointer leads into the request's own extensions, or is null when no principal was
  // attached. It must not be used after the request is gone.
  return request.extensions.get<auth::Principal>();
}

std::string param(const http::Request& request, const std::string& name) {
  // An absent parameter gives an empty string instead of an exception. The names asked for, "id"
  // and "key", must match the ":id" and ":key" in the route table.
  auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

// Refuses a peer that has used up its sign-in failures before the body is read.
http::Middleware login_throttle(std::shared_ptr<orvane_core::auth::IpFailureCounter> failures) {
  // This lambda is itself a coroutine, and its captured counter lives in the closure rather than
  // in the coroutine frame, so the closure must outlive each call. nullopt lets the request go on.
  return [failures](http::Request& request) -> asio::awaitable<std::optional<http::Response>> {
    // An early refusal only. Several requests may pass here together before one of them is
    // charged, so the binding check remains try_attempt in login.
    if (request.peer && failures->is_blocked(request.peer->ip)) co_return http::Response::empty(429);
    co_return std::nullopt;
  };
}

// -- Public: setup status, setup (local or console token), sign-in.

asio::awaitable<http::Response> setup_status_route(state::AppState state, http::Request&) {
  auto op = users::setup_status(std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> setup_route(state::AppState state, http::Request& request) {
  // No principal is asked for, as there may be no account yet; the gate on the route decides who
  // gets this far.
  auto b = co_await users::decode_credentials(request);
  if (!b) co_return std::move(b.error());
  auto op = users::setup(std::move(state), std::move(*b));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> login_route(state::AppState state,
                                            std::shared_ptr<orvane_core::auth::IpFailureCounter> failures,
                                            http::Request& request) {
  auto b = co_await users::decode_credentials(request);
  // A body that cannot be decoded is answered before users::login runs, so it is not charged as a
  // failed attempt.
  if (!b) co_return std::move(b.error());
  std::optional<std::string> ip;
  // Without a known peer the address stays empty, which turns the failure count off in login.
  if (request.peer) ip = request.peer->ip;
  auto op = users::login(std::move(state), std::move(*b), std::move(ip), std::move(failures));
  co_return co_await std::move(op);
}

// -- Session and identity.

asio::awaitable<http::Response> me_route(state::AppState, http::Request& request) {
  const auto* p = principal_of(request);
  co_return p ? users::me(*p) : http::Response::empty(401);
}

asio::awaitable<http::Response> logout_route(state::AppState state, http::Request& request) {
  // Being let in by the gate and having a session to revoke are separate matters: logout searches
  // the headers for the token itself.
  if (!principal_of(request)) co_return http::Response::empty(401);
  auto op = users::logout(std::move(state), request.headers);
  co_return co_await std::move(op);
}

// -- Accounts.

asio::awaitable<http::Response> list_users_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  auto op = users_admin::list(*p, std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> create_user_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  // The principal is checked before the body is decoded, so a request without one gets 401
  // whatever it carries.
  if (!p) co_return http::Response::empty(401);
  auto b = co_await users_admin::decode_create(request);
  if (!b) co_return std::move(b.error());
  auto op = users_admin::create(*p, std::move(state), std::move(*b));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> remove_user_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  auto op = users_admin::remove(*p, std::move(state), param(request, "id"));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> change_password_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  auto b = co_await users_admin::decode_change_password(request);
  if (!b) co_return std::move(b.error());
  // Two identities travel here: the principal is the caller, and the path's id is the account
  // whose password is to change. They need not be the same.
  auto op = users_admin::change_password(*p, std::move(state), param(request, "id"), std::move(*b));
  co_return co_await std::move(op);
}

// -- API keys.

asio::awaitable<http::Response> list_keys_route(state::AppState state, http::Request& request) {
  // The keys handlers are not given the principal, so here only its presence is tested.
  if (!principal_of(request)) co_return http::Response::empty(401);
  auto op = keys::list(std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> create_key_route(state::AppState state, http::Request& request) {
  if (!principal_of(request)) co_return http::Response::empty(401);
  auto b = co_await keys::decode_create(request);
  if (!b) co_return std::move(b.error());
  auto op = keys::create(std::move(state), std::move(*b));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> revoke_key_route(state::AppState state, http::Request& request) {
  if (!principal_of(request)) co_return http::Response::empty(401);
  auto op = keys::revoke(std::move(state), param(request, "id"));
  co_return co_await std::move(op);
}

// -- Settings.

asio::awaitable<http::Response> list_settings_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  // The principal goes along because the settings handlers decide by role; this function only
  // makes sure that there is one.
  auto op = settings::list(*p, std::move(state));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> get_setting_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  auto op = settings::get_one(*p, std::move(state), param(request, "key"));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> put_setting_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  auto b = co_await settings::decode_put(request);
  if (!b) co_return std::move(b.error());
  auto op = settings::put(*p, std::move(state), param(request, "key"), std::move(*b));
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> delete_setting_route(state::AppState state, http::Request& request) {
  const auto* p = principal_of(request);
  if (!p) co_return http::Response::empty(401);
  auto op = settings::delete_(*p, std::move(state), param(request, "key"));
  co_return co_await std::move(op);
}

} // namespace

routes::Table account_routes(const state::AppState& state) {
  using routes::Access;
  using routes::with_state;
  // One counter of failed sign-ins, shared by the throttle and the handler.
  auto failures = users::new_login_failure_counter();
  // Login needs the counter as well as the state, hence its own lambda. It is not a coroutine:
  // login_route takes both by value, so its frame owns its copies and does not depend on the
  // captures.
  auto login = [state, failures](http::Request& request) { return login_route(state, failures, request); };
  // A row gives method, path, access rule and handler, then optionally middleware and a body
  // limit. The braces left empty in the setup and logout rows stand for no middleware, so that the
  // limit can follow.
  return {
      // Setup is gated: a first administrator may only be claimed from this
      // machine or with the console token.
      {"GET", "/api/setup-status", Access::open, with_state(state, setup_status_route)},
      // Credentials are small: a large body is refused before it is buffered.
      {"POST", "/api/setup", Access::gate, with_state(state, setup_route), {}, http::kSmallBodyLimit},
      {"POST", "/api/login", Access::open, login, {login_throttle(failures)}, http::kSmallBodyLimit},
      {"GET", "/api/me", Access::gate, with_state(state, me_route)},
      {"POST", "/api/logout", Access::gate, with_state(state, logout_route), {}, http::kSmallBodyLimit},
      {"GET", "/api/users", Access::gate, with_state(state, list_users_route)},
      {"POST", "/api/users", Access::gate, with_state(state, create_user_route)},
      {"DELETE", "/api/users/:id", Access::gate, with_state(state, remove_user_route)},
      {"PUT", "/api/users/:id/password", Access::gate, with_state(state, change_password_route)},
      {"GET", "/api/keys", Access::gate, with_state(state, list_keys_route)},
      {"POST", "/api/keys", Access::gate, with_state(state, create_key_route)},
      {"DELETE", "/api/keys/:id", Access::gate, with_state(state, revoke_key_route)},
      {"GET", "/api/settings", Access::gate, with_state(state, list_settings_route)},
      {"GET", "/api/settings/:key", Access::gate, with_state(state, get_setting_route)},
      {"PUT", "/api/settings/:key", Access::gate, with_state(state, put_setting_route)},
      {"DELETE", "/api/settings/:key", Access::gate, with_state(state, delete_setting_route)},
  };
}

} // namespace orvane_standalone::console
