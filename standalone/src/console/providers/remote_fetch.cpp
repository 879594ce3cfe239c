/*
 * Reads a JSON array of URLs from one settings row and then tries those URLs one at a time until a
 * callback accepts a response body. The two functions share no state: the list from read_sources,
 * which blocks on the database, is what first_usable takes as its input. The failures checked here
 * become a log event plus an empty list, a skipped entry or source, or false.
 */
#include "standalone/src/console/providers/remote_fetch.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "core/src/http_client/client.hpp"
#include "core/src/json.hpp"
#include "standalone/src/settings.hpp"

namespace orvane_standalone::console::remote_fetch {

namespace hc = orvane_core::http_client;
namespace log = orvane_core::log;
using orvane_core::json::Json;

std::vector<std::string> read_sources(const sqlite::Pool& pool, const SourceRules& rules, const Notes& notes) {
  auto value = ::orvane_standalone::settings::read_stored(pool, rules.settings_key);
  if (!value) {
    log::warn(notes.target, notes.setting_unreadable, {log::field("error", value.error().display())});
    return {};
  }
  // An unset row is an ordinary state, so unlike an unreadable one it logs nothing.
  if (!*value) return {};
  auto doc = orvane_core::json::parse(**value);
  if (!doc || !doc->is_array()) {
    log::warn(notes.target, notes.setting_not_an_array, {log::field("key", rules.settings_key)});
    return {};
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < doc->size(); ++i) {
    const Json& item = (*doc)[i];
    // The limit counts accepted entries, so refused ones take no place. With max_sources 2 and the
    // entries good, refused, good, good, the warning names index 3 and the loop ends there.
    if (out.size() == rules.max_sources) {
      log::warn(notes.target, notes.too_many_sources, {log::field("key", rules.settings_key), log::field("index", i)});
      break;
    }
    // The type test must come first, because get_ref throws on a value that is not a string.
    // `accepts` defaults to null and is called directly, so callers must set it.
    if (!item.is_string() || !rules.accepts(item.get_ref<const std::string&>())) {
      log::warn(notes.target, notes.source_refused, {log::field("key", rules.settings_key), log::field("index", i)});
      continue;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `sources` and `notes` are references used across suspension points, so the caller keeps both
// alive until the awaitable has finished.
boost::asio::awaitable<bool> first_usable(const std::vector<std::string>& sources, std::chrono::seconds timeout,
                                          std::size_t body_limit, const Notes& notes, Use use) {
  if (sources.empty()) {
    log::event(notes.none_usable.level, notes.target, notes.none_usable.message);
    co_return false;
  }
  // One client for the whole refresh; it keeps no idle connections since it
  // is used once.
  std::shared_ptr<hc::Client> client;
  // This text is logged only when create returns null without throwing; an exception replaces it.
  std::string error = "client could not be created";
  hc::ClientSettings settings;
  settings.total_timeout = timeout;
  settings.max_idle_per_host = 0;
  try {
    client = hc::Client::create(settings);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!client) {
    if (!notes.client_failed.empty()) log::warn(notes.target, notes.client_failed, {log::field("error", error)});
    co_return false;
  }

  for (const auto& url : sources) {
    hc::Request request;
    request.method = "GET";
    request.url = url;
    auto send_op = client->send(std::move(request));
    auto response = co_await std::move(send_op);
    if (!response) {
      log::event(notes.request_failed.level, notes.target, notes.request_failed.message,
                 {log::field("url", url), log::field("error", response.error().description)});
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      log::event(notes.not_success.level, notes.target, notes.not_success.message,
                 {log::field("url", url), log::field("status", response->status)});
      continue;
    }
    auto read_op = response->body->read_all(body_limit);
    auto body = co_await std::move(read_op);
    if (!body) {
      log::event(notes.body_failed.level, notes.target, notes.body_failed.message,
                 {log::field("url", url), log::field("error", body.error().description)});
      continue;
    }
    // Lives in this coroutine's frame until `use` completes, so the callback may hold the
    // reference across its own awaits but not beyond them.
    const Fetched fetched{url, response->header("content-type"), std::move(*body)};
    auto use_op = use(fetched);
    const bool used = co_await std::move(use_op);
    if (used) co_return true;
  }
  log::event(notes.none_usable.level, notes.target, notes.none_usable.message);
  co_return false;
}

} // namespace orvane_standalone::console::remote_fetch
