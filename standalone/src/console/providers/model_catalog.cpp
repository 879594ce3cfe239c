/*
 * Serves the model catalog as raw XML and keeps a cached copy of it. A refresh, begun by init or
 * by the POST route, reads the source list from settings, fetches the sources in order, checks the
 * decoded text with looks_complete and stores it with write_cache. Reading works from the same
 * file: current_text prefers the cache and falls back to the embedded catalog, so the two paths
 * meet on disk and share no state in memory.
 */
#include "standalone/src/console/providers/model_catalog.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/src/blocking.hpp"
#include "core/src/charset.hpp"
#include "core/src/embedded.hpp"
#include "core/src/files.hpp"
#include "core/src/http_client/url.hpp"
#include "core/src/log.hpp"
#include "core/src/paths.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/remote_fetch.hpp"

namespace orvane_standalone::console::model_catalog {

// Generated from standalone/catalog/catalog.xml by orvane_embed_files.
std::span<const orvane_core::EmbeddedFile> embedded_catalog();

namespace asio = boost::asio;
namespace log = orvane_core::log;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::model_catalog";

const remote_fetch::Notes kNotes{
    .target = kTarget,
    .setting_unreadable = "model-catalog: remote sources could not be read",
    .setting_not_an_array = "model-catalog: remote sources setting ignored: not a JSON array of URLs",
    .too_many_sources = "model-catalog: remote source skipped: at most three are tried",
    .source_refused = "model-catalog: remote source skipped: not an https URL or a loopback http URL",
    .client_failed = "model-catalog: HTTP client build failed",
    .request_failed = {log::Level::Debug, "model-catalog: request failed"},
    .not_success = {log::Level::Debug, "model-catalog: non-200"},
    .body_failed = {log::Level::Debug, "model-catalog: read body failed"},
    .none_usable = {log::Level::Debug, "model-catalog: all remote sources unavailable; keeping cache/bundled"},
};

// Stores the first complete catalog; see refresh_remote.
asio::awaitable<bool> refresh_from_sources(const sqlite::Pool& pool) {
  // remote_sources blocks, so it goes through run_blocking. Capturing pool by reference holds
  // because this coroutine stays suspended until the read is done.
  auto sources_op = orvane_core::run_blocking([&pool] { return remote_sources(pool); });
  const std::vector<std::string> sources = co_await std::move(sources_op);
  auto fetch_op = remote_fetch::first_usable(
      sources, kSourceTimeout, kBodyLimit, kNotes, [](const remote_fetch::Fetched& fetched) -> asio::awaitable<bool> {
        // The decoded text, not the raw body, is what gets checked and stored. current_text
        // refuses a cache that is not UTF-8, so raw bytes in another charset could be written and
        // then passed over.
        const std::string text = orvane_core::text::decode_body(
            fetched.body, fetched.content_type ? std::optional<std::string_view>(*fetched.content_type) : std::nullopt);
        if (!looks_complete(text)) {
          log::warn(kTarget, "model-catalog: body incomplete (truncated or not a catalog); trying next",
                    {log::field("url", fetched.url), log::field("bytes", text.size())});
          co_return false;
        }
        auto write_op = orvane_core::run_blocking([&text] { return write_cache(text); });
        auto written = co_await std::move(write_op);
        // A failed write counts as a failed source: false moves the search on to the next one.
        if (!written) {
          log::warn(kTarget, "model-catalog: cache write failed", {log::field("error", written.error())});
          co_return false;
        }
        log::info(kTarget, "model catalog refreshed from remote", {log::field("url", fetched.url)});
        co_return true;
      });
  co_return co_await std::move(fetch_op);
}

} // namespace

std::string cache_path() { return orvane_core::paths::data_root() + "/models-catalog.xml"; }

// A cheap test for truncation, not a parse. A download cut off in the middle lacks the closing tag
// and fails, and so does a catalog without a single model element.
bool looks_complete(std::string_view text) {
  return text.size() >= 15 && text.find("<orvane-models") != std::string_view::npos &&
         text.find("</orvane-models>") != std::string_view::npos && text.find("<model ") != std::string_view::npos;
}

std::string_view bundled_catalog_xml() {
  // The first entry is taken without looking at its name; an empty span gives an empty view.
  const auto files = embedded_catalog();
  return files.empty() ? std::string_view() : files.front().data;
}

std::string current_text() {
  auto text = orvane_core::files::read_file(cache_path());
  // A cache that cannot be read or is not UTF-8 falls back without a log line, as having no cache
  // is normal before the first refresh. One that reads well but looks cut off is reported below.
  if (!text || !orvane_core::text::is_valid_utf8(*text)) return std::string(bundled_catalog_xml());
  if (looks_complete(*text)) return std::move(*text);
  log::warn(kTarget, "model-catalog: cached copy is incomplete; falling back to bundled",
            {log::field("bytes", text->size())});
  return std::string(bundled_catalog_xml());
}

std::vector<std::string> remote_sources(const sqlite::Pool& pool) {
  // https only (certificates checked); plain http only on a loopback host.
  return remote_fetch::read_sources(
      pool, {kRemoteSourcesKey, kMaxSources, orvane_core::http_client::is_https_or_loopback_http}, kNotes);
}

std::expected<void, std::string> write_cache(const std::string& text) {
  const std::filesystem::path target = cache_path();
  // The error from creating the folder is dropped; the caller learns the outcome from
  // replace_file.
  std::error_code ignored;
  std::filesystem::create_directories(target.parent_path(), ignored);
  // A fresh temporary name per write: two refreshes at once never share one,
  // and readers (the companion too) see the old text or the new one.
  return orvane_core::files::replace_file(target.string(), text);
}

// pool is taken by value so that the coroutine frame owns it while refresh_from_sources works on a
// reference. If an exception cuts the work short, stored is still false and the caller sees an
// ordinary failed refresh.
asio::awaitable<bool> refresh_remote(sqlite::Pool pool) {
  std::optional<std::string> failure;
  bool stored = false;
  try {
    auto op = refresh_from_sources(pool);
    stored = co_await std::move(op);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) log::warn(kTarget, "model-catalog: refresh ended early", {log::field("error", *failure)});
  co_return stored;
}

void init(const sqlite::Pool& pool, asio::any_io_executor executor) {
  try {
    // co_spawn keeps the lambda, and with it the captured pool, alive until the coroutine ends, so
    // the caller's reference is not needed after init returns. The try covers the launch; errors
    // during the refresh are logged in refresh_remote.
    asio::co_spawn(
        executor,
        [pool]() -> asio::awaitable<void> {
          auto op = refresh_remote(pool);
          co_await std::move(op);
        },
        asio::detached);
  } catch (const std::exception& e) {
    log::warn(kTarget, "model-catalog: refresh not started", {log::field("error", e.what())});
  }
}

asio::awaitable<http::Response> get() {
  auto op = orvane_core::run_blocking([] { return current_text(); });
  std::string text = co_await std::move(op);
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/xml; charset=utf-8");
  // The catalog may come from a remote source: opened in a browser, it must
  // not run as a page of the console's origin.
  http::mark_foreign_body(r);
  r.body = std::move(text);
  co_return r;
}

asio::awaitable<http::Response> refresh(state::AppState state) {
  auto op = refresh_remote(state.pool);
  const bool stored = co_await std::move(op);
  common::OrderedJson reply = common::OrderedJson::object();
  // Unset, unreachable or incomplete sources and a failed cache write give false in a normal
  // reply; the log tells them apart.
  reply["refreshed"] = stored;
  co_return common::ordered_json(reply);
}

namespace {

asio::awaitable<http::Response> get_route(state::AppState, http::Request&) {
  auto op = get();
  co_return co_await std::move(op);
}

asio::awaitable<http::Response> refresh_route(state::AppState state, http::Request&) {
  auto op = refresh(std::move(state));
  co_return co_await std::move(op);
}

} // namespace

routes::Table routes(const state::AppState& state) {
  using routes::Access;
  using routes::with_state;
  return {
      {"GET", "/api/model-catalog", Access::gate, with_state(state, get_route)},
      {"POST", "/api/model-catalog/refresh", Access::gate, with_state(state, refresh_route)},
  };
}

} // namespace orvane_standalone::console::model_catalog
