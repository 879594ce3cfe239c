#pragma once
// The companion's current model catalog: the feed, its fallback, the cache
// file models-catalog.xml and the copy among the resources, tried in that
// order; the first that parses wins and is remembered for 60 s.
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/platform/src/executors.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane_catalog {

enum class CatalogSource { remote, github, cache, bundle };

struct CatalogFetchResult {
  Catalog catalog;
  CatalogSource source;
};

struct CatalogStoreSettings {
  std::string feed_url;           // skipped unless https (or http on a loopback host)
  std::string fallback_url;       // likewise
  std::string cache_path;         // models-catalog.xml
  std::optional<std::string> bundled_path;
  std::chrono::milliseconds fetch_timeout{5000};
  std::shared_ptr<orvane_platform::Clock> clock;  // the memo's age; steady clock when unset
};

class CatalogStore {
 public:
  explicit CatalogStore(CatalogStoreSettings settings);

  // The process-wide store on the real locations.
  static CatalogStore& shared();
  // ORVANE_CATALOG_URL when set and a URL, else the built-in feed address.
  static std::string feedURL();
  // resources/catalog.xml beside the executable, when it exists.
  static std::optional<std::string> bundledFallbackPath();

  // Never fails; none when no source gave a catalog that parses.
  std::optional<CatalogFetchResult> load();

 private:
  std::optional<std::string> fetch(const std::string& url) const;
  std::optional<CatalogFetchResult> from_feed(const std::string& url, CatalogSource source);
  void remember(const CatalogFetchResult& result);

  CatalogStoreSettings settings_;
  std::mutex mutex_;
  std::optional<std::pair<CatalogFetchResult, orvane_platform::TimePoint>> memo_;
};

} // namespace orvane_catalog
