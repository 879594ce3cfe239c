/*
 * Serves reads and writes of the settings table, keeping secrets out of the answers and the
 * running gateway in step with the table. Reads take raw text rows from the database, parse them
 * and pass each through the mask before it is put in a response. A write seals a sensitive string
 * first, stores the JSON text, and only after the database has confirmed it republishes the
 * settings to live requests. Each handler turns viewers away before it touches the database.
 */
#include "standalone/src/console/accounts/settings_api.hpp"

#include <openssl/crypto.h>

#include <vector>

#include "core/src/blocking.hpp"
#include "core/src/crypto/master_key.hpp"
#include "core/src/log.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/backends.hpp"
#include "standalone/src/http/json_body.hpp"

namespace orvane_standalone::console::settings {

namespace asio = boost::asio;
namespace log = orvane_core::log;
namespace crypto = orvane_core::crypto;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::settings";

// Tested first in all four handlers, so a viewer gets 403 whether or not the key exists and learns
// nothing from the difference.
bool is_viewer(const auth::Principal& p) { return p.role == auth::ConsoleRole::viewer; }

nlohmann::ordered_json setting_row(const std::string& key, const Json& stored, const std::string& updated_at,
                                   const state::AppState& state) {
  auto masked = mask_if_sensitive(key, stored, state);
  nlohmann::ordered_json row;
  row["key"] = key;
  // The value crosses from Json to ordered_json as text. It is the masked value that is dumped;
  // using `stored` here would send a sealed envelope to the client.
  row["value"] = nlohmann::ordered_json::parse(orvane_core::json::dump(masked.value));
  row["updated_at"] = updated_at;
  if (masked.undecryptable) row["undecryptable"] = true;
  return row;
}

// A stored setting reaches requests before its write answers: the settings
// map is reloaded, and a provider's API key is put on its adapter (which is
// then probed, so the console shows the key's effect at once).
asio::awaitable<void> publish_setting(const state::AppState& state, const std::string& key) {
  // `state` and `key` are references held across suspension points, so the caller's frame must
  // keep both alive until this finishes. put and delete_ do so by awaiting it directly.
  co_await orvane_core::run_blocking([&] { backends::republish_settings(state); });
  constexpr std::string_view kPrefix = "providers.";
  constexpr std::string_view kKeyField = ".api_key";
  // The size test demands a non-empty name and keeps the subtraction below from wrapping.
  // "providers.x.api_key" has 19 characters, so 19 - 10 - 8 leaves the name "x".
  // "providers.api_key" has 17 and matches both prefix and suffix through their shared dot, but is
  // too short.
  if (key.size() > kPrefix.size() + kKeyField.size() && key.starts_with(kPrefix) && key.ends_with(kKeyField)) {
    std::string name = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kKeyField.size());
    auto op = backends::republish_provider_key(state, std::move(name));
    co_await std::move(op);
  }
}

struct StoredRow {
  std::string key;
  std::string value;
  std::string updated_at;
};

} // namespace

boost::asio::awaitable<std::expected<PutSettingRequest, http::Response>> decode_put(const http::Request& request) {
  return http::json_record(request, [](http::ObjectReader& r) { return PutSettingRequest{.value = r.value("value")}; });
}

Json parse_stored(const std::string& text) {
  auto v = orvane_core::json::parse(text);
  // Stored text such as hello, without quotes, is not JSON and comes back as the string "hello",
  // so one such row does not fail a whole listing.
  if (!v) return Json(text);
  return std::move(*v);
}

Masked mask_if_sensitive(const std::string& key, const Json& value, const state::AppState& state) {
  if (!crypto::is_sensitive_key(key)) return Masked{value, false};
  const bool envelope = crypto::is_encrypted_envelope(value);
  // For a sensitive key this flag is all that a read reveals. An empty string, a number or null
  // counts as not set; an envelope counts as set even when it cannot be opened.
  const bool set = envelope || (value.is_string() && !value.get_ref<const std::string&>().empty());
  bool undecryptable = false;
  // Without a master key there is nothing to try, so an envelope then shows as set and is not
  // marked undecryptable.
  if (envelope && state.master_key) {
    auto plain = state.master_key->decrypt(value);
    if (plain) {
      // Only whether it opens matters; the key itself goes no further.
      OPENSSL_cleanse(plain->data(), plain->size());
    } else {
      undecryptable = true;
    }
  }
  return Masked{Json(set), undecryptable};
}

asio::awaitable<http::Response> list(auth::Principal principal, state::AppState state) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  auto op = common::db_run(state.pool, [](sqlite::Connection& conn) -> sqlite::DbResult<std::vector<StoredRow>> {
    // Keys compare byte for byte (BINARY), so upper case sorts first.
    auto q = conn.query("SELECT key, value, COALESCE(updated_at, '') FROM settings ORDER BY key");
    if (!q) return std::unexpected(q.error());
    std::vector<StoredRow> rows;
    while (true) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      rows.push_back(StoredRow{q->column_text(0), q->column_text(1), q->column_text(2)});
    }
    return rows;
  });
  auto rows = co_await std::move(op);
  if (!rows) co_return common::fail(kTarget, "/api/settings list failed", rows.error());
  auto out = nlohmann::ordered_json::array();
  // Parsing and masking happen here, after the database step has finished with its connection. An
  // empty table gives an empty array.
  for (const auto& row : *rows) out.push_back(setting_row(row.key, parse_stored(row.value), row.updated_at, state));
  co_return common::ordered_json(out);
}

asio::awaitable<http::Response> get_one(auth::Principal principal, state::AppState state, std::string key) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<StoredRow>> {
    auto q = conn.query("SELECT value, COALESCE(updated_at, '') FROM settings WHERE key = ?1", key);
    if (!q) return std::unexpected(q.error());
    auto step = q->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<StoredRow>{};
    return StoredRow{key, q->column_text(0), q->column_text(1)};
  });
  auto found = co_await std::move(op);
  if (!found) co_return common::fail(kTarget, "/api/settings get failed", found.error(), {log::field("key", key)});
  if (!*found) co_return http::Response::empty(404);
  const StoredRow& row = **found;
  co_return common::ordered_json(setting_row(key, parse_stored(row.value), row.updated_at, state));
}

asio::awaitable<http::Response> put(auth::Principal principal, state::AppState state, std::string key,
                                    PutSettingRequest request) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  if (key.size() > kMaxKeyBytes) co_return http::Response::empty(422);

  Json value = std::move(request.value);
  // A provider key is stored only sealed; without a master key it is refused
  // rather than written in clear.
  if (crypto::is_sensitive_key(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
    if (!state.master_key) {
      co_return common::fail(kTarget, "encrypt failed", "ORVANE_MASTER_KEY env var is not set", {log::field("key", key)});
    }
    auto& plain = value.get_ref<std::string&>();
    auto sealed = state.master_key->encrypt(plain);
    // `plain` refers to the string inside `value`, so it is wiped in place, before the result is
    // checked: a failed encryption leaves no clear text there either. It must also precede the
    // assignment below, which replaces that string.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!sealed) co_return common::fail(kTarget, "encrypt failed", sealed.error().message, {log::field("key", key)});
    value = std::move(*sealed);
  }

  // dump() replaces what is not UTF-8 and cannot fail on a parsed value.
  std::string text = orvane_core::json::dump(value);
  // The limit applies to the JSON text as stored, so quotes, escapes and the envelope around a
  // sealed key count. For an ordinary key, a plain ASCII string of 65534 characters plus its two
  // quotes just fits.
  if (text.size() > kMaxValueBytes) co_return http::Response::empty(422);
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    return conn.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
        key, text);
  });
  auto done = co_await std::move(op);
  if (!done) co_return common::fail(kTarget, "/api/settings put failed", done.error(), {log::field("key", key)});
  // Publishing before the write is confirmed could reload the old value. Waiting for it before
  // answering means a client that has its 200 can rely on the new setting.
  auto publish = publish_setting(state, key);
  co_await std::move(publish);
  co_return http::Response::empty(200);
}

asio::awaitable<http::Response> delete_(auth::Principal principal, state::AppState state, std::string key) {
  if (is_viewer(principal)) co_return http::Response::empty(403);
  auto op = common::db_run(state.pool, [&](sqlite::Connection& conn) {
    return conn.execute("DELETE FROM settings WHERE key = ?1", key);
  });
  auto done = co_await std::move(op);
  if (!done) co_return common::fail(kTarget, "/api/settings delete failed", done.error(), {log::field("key", key)});
  // *done is the number of deleted rows. With 0 nothing changed, so the reload is skipped and the
  // answer is 404.
  if (*done != 0) {
    auto publish = publish_setting(state, key);
    co_await std::move(publish);
  }
  co_return http::Response::empty(*done == 0 ? 404 : 200);
}

} // namespace orvane_standalone::console::settings
