/*
 * Produces one parsed model catalog from several sources of falling freshness. load answers from
 * the memo if it can; otherwise it walks the two feeds, the cache file and the bundled copy, and
 * remembers the winner. from_feed joins download, parsing and cache update, and the modification
 * time of the cache file it writes becomes the date that fetch passes along with the next request.
 * The mutex guards the memo alone, so two threads that both find it stale may both download, and
 * the one that finishes last sets the memo.
 */
#include "companion/catalog/src/catalog_store.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/catalog/src/remote_fetch.hpp"
#include "companion/catalog/src/values.hpp"
#include "companion/platform/src/folders.hpp"
#include "core/src/files.hpp"
#include "core/src/http_client/url.hpp"

#include <cstdlib>
#include <filesystem>

namespace orvane_catalog {

namespace fs = std::filesystem;

CatalogStore::CatalogStore(CatalogStoreSettings settings) : settings_(std::move(settings)) {
  // Filled in once here, so load and remember can use the clock without testing for null.
  if (!settings_.clock) settings_.clock = orvane_platform::steady_clock();
}

std::string CatalogStore::feedURL() {
  // A value that does not parse as a URL is ignored as if the variable were not set.
  if (const char* env = std::getenv("ORVANE_CATALOG_URL"); env && values::to_url(env)) return env;
  return ORVANE_MODEL_CATALOG_URL;
}

std::optional<std::string> CatalogStore::bundledFallbackPath() {
  const std::string path = orvane_platform::folders::resources_dir() + "/catalog.xml";
  // With an error code a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

CatalogStore& CatalogStore::shared() {
  // Built on the first call and kept for the life of the process, so a later change of
  // ORVANE_CATALOG_URL or HOME has no effect on it.
  static CatalogStore store(CatalogStoreSettings{feedURL(), ORVANE_MODEL_CATALOG_FALLBACK_URL,
                                                 orvane_companion::Paths::appSupport() + "/models-catalog.xml",
                                                 bundledFallbackPath(), std::chrono::milliseconds(5000), nullptr});
  return store;
}

std::optional<std::string> CatalogStore::fetch(const std::string& url) const {
  // Only https feeds (plain http only on loopback, for tests).
  if (!orvane_core::http_client::is_https_or_loopback_http(url)) return std::nullopt;
  std::optional<std::string> since;
  std::error_code ec;
  const auto modified = fs::last_write_time(settings_.cache_path, ec);
  // Without a cache file ec is set and the request carries no date. The file clock has its own
  // epoch, hence the conversion to system time first.
  if (!ec) since = remote::http_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified)));
  return remote::fetch_document(url, since, settings_.fetch_timeout);
}

std::optional<CatalogFetchResult> CatalogStore::from_feed(const std::string& url, CatalogSource source) {
  auto body = fetch(url);
  if (!body) return std::nullopt;
  // A 200 that is well-formed XML but no catalog (an error page) counts as a
  // failed fetch: it neither replaces the cache nor stands as an empty
  // catalog for the memo's minute.
  auto parsed = CatalogXMLParser::parseCatalogDocument(*body);
  if (!parsed) return std::nullopt;
  // Only a body that parsed replaces the cache; a failed write is ignored.
  std::error_code ec;
  // On a first run the folder may not exist yet. If it cannot be made, the write is skipped and
  // the parsed catalog is still returned.
  fs::create_directories(fs::path(settings_.cache_path).parent_path(), ec);
  if (!ec) (void)orvane_core::files::replace_file(settings_.cache_path, *body);
  return CatalogFetchResult{std::move(*parsed), source};
}

void CatalogStore::remember(const CatalogFetchResult& result) {
  std::lock_guard lock(mutex_);
  memo_.emplace(result, settings_.clock->now());
}

std::optional<CatalogFetchResult> CatalogStore::load() {
  {
    std::lock_guard lock(mutex_);
    // At 59 s the memo still answers, at exactly 60 s it no longer does. The copy is made under
    // the lock, since remember may replace the memo at any time.
    if (memo_ && settings_.clock->now() - memo_->second < std::chrono::seconds(60)) return memo_->first;
  }
  // The lock is not held from here on: fetches take seconds.
  std::optional<CatalogFetchResult> result = from_feed(settings_.feed_url, CatalogSource::remote);
  if (!result) result = from_feed(settings_.fallback_url, CatalogSource::github);
  if (!result) {
    if (auto text = orvane_core::files::read_file(settings_.cache_path))
      if (auto parsed = CatalogXMLParser::parseCatalogDocument(*text)) result = CatalogFetchResult{std::move(*parsed), CatalogSource::cache};
  }
  if (!result && settings_.bundled_path) {
    if (auto text = orvane_core::files::read_file(*settings_.bundled_path))
      if (auto parsed = CatalogXMLParser::parseCatalogDocument(*text)) result = CatalogFetchResult{std::move(*parsed), CatalogSource::bundle};
  }
  // A result from the cache or the bundle is remembered as well, so an offline machine does not
  // wait for both feeds on each call. A complete failure is not remembered, and the next call
  // tries everything again.
  if (result) remember(*result);
  return result;
}

} // namespace orvane_catalog
