/*
 * Loads the backends table and renders it as a JSON array for the console. The list handler runs
 * read_rows through db_run, read_rows decodes the JSON text columns while it steps the query, and
 * to_json turns each finished row into an object. A malformed JSON column costs only that column's
 * content, whereas a database error fails the whole request. The kind predicates stand apart from
 * this path and only compare strings with the lists in the header.
 */
#include "standalone/src/console/providers/servers.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "standalone/src/http/json_body.hpp"

namespace orvane_standalone::console::servers {

namespace log = orvane_core::log;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::servers";

// A user's alias map; anything but an object of strings reads as empty.
std::map<std::string, std::string> parse_alias_object(std::string_view text) {
  std::map<std::string, std::string> out;
  auto v = orvane_core::json::parse(text);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, e] : v->items()) {
    // One value that is not a string discards the whole map, not just its entry: {"a":"x","b":1}
    // reads as empty. Nothing is logged for it.
    if (!e.is_string()) return {};
    out[k] = e.get<std::string>();
  }
  return out;
}

} // namespace

bool is_local_kind(std::string_view kind) {
  return std::find(kLocalKinds.begin(), kLocalKinds.end(), kind) != kLocalKinds.end();
}

bool is_backend_kind(std::string_view kind) {
  // The aggregate kind is in neither list, so it needs its own test, and is_local_kind is false
  // for it.
  return is_local_kind(kind) || kind == kAggregateKind ||
         std::find(kCloudKinds.begin(), kCloudKinds.end(), kind) != kCloudKinds.end();
}

std::vector<std::string> parse_json_array(std::string_view text) {
  // Doubles as the failure flag: empty at the end means success, so each failing branch has to put
  // text in it. Entries gathered before a bad one are dropped, so ["a", 1] yields an empty list
  // and a warning, while [] yields an empty list silently.
  std::string error;
  std::vector<std::string> out;
  auto v = orvane_core::json::parse(text);
  if (!v) {
    error = v.error().message();
  } else if (!v->is_array()) {
    error = "invalid type: " + std::string(http::json_kind(*v)) + ", expected a sequence";
  } else {
    for (const auto& e : *v) {
      if (!e.is_string()) {
        error = "invalid type: " + std::string(http::json_kind(e)) + ", expected a string";
        break;
      }
      out.push_back(e.get<std::string>());
    }
  }
  if (error.empty()) return out;
  log::warn(kTarget, "corrupt JSON array column; treating as empty",
            {log::field("error", error), log::field("raw", text)});
  return {};
}

common::OrderedJson to_json(const BackendRow& row) {
  common::OrderedJson o = common::OrderedJson::object();
  o["id"] = row.id;
  o["name"] = row.name;
  o["type"] = row.type;
  o["base_url"] = row.base_url;
  o["is_active"] = row.is_active;
  o["is_healthy"] = row.is_healthy;
  // A missing time is written as null, so the member is present in each object; default_model
  // below works the same way.
  o["last_checked_at"] = row.last_checked_at ? common::OrderedJson(*row.last_checked_at) : common::OrderedJson();
  o["available_models"] = row.available_models;
  o["disabled_models"] = row.disabled_models;
  o["default_model"] = row.default_model ? common::OrderedJson(*row.default_model) : common::OrderedJson();
  // Set to an empty object first, so that a row without aliases still shows {} here.
  o["model_aliases"] = common::OrderedJson::object();
  for (const auto& [k, v] : row.model_aliases) o["model_aliases"][k] = v;
  o["aggr_main_backend"] = row.aggr_main_backend;
  o["aggr_main_model"] = row.aggr_main_model;
  o["aggr_fallback_backend"] = row.aggr_fallback_backend;
  o["aggr_fallback_model"] = row.aggr_fallback_model;
  return o;
}

sqlite::DbResult<std::vector<BackendRow>> read_rows(sqlite::Connection& conn) {
  // The column numbers read below follow the order of this SELECT list, so a column added or moved
  // here shifts them.
  auto q = conn.query(
      "SELECT id, name, type, base_url, is_active, is_healthy, last_checked_at, available_models, "
      "disabled_models, default_model, model_aliases, aggr_main_backend, aggr_main_model, "
      "aggr_fallback_backend, aggr_fallback_model FROM backends ORDER BY name");
  if (!q) return std::unexpected(q.error());
  std::vector<BackendRow> rows;
  for (;;) {
    // A step has two outcomes to check: an error ends the read and drops the rows gathered so far,
    // and a false value marks the normal end.
    auto step = q->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    BackendRow r;
    r.id = q->column_text(0);
    r.name = q->column_text(1);
    r.type = q->column_text(2);
    r.base_url = q->column_text(3);
    r.is_active = q->column_int64(4) != 0;
    r.is_healthy = q->column_int64(5) != 0;
    r.last_checked_at = q->column_text_opt(6);
    r.available_models = parse_json_array(q->column_text(7));
    r.disabled_models = parse_json_array(q->column_text(8));
    r.default_model = q->column_text_opt(9);
    r.model_aliases = parse_alias_object(q->column_text(10));
    // The four aggregate columns turn NULL into an empty string, so they appear as "" in the JSON,
    // unlike default_model, which stays null.
    r.aggr_main_backend = q->column_text_opt(11).value_or("");
    r.aggr_main_model = q->column_text_opt(12).value_or("");
    r.aggr_fallback_backend = q->column_text_opt(13).value_or("");
    r.aggr_fallback_model = q->column_text_opt(14).value_or("");
    rows.push_back(std::move(r));
  }
  return rows;
}

boost::asio::awaitable<http::Response> list(state::AppState state) {
  auto op = common::db_run(state.pool, [](sqlite::Connection& conn) { return read_rows(conn); });
  auto rows = co_await std::move(op);
  if (!rows) co_return common::fail(kTarget, "/api/servers query failed", rows.error());
  common::OrderedJson out = common::OrderedJson::array();
  for (const auto& r : *rows) out.push_back(to_json(r));
  co_return common::ordered_json(out);
}

} // namespace orvane_standalone::console::servers
