#pragma once
// The remote refresh the model catalog and the prices share: a settings row
// names up to some URLs, tried in order with one HTTP client; the first
// source whose document the caller can use ends the refresh. Each caller
// keeps its own log lines (target, level and text per step).
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/log.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::console::remote_fetch {

// One log event of a step: its level and text.
struct Note {
  orvane_core::log::Level level = orvane_core::log::Level::Warn;
  std::string_view message;
};

// The log lines of one caller, all under `target`.
struct Notes {
  std::string_view target;
  // Reading the setting (warnings): the row could not be read (error=); the
  // value is not a JSON array (key=); an entry past the limit or one refused
  // by the URL check (key=, index=).
  std::string_view setting_unreadable;
  std::string_view setting_not_an_array;
  std::string_view too_many_sources;
  std::string_view source_refused;
  // Fetching: the client could not be built (a warning with error=; empty:
  // nothing is logged); no answer (url=, error=); a status outside 2xx (url=,
  // status=); the body could not be read (url=, error=); no source usable.
  std::string_view client_failed;
  Note request_failed;
  Note not_success;
  Note body_failed;
  Note none_usable;
};

// Where the sources come from and what a source must be.
struct SourceRules {
  std::string_view settings_key;
  std::size_t max_sources = std::numeric_limits<std::size_t>::max();
  bool (*accepts)(std::string_view url) = nullptr;
};

// The URLs of the settings row, in order: none when the row is unset or not
// a JSON array of texts; entries `accepts` refuses are skipped, and reading
// stops at `max_sources`. Blocking.
std::vector<std::string> read_sources(const sqlite::Pool& pool, const SourceRules& rules, const Notes& notes);

struct Fetched {
  std::string url;
  std::optional<std::string> content_type;
  std::string body;
};

// What the caller does with a fetched body: true when the document was used
// (the refresh ends), false to try the next source (the caller has logged
// why).
using Use = std::function<boost::asio::awaitable<bool>(const Fetched&)>;

// GETs each source in turn (no idle connections kept, `timeout` for answer
// head and body together, at most `body_limit` bytes) and hands every 2xx
// body to `use`. True when one was used.
boost::asio::awaitable<bool> first_usable(const std::vector<std::string>& sources, std::chrono::seconds timeout,
                                          std::size_t body_limit, const Notes& notes, Use use);

} // namespace orvane_standalone::console::remote_fetch
