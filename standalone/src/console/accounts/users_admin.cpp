/*
 * Lists, creates and deletes the accounts in console_users and replaces their passwords, answering
 * with HTTP responses. The two decoders turn a request body into a typed record, and the handlers
 * take that record together with the caller's principal. A handler settles role and input first,
 * then awaits password hashing and SQL through helpers, and maps row counts and errors to status
 * codes. The callbacks given to the database helpers capture by reference, so the locals they name
 * must stay in the coroutine frame until the operation has been awaited.
 */
#include "standalone/src/console/accounts/users_admin.hpp"

#include "core/src/log.hpp"
#include "core/src/uuid.hpp"
#include "standalone/src/console/accounts/passwords.hpp"
#include "standalone/src/console/accounts/sessions.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/http/json_body.hpp"

namespace orvane_standalone::console::users_admin {

namespace asio = boost::asio;
namespace log = orvane_core::log;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::users_admin";

bool is_viewer(const auth::Principal& p) { return p.role == auth::ConsoleRole::viewer; }

// A principal without a user_id matches no account, so remove() does not stop it with 409 and
// change_password() treats it by role alone, without asking for a current password.
bool is_own_account(const auth::Principal& p, const std::string& id) { return p.user_id && *p.user_id == id; }

} // namespace

boost::asio::awaitable<std::expected<CreateUserRequest, http::Response>> decode_create(const http::Request& request) {
  return http::json_record(request, [](http::ObjectReader& r) {
    // A body without a role yields "admin", so leaving the field out creates an administrator, not
    // a viewer.
    return CreateUserRequest{.username = r.string("username"),
                             .password = r.string("password"),
                             .role = r.string_or("role", std::string(default_role()))};
  });
}

boost::asio::awaitable<std::expected<ChangePasswordRequest, http::Response>> decode_change_password(
    const http::Request& request) {
  return http::json_record(request, [](http::ObjectReader& r) {
    // `current` may be empty in the decoded record, because only a change to one's own account
    // needs it; change_password() decides that.
    return ChangePasswordRequest{.current = r.nullable_string("current"), .next = r.string("next")};
  });
}

asio::awaitable<http::Response> list(auth::Principal principal, state::AppState state) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  auto row = [](sqlite::Statement& q) {
    nlohmann::ordered_json out;
    // The column numbers follow the order of the SELECT list below, so the two must change
    // together.
    out["id"] = q.column_text(0);
    out["username"] = q.column_text(1);
    out["role"] = q.column_text(2);
    out["created_at"] = q.column_text(3);
    auto last = q.column_text_opt(4);
    // An account with no recorded sign-in keeps the key with a JSON null, so the rows all have the
    // same shape.
    out["last_login_at"] = last ? nlohmann::ordered_json(*last) : nlohmann::ordered_json(nullptr);
    return out;
  };
  // The column's NOCASE collation orders names without regard to case.
  auto op = common::list_rows(state.pool, kTarget, "/api/users list query failed",
                              "SELECT id, username, role, created_at, last_login_at FROM console_users "
                              "ORDER BY username ASC",
                              row);
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> create(auth::Principal principal, state::AppState state, CreateUserRequest request) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  // Checked before the costly hashing. The role comparison is exact: "admin" passes, "Admin" gives
  // 422.
  if (!passwords::valid_username(request.username) || !passwords::valid_new_password(request.password) ||
      (request.role != "admin" && request.role != "viewer")) {
    co_return http::Response::empty(422);
  }
  auto hash_op = passwords::hash_async(request.password);
  auto hashed = co_await std::move(hash_op);
  // The result has two layers: an empty outer one means 503, an empty inner one 500. Only after
  // both checks may `**hashed` be read.
  if (!hashed) co_return http::Response::empty(503);
  if (!*hashed) co_return http::Response::empty(500);

  const std::string id = orvane_core::uuid::new_v4();
  const std::string& hash = **hashed;
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    // The columns created_at and last_login_at are not supplied, so their values come from the
    // table definition.
    return conn.execute("INSERT INTO console_users (id, username, password_hash, role) VALUES (?1, ?2, ?3, ?4)", id,
                        request.username, hash, request.role);
  });
  auto done = co_await std::move(op);
  if (!done) {
    // The name is taken (letter case ignored): expected, not logged.
    if (done.error().is_unique_violation()) co_return http::Response::empty(409);
    co_return common::fail(kTarget, "/api/users create failed", done.error());
  }
  nlohmann::ordered_json out;
  out["id"] = id;
  out["username"] = request.username;
  out["role"] = request.role;
  co_return common::ordered_json(out);
}

asio::awaitable<http::Response> remove(auth::Principal principal, state::AppState state, std::string id) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  // Answered before any SQL runs, so callers cannot delete the account they are signed in with.
  if (is_own_account(principal, id)) co_return http::Response::empty(409);
  // Its sessions go with it (ON DELETE CASCADE).
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    return conn.execute("DELETE FROM console_users WHERE id = ?1", id);
  });
  auto done = co_await std::move(op);
  if (!done) co_return common::fail(kTarget, "delete user failed", done.error(), {log::field("id", id)});
  // The statement yields the number of rows deleted: an unknown id matches none and gives 404.
  co_return http::Response::empty(*done == 0 ? 404 : 200);
}

asio::awaitable<http::Response> change_password(auth::Principal principal, state::AppState state, std::string id,
                                                ChangePasswordRequest request) {
  // This comes before the role check, so a viewer who sends an unacceptable password for another
  // account gets 422, not 403.
  if (!passwords::valid_new_password(request.next)) co_return http::Response::empty(422);

  // Changing one's own password requires the current one, for administrators too. For another
  // account the role alone decides, and no current password is asked for.
  if (is_own_account(principal, id)) {
    auto fetch_op =
        common::db_run(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<std::string>> {
          auto q = conn.query("SELECT password_hash FROM console_users WHERE id = ?1", id);
          if (!q) return std::unexpected(q.error());
          auto row = q->step();
          if (!row) return std::unexpected(row.error());
          // An empty optional marks a missing row, which keeps "no such account" (404) apart from
          // a failed query.
          if (!*row) return std::optional<std::string>{};
          return q->column_text(0);
        });
    auto current = co_await std::move(fetch_op);
    if (!current) co_return common::fail(kTarget, "fetch current password hash failed", current.error());
    if (!*current) co_return http::Response::empty(404);
    if (!request.current) co_return http::Response::empty(401);
    // `current` holds an optional inside a result, hence the double dereference; the stored hash
    // is moved out and must not be read from it afterwards.
    auto verify_op = passwords::verify_async(*request.current, std::move(**current));
    auto verified = co_await std::move(verify_op);
    if (!verified) co_return http::Response::empty(503);
    if (!*verified) co_return http::Response::empty(401);
  } else if (is_viewer(principal)) {
    co_return http::Response::empty(403);
  }

  // Hashing finishes before the transaction below begins, so the slow step does not lengthen it.
  auto hash_op = passwords::hash_async(request.next);
  auto hashed = co_await std::move(hash_op);
  if (!hashed) co_return http::Response::empty(503);
  if (!*hashed) co_return http::Response::empty(500);

  // The new hash and the end of the account's sessions in one transaction:
  // whoever held a session under the old password must sign in again.
  const std::string& hash = **hashed;
  auto op = common::db_transaction(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::int64_t> {
    auto r = conn.execute("UPDATE console_users SET password_hash = ?1 WHERE id = ?2", hash, id);
    // With no matching row there are no sessions to end; the 0 is passed on and becomes 404.
    if (!r || *r == 0) return r;
    if (auto s = sessions::revoke_all_of(conn, id); !s) return std::unexpected(s.error());
    // Returns the count of updated accounts, not of ended sessions, because the final status
    // depends on whether the account exists.
    return r;
  });
  auto done = co_await std::move(op);
  if (!done) co_return common::fail(kTarget, "password update failed", done.error(), {log::field("id", id)});
  co_return http::Response::empty(*done == 0 ? 404 : 200);
}

} // namespace orvane_standalone::console::users_admin
