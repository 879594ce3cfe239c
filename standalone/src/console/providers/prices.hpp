#pragma once
// Model prices: the table built into the executable, its one-time remote
// refresh, and GET /api/prices.
//
// `model_prices` holds US dollars per million input and output tokens keyed by
// a model-name pattern; the audit writer freezes the matching row on every
// stored request. A prices document (built-in or remote) replaces every row
// whose notes are not "user", and only when its `updated_at` is a later
// instant than the one recorded in `meta` under `prices_catalog_updated_at`.
//
// The remote sources are a setting: the `settings` row "prices.remote_sources"
// holds a JSON array of http or https URLs, tried in order. Without it the
// refresh has nothing to try and the built-in table stays in force.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/src/error.hpp"
#include "standalone/src/http/types.hpp"
#include "standalone/src/routes/route.hpp"
#include "standalone/src/sqlite/pool.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::prices {

// Settings key of the remote sources (a JSON array of URLs, tried in order).
inline constexpr std::string_view kRemoteSourcesKey = "prices.remote_sources";
// `meta` key of the `updated_at` text of the last document applied.
inline constexpr std::string_view kCatalogUpdatedAtKey = "prices_catalog_updated_at";
// Time allowed for one remote fetch, answer head and body together.
inline constexpr std::chrono::seconds kRemoteTimeout{10};
// A prices document is a few kilobytes; anything far larger is not one.
inline constexpr std::size_t kRemoteBodyLimit = 4 * 1024 * 1024;

// Where a document comes from; decides the provenance word in `notes`.
enum class Source { BuiltIn, Remote };

// A point in time from RFC 3339 text: seconds since the Unix epoch (UTC) and
// nanoseconds. A leap second (":60") counts as the 59th second plus one full
// second of nanoseconds, so it still orders after ":59".
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t", "z" and a
// blank separator accepted); the error text never quotes the input.
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// One row of a prices document.
struct RemotePriceRow {
  std::string model_pattern;
  std::optional<std::string> openrouter_id;
  std::optional<std::string> reference_model;
  double input_price_per_m = 0;
  double output_price_per_m = 0;
};

// A prices document; members other than these are ignored.
struct PricesFile {
  std::uint32_t schema_version = 0;
  std::string updated_at;  // exactly as written
  std::vector<RemotePriceRow> prices;
};

// Reads the document's shape only: JSON, required members and their types.
std::expected<PricesFile, std::string> parse_prices_file(std::string_view text);

struct ValidFile {
  PricesFile file;
  Instant updated;
};

// The full check of a document before anything is written: shape, schema
// version, `updated_at`, a non-empty catalog, unique patterns (ASCII letter
// case ignored, as the price lookup ignores it), positive finite prices, no
// blank reference model; a remote document must also cover every built-in
// pattern. The error text is the first failure found.
std::expected<ValidFile, std::string> validate(std::string_view text, Source source);

// The built-in prices document, byte for byte.
std::string_view bundled_prices_json();

// Validates the document and, when it is newer than the stored one, replaces
// every non-"user" row with its rows in one transaction. Returns the number
// of rows inserted (0 when the document was not newer). Blocking.
std::expected<std::uint64_t, orvane_core::Error> apply_rows(const sqlite::Pool& pool, std::string_view text,
                                                           Source source);

// The URLs of the remote sources from the settings table; none when unset.
// Values that are not http or https URLs are skipped with a warning. Blocking.
std::vector<std::string> remote_sources(const sqlite::Pool& pool);

// The one-time remote refresh: tries each source in order and applies the
// first usable document. Logs its outcome; never throws.
boost::asio::awaitable<void> refresh_remote(sqlite::Pool pool);

// Start-up step for `serve` and `init`: applies the built-in table when it is
// newer than the stored one, then starts the remote refresh on `executor`
// without waiting for it. Never fails the start-up; its own failures are
// logged.
void init(const sqlite::Pool& pool, boost::asio::any_io_executor executor);

// GET /api/prices: every row, longest pattern first.
boost::asio::awaitable<http::Response> list(state::AppState state);

// GET /api/prices.
routes::Table routes(const state::AppState& state);

} // namespace orvane_standalone::console::prices
