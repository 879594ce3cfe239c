#pragma once
// The gateway's copy of the model catalog: a cache file in the data root,
// filled from remote sources once at start-up and on demand, and served raw
// to the console; a copy built into the executable stands in while the cache
// is missing or damaged. The gateway never parses the catalog: it only checks
// that a text looks like a whole one.
//
// The remote sources are a setting: the `settings` row
// "model_catalog.remote_sources" holds a JSON array of up to three URLs,
// tried in order. Each must be https, or http on a loopback host (tests).
// Without the setting nothing is fetched and the built-in copy serves.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/types.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/sqlite/pool.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::model_catalog {

// GET /api/model-catalog and POST /api/model-catalog/refresh.
routes::Table routes(const state::AppState& state);

// Settings key of the remote sources.
inline constexpr std::string_view kRemoteSourcesKey = "model_catalog.remote_sources";
inline constexpr std::size_t kMaxSources = 3;
// Time allowed for one source, answer head and body together.
inline constexpr std::chrono::seconds kSourceTimeout{10};
// A catalog is some kilobytes; anything far larger is not one.
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

// <data root>/models-catalog.xml
std::string cache_path();

// At least 15 bytes holding "<orvane-models", "</orvane-models>" and
// "<model ", anywhere and in any order.
bool looks_complete(std::string_view text);

// The built-in catalog, byte for byte.
std::string_view bundled_catalog_xml();

// The catalog text GET /api/model-catalog serves: the cache file when it is
// UTF-8 and complete, else the built-in copy. Blocking.
std::string current_text();

// The sources from the settings table: at most three, each https or loopback
// http; others are skipped with a warning. Blocking.
std::vector<std::string> remote_sources(const sqlite::Pool& pool);

// Writes `text` to the cache file through a temporary file in the same folder
// and a rename, creating the folder first. Blocking.
std::expected<void, std::string> write_cache(const std::string& text);

// Tries each source in order and stores the first complete catalog in the
// cache. True when one was stored. Logs its outcome; never throws.
boost::asio::awaitable<bool> refresh_remote(sqlite::Pool pool);

// Start-up step for `serve` and `init`: starts refresh_remote on `executor`
// once and returns at once; nothing waits for it.
void init(const sqlite::Pool& pool, boost::asio::any_io_executor executor);

// The handlers.
boost::asio::awaitable<http::Response> get();
boost::asio::awaitable<http::Response> refresh(state::AppState state);

} // namespace orvane_standalone::console::model_catalog
