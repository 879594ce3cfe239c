#pragma once
// Plumbing shared by the console's JSON routes: bare-status failures with
// their cause logged once, path parameters, replies with members in a fixed order, and
// the provider-settings key helpers that backend writes use.
//
// Request bodies are read with http::json_record (http/json_body.hpp).
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/settings.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::console::common {

// A JSON reply whose members keep the order they were added in.
using OrderedJson = nlohmann::ordered_json;

// 200 (or `status`) with the compact text of `value`.
http::Response ordered_json(const OrderedJson& value, int status = 200);

// A failure answer: the status with an empty body, after one ERROR event
// under `target` carrying `error` and then `fields` (the route's id or
// key; at most three).
http::Response fail(std::string_view target, std::string_view message, std::string_view error,
                    std::initializer_list<orvane_core::log::Field> fields = {}, int status = 500);
// As above for a failed database step: its display text (with SQLite's
// result code) is the logged error.
inline http::Response fail(std::string_view target, std::string_view message, const sqlite::DbError& error,
                           std::initializer_list<orvane_core::log::Field> fields = {}, int status = 500) {
  return fail(target, message, error.display(), fields, status);
}

// One database step off the network threads: fn(Connection&) on a pooled
// connection (Pool::run) or inside BEGIN IMMEDIATE (Pool::transaction), on
// the blocking pool. fn returns sqlite::DbResult<T>, and so do these, with
// SQLite's result code kept (DbError::is_unique_violation). Await the
// returned operation as a named local.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&, sqlite::Connection&>> db_run(sqlite::Pool pool, Fn fn) {
  auto op = orvane_core::run_blocking([&] { return pool.run(fn); });
  co_return co_await std::move(op);
}
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&, sqlite::Connection&>> db_transaction(sqlite::Pool pool, Fn fn) {
  auto op = orvane_core::run_blocking([&] { return pool.transaction(fn); });
  co_return co_await std::move(op);
}

// A console list: `sql` with `args` on a pooled connection (off the network
// threads), each row made into JSON by `row(statement)`, answered as an
// array; 500 after one ERROR event `message` under `target` when the
// database fails. Await the returned operation as a named local.
template <typename Row, typename... Args>
boost::asio::awaitable<http::Response> list_rows(sqlite::Pool pool, std::string_view target, std::string_view message,
                                                 std::string sql, Row row, Args... args) {
  auto op = db_run(std::move(pool), [&](sqlite::Connection& conn) -> sqlite::DbResult<OrderedJson> {
    auto q = conn.query(sql, args...);
    if (!q) return std::unexpected(q.error());
    auto rows = OrderedJson::array();
    while (true) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      rows.push_back(row(*q));
    }
    return rows;
  });
  auto rows = co_await std::move(op);
  if (!rows) co_return fail(target, message, rows.error());
  co_return ordered_json(*rows);
}

// A route parameter, already percent-decoded by the router; empty when the
// route has no parameter of that name.
std::string path_param(const http::Request& request, std::string_view name);

// Provider settings: "providers." + backend name + "." + field, where the
// field holds no ".".
std::string provider_settings_prefix(std::string_view backend);
// Whether `key` is exactly `prefix` (byte for byte) followed by a field
// without "." (so the keys of a backend "a.b" never count as those of "a").
bool is_provider_field_key(std::string_view key, std::string_view prefix);
// The string under "providers.<backend>.api_key" in the settings map; none
// for any other value or when absent.
std::optional<std::string> provider_api_key(const ::orvane_standalone::settings::Map& map, std::string_view backend);
// Whether the settings map holds "providers.<backend>.api_key" at all.
bool has_provider_api_key(const ::orvane_standalone::settings::Map& map, std::string_view backend);

// A LIKE pattern that matches `literal` only: "%", "_" and "\" are escaped
// with "\", so the statement must say `LIKE ?n ESCAPE '\'`.
std::string like_literal(std::string_view literal);

} // namespace orvane_standalone::console::common
