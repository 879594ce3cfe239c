/*
 * Keeps the model_prices table in step with a prices document and lists it over HTTP. Embedded and
 * fetched documents take one path: apply_rows calls validate, which builds on parse_prices_file
 * and parse_rfc3339, and then write_rows replaces the rows inside a transaction. The time stored
 * in meta links one run to the next, because a document that is not later than it changes nothing.
 * At start-up init applies the embedded document first and then spawns refresh_remote, which feeds
 * fetched bodies into the same path.
 */
#include "standalone/src/console/providers/prices.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/src/blocking.hpp"
#include "core/src/embedded.hpp"
#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/common.hpp"
#include "standalone/src/console/providers/remote_fetch.hpp"

namespace orvane_standalone::console::prices {

// Generated from standalone/prices/prices.json by orvane_embed_files.
std::span<const orvane_core::EmbeddedFile> embedded_prices();

namespace asio = boost::asio;
namespace log = orvane_core::log;
using orvane_core::Error;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::prices";
// Rows with exactly this text in notes are spared by write_rows. The notes it writes itself begin
// with another word, so a document's rows can be replaced by the next document.
constexpr std::string_view kUserNotes = "user";

// ---- RFC 3339 ----------------------------------------------------------------

enum class DateFault { End, Invalid, Range, Trailing };

std::string date_error(DateFault fault) {
  std::string_view why;
  switch (fault) {
    case DateFault::End: why = "premature end of input"; break;
    case DateFault::Invalid: why = "input contains invalid characters"; break;
    case DateFault::Range: why = "input is out of range"; break;
    case DateFault::Trailing: why = "trailing input"; break;
  }
  return "invalid RFC 3339 date and time: " + std::string(why);
}

// Reads the fixed-width fields left to right; the first fault sticks.
struct DateReader {
  std::string_view s;
  std::size_t i = 0;
  // Once this is set, number and expect consume nothing more, so a parser can call them in a row
  // and look here once at the end. Values read after a fault are partial or zero and must not be
  // used.
  std::optional<DateFault> fault;

  void fail(DateFault f) {
    if (!fault) fault = f;
  }
  bool at_end() const { return i >= s.size(); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Takes exactly width digits: with width 2, "07" gives 7, while "7:" stops at the colon as an
  // invalid character. The widest field read here has four digits, so int cannot overflow.
  int number(int width) {
    int value = 0;
    for (int k = 0; k < width && !fault; ++k) {
      if (at_end()) {
        fail(DateFault::End);
      } else if (!is_digit(s[i])) {
        fail(DateFault::Invalid);
      } else {
        value = value * 10 + (s[i++] - '0');
      }
    }
    return value;
  }

  // Consumes one character out of `allowed`.
  void expect(std::string_view allowed) {
    if (fault) return;
    if (at_end()) {
      fail(DateFault::End);
    } else if (allowed.find(s[i]) == std::string_view::npos) {
      fail(DateFault::Invalid);
    } else {
      ++i;
    }
  }
};

// ---- The document's shape --------------------------------------------------

std::string missing_field(std::string_view path) { return "missing field `" + std::string(path) + "`"; }

std::string invalid_type(std::string_view path, std::string_view expected) {
  return "invalid type for `" + std::string(path) + "`: expected " + std::string(expected);
}

// name is the key looked up in obj, path is what the error shows. Inside a row they differ, as in
// model_pattern and prices[2].model_pattern.
std::expected<std::string, std::string> required_text(const Json& obj, std::string_view name, std::string_view path) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(missing_field(path));
  if (!it->is_string()) return std::unexpected(invalid_type(path, "a string"));
  return it->get<std::string>();
}

// Absent and null both mean none.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& obj, std::string_view name,
                                                                    std::string_view path) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(path, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<double, std::string> required_number(const Json& obj, std::string_view name, std::string_view path) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(missing_field(path));
  // Whole numbers pass as well, so a price written as 3 is read as 3.0; a number in quotes is
  // refused.
  if (!it->is_number()) return std::unexpected(invalid_type(path, "a number"));
  return it->get<double>();
}


bool is_blank(std::string_view s) { return orvane_core::text::trim(s).empty(); }

// Zero is refused along with negative values, so a document cannot list a model at price 0.
bool is_valid_price(double p) { return std::isfinite(p) && p > 0; }

// Compares the scheme without regard to ASCII letter case and looks no further; host and path are
// not checked here.
bool has_http_scheme(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && orvane_core::text::iequals_ascii(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

// ---- Application -----------------------------------------------------------

// Replaces the document's rows and records its time, unless the stored time
// is as new or newer. Runs inside the caller's transaction.
sqlite::DbResult<std::uint64_t> write_rows(sqlite::Connection& conn, const ValidFile& valid, Source source) {
  std::optional<std::string> stored;
  {
    // The block ends the query's life before the table is changed. No row means no document time
    // is recorded yet, so stored stays empty and the time check is skipped.
    auto q = conn.query("SELECT value FROM meta WHERE key = ?1", kCatalogUpdatedAtKey);
    if (!q) return std::unexpected(q.error());
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (*row) stored = q->column_text(0);
  }
  if (stored) {
    auto at = parse_rfc3339(*stored);
    // A stored time that cannot be parsed is an error, not a licence to overwrite: the function
    // leaves before the delete.
    if (!at) return std::unexpected(sqlite::DbError{0, at.error()});
    // Instants, not texts: the same moment may be written with any offset.
    if (valid.updated <= *at) return 0;  // nothing written
  }

  // IS NOT also matches rows whose notes are NULL. A plain inequality would yield NULL for them
  // and leave them behind.
  if (auto r = conn.execute("DELETE FROM model_prices WHERE notes IS NOT ?1", kUserNotes); !r) {
    return std::unexpected(r.error());
  }

  const std::string word = source == Source::BuiltIn ? "bundled" : "remote";
  std::uint64_t count = 0;
  {
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO model_prices "
        "(model_pattern, openrouter_id, input_price_per_m, output_price_per_m, updated_at, notes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& row : valid.file.prices) {
      // validate lets blank patterns through without checking their prices, so they have to be
      // dropped again here.
      if (is_blank(row.model_pattern)) continue;
      // The reference model is appended to the provenance word: a remote row that names "m-large"
      // gets "remote:parent:m-large", one without a reference just "remote".
      const std::string notes = row.reference_model ? word + ":parent:" + *row.reference_model : word;
      // One prepared statement serves all rows, and SQLite refuses new bindings on a statement
      // that has run and has not been reset.
      insert->reset();
      auto b = insert->bind_all(row.model_pattern, row.openrouter_id, row.input_price_per_m,
                                row.output_price_per_m, valid.file.updated_at, notes);
      if (!b) return std::unexpected(b.error());
      if (auto r = insert->run(); !r) return std::unexpected(r.error());
      // A row ignored because an operator's "user" row holds its pattern
      // still counts: the document's row was applied as far as it may be.
      ++count;
    }
  }

  // The time is stored as the document wrote it, offset included, and in the same transaction as
  // the rows, so that the table and its recorded time change together.
  if (auto r = conn.execute(
          "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          kCatalogUpdatedAtKey, valid.file.updated_at);
      !r) {
    return std::unexpected(r.error());
  }
  return count;
}

const remote_fetch::Notes kNotes{
    .target = kTarget,
    .setting_unreadable = "prices remote sources could not be read",
    .setting_not_an_array = "prices remote sources setting ignored: not a JSON array of URLs",
    .too_many_sources = {},
    // Only http and https: the setting must not turn the refresh into a
    // reader of local files or other protocols.
    .source_refused = "prices remote source skipped: not an http or https URL",
    .client_failed = {},
    .request_failed = {log::Level::Debug, "prices remote fetch failed (offline?)"},
    .not_success = {log::Level::Warn, "prices remote returned error"},
    .body_failed = {log::Level::Warn, "prices remote body read failed"},
    .none_usable = {log::Level::Debug, "prices: all remote sources unavailable; using bundled data"},
};

asio::awaitable<void> refresh_from_sources(const sqlite::Pool& pool) {
  auto sources_op = orvane_core::run_blocking([&pool] { return remote_sources(pool); });
  const std::vector<std::string> sources = co_await std::move(sources_op);
  auto fetch_op = remote_fetch::first_usable(
      sources, kRemoteTimeout, kRemoteBodyLimit, kNotes,
      [&pool](const remote_fetch::Fetched& fetched) -> asio::awaitable<bool> {
        const std::string& text = fetched.body;
        // The work reads fetched.body through a reference, not a copy. The await below finishes
        // before this callback returns, which keeps the reference good.
        auto apply_op = orvane_core::run_blocking([&pool, &text] { return apply_rows(pool, text, Source::Remote); });
        auto applied = co_await std::move(apply_op);
        if (!applied) {
          log::warn(kTarget, "prices remote parse/upsert failed",
                    {log::field("url", fetched.url), log::field("error", applied.error().message)});
          co_return false;
        }
        // A valid document that is not newer also lands here, with rows 0, and ends the search: a
        // later source is tried after a failure, not after an old document.
        log::info(kTarget, "prices refreshed from remote",
                  {log::field("url", fetched.url), log::field("rows", *applied)});
        co_return true;
      });
  co_await std::move(fetch_op);
}

} // namespace

// ---- Public ------------------------------------------------------------------

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  // The fields are read without checks in between, as the reader keeps its first fault. Ranges are
  // tested after the whole text is read, so month 13 followed by stray text after the zone is
  // reported as trailing input.
  DateReader r{text};
  const int year = r.number(4);
  r.expect("-");
  const int month = r.number(2);
  r.expect("-");
  const int day = r.number(2);
  r.expect("Tt ");
  const int hour = r.number(2);
  r.expect(":");
  const int minute = r.number(2);
  r.expect(":");
  const int second = r.number(2);

  std::int64_t nanos = 0;
  if (!r.fault && !r.at_end() && text[r.i] == '.') {
    ++r.i;
    if (r.at_end()) {
      r.fail(DateFault::End);
    } else if (!DateReader::is_digit(text[r.i])) {
      r.fail(DateFault::Invalid);
    }
    // Digits beyond nanoseconds are read and dropped.
    std::int64_t scale = 100'000'000;
    // The first digit is worth 100,000,000 nanoseconds, so ".25" gives 200,000,000 + 50,000,000.
    // After nine digits scale has reached 0 and further digits add nothing.
    while (!r.fault && !r.at_end() && DateReader::is_digit(text[r.i])) {
      nanos += (text[r.i++] - '0') * scale;
      scale /= 10;
    }
  }

  int offset_minutes = 0;
  int offset_hour = 0;
  int offset_minute = 0;
  // A zone is required: text that stops after the seconds fails as a premature end, since a local
  // time without an offset names no instant.
  if (!r.fault) {
    if (r.at_end()) {
      r.fail(DateFault::End);
    } else if (text[r.i] == 'Z' || text[r.i] == 'z') {
      ++r.i;
    } else if (text[r.i] == '+' || text[r.i] == '-') {
      const int sign = text[r.i] == '-' ? -1 : 1;
      ++r.i;
      offset_hour = r.number(2);
      r.expect(":");
      offset_minute = r.number(2);
      offset_minutes = sign * (offset_hour * 60 + offset_minute);
    } else {
      r.fail(DateFault::Invalid);
    }
  }
  if (r.fault) return std::unexpected(date_error(*r.fault));
  if (!r.at_end()) return std::unexpected(date_error(DateFault::Trailing));

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() knows month lengths and leap years, so 30 February fails here. The test has to come
  // before sys_days, whose result for an invalid date is unspecified.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60 || offset_hour > 23 || offset_minute > 59) {
    return std::unexpected(date_error(DateFault::Range));
  }
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  Instant out;
  // The offset is subtracted to reach UTC: 01:30:00+02:00 on the epoch day is 5400 - 7200 = -1800,
  // half an hour before the epoch.
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + (second == 60 ? 59 : second) -
                static_cast<std::int64_t>(offset_minutes) * 60;
  // For 23:59:60.5 this gives 1,500,000,000 beside the seconds of 23:59:59. That sorts after
  // 23:59:59.999999999 and before the next midnight, so nanos may exceed one second and must not
  // be taken as a plain fraction.
  out.nanos = nanos + (second == 60 ? 1'000'000'000 : 0);
  return out;
}

// Stops at the first problem and names the member. Meaning is left to validate: a version of 7, a
// negative price or a repeated pattern passes here.
std::expected<PricesFile, std::string> parse_prices_file(std::string_view text) {
  auto doc = orvane_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected a prices document (a JSON object)"));

  PricesFile file;
  {
    auto it = doc->find("schema_version");
    if (it == doc->end()) return std::unexpected(missing_field("schema_version"));
    if (!it->is_number_integer()) return std::unexpected(invalid_type("schema_version", "an unsigned 32-bit integer"));
    // An integer can still be negative or too wide, as -1 or 4294967297. Without this test the
    // cast below would turn the second into 1, the version that validate accepts.
    const bool fits = it->is_number_unsigned() &&
                      it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (!fits) {
      return std::unexpected(std::string("invalid value for `schema_version`: expected an unsigned 32-bit integer"));
    }
    file.schema_version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  auto updated = required_text(*doc, "updated_at", "updated_at");
  if (!updated) return std::unexpected(updated.error());
  file.updated_at = std::move(*updated);

  auto prices = doc->find("prices");
  if (prices == doc->end()) return std::unexpected(missing_field("prices"));
  if (!prices->is_array()) return std::unexpected(invalid_type("prices", "an array"));
  file.prices.reserve(prices->size());
  for (std::size_t i = 0; i < prices->size(); ++i) {
    const Json& item = (*prices)[i];
    const std::string at = "prices[" + std::to_string(i) + "]";
    if (!item.is_object()) return std::unexpected(invalid_type(at, "an object"));
    RemotePriceRow row;
    auto pattern = required_text(item, "model_pattern", at + ".model_pattern");
    if (!pattern) return std::unexpected(pattern.error());
    row.model_pattern = std::move(*pattern);
    auto openrouter = optional_text(item, "openrouter_id", at + ".openrouter_id");
    if (!openrouter) return std::unexpected(openrouter.error());
    row.openrouter_id = std::move(*openrouter);
    auto reference = optional_text(item, "reference_model", at + ".reference_model");
    if (!reference) return std::unexpected(reference.error());
    row.reference_model = std::move(*reference);
    auto input = required_number(item, "input_price_per_m", at + ".input_price_per_m");
    if (!input) return std::unexpected(input.error());
    row.input_price_per_m = *input;
    auto output = required_number(item, "output_price_per_m", at + ".output_price_per_m");
    if (!output) return std::unexpected(output.error());
    row.output_price_per_m = *output;
    file.prices.push_back(std::move(row));
  }
  return file;
}

std::expected<ValidFile, std::string> validate(std::string_view text, Source source) {
  auto parsed = parse_prices_file(text);
  if (!parsed) return std::unexpected(parsed.error());
  ValidFile valid{std::move(*parsed), {}};
  const PricesFile& file = valid.file;

  if (file.schema_version != 1) {
    return std::unexpected("unsupported prices schema_version " + std::to_string(file.schema_version));
  }
  // The instant is kept beside the text because write_rows needs both: it compares the instant and
  // stores the text.
  auto updated = parse_rfc3339(file.updated_at);
  if (!updated) return std::unexpected(updated.error());
  valid.updated = *updated;
  if (file.prices.empty()) return std::unexpected(std::string("price catalog is empty"));

  // Holds the lower-cased patterns for two uses. A failed insert reveals a duplicate, so "Model-A"
  // and "model-a" clash, and the remote check further down looks up the built-in patterns here.
  std::unordered_set<std::string> seen;
  for (const auto& row : file.prices) {
    // Blank patterns would match every model; they are dropped, not refused.
    if (is_blank(row.model_pattern)) continue;
    if (!seen.insert(orvane_core::text::ascii_lower(row.model_pattern)).second) {
      return std::unexpected("duplicate price pattern: " + row.model_pattern);
    }
    if (!is_valid_price(row.input_price_per_m) || !is_valid_price(row.output_price_per_m)) {
      return std::unexpected("invalid price for pattern " + row.model_pattern);
    }
    // An absent reference is fine, but a blank one would leave the notes ending in a parent
    // without a name.
    if (row.reference_model && is_blank(*row.reference_model)) {
      return std::unexpected("empty reference model for pattern " + row.model_pattern);
    }
  }

  if (source == Source::Remote) {
    // A remote document replaces the built-in rows, so it must price at least
    // every model the built-in table prices.
    auto builtin = parse_prices_file(bundled_prices_json());
    if (!builtin) return std::unexpected("built-in prices document is unreadable: " + builtin.error());
    // Extra remote patterns are allowed. With built-in patterns a and b, a remote document with a,
    // b and c passes, while one with a and c fails on b.
    for (const auto& row : builtin->prices) {
      if (row.model_pattern.empty()) continue;
      if (!seen.contains(orvane_core::text::ascii_lower(row.model_pattern))) {
        return std::unexpected("remote price catalog is incomplete: missing " + row.model_pattern);
      }
    }
  }
  return valid;
}

std::string_view bundled_prices_json() {
  for (const auto& f : embedded_prices()) {
    if (f.name == "prices.json") return f.data;
  }
  return {};
}

std::expected<std::uint64_t, Error> apply_rows(const sqlite::Pool& pool, std::string_view text, Source source) {
  // Parsing and checking come before the transaction, so a bad document never reaches the delete
  // and holds up no other writer.
  auto valid = validate(text, source);
  if (!valid) return std::unexpected(Error(std::move(valid.error())));
  // IMMEDIATE: the stored time is read and then overwritten; no other writer
  // may slip in between.
  auto written = pool.transaction([&](sqlite::Connection& conn) { return write_rows(conn, *valid, source); });
  if (!written) return std::unexpected(written.error().to_error());
  return *written;
}

std::vector<std::string> remote_sources(const sqlite::Pool& pool) {
  // Plain http is accepted for any host here, as has_http_scheme looks at the scheme alone.
  return remote_fetch::read_sources(pool, {.settings_key = kRemoteSourcesKey, .accepts = has_http_scheme}, kNotes);
}

asio::awaitable<void> refresh_remote(sqlite::Pool pool) {
  // A detached task: nothing may escape it.
  std::optional<std::string> failure;
  try {
    auto op = refresh_from_sources(pool);
    co_await std::move(op);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    log::warn(kTarget, "prices remote refresh ended early", {log::field("error", *failure)});
  }
}

void init(const sqlite::Pool& pool, asio::any_io_executor executor) {
  // The start-up goes on whatever happens here.
  try {
    // This runs on the calling thread and before the spawn below, so the embedded document has had
    // its turn before a remote one is compared with the stored time.
    auto applied = apply_rows(pool, bundled_prices_json(), Source::BuiltIn);
    if (!applied) {
      log::warn(kTarget, "bundled prices apply failed", {log::field("error", applied.error().message)});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "bundled prices apply failed", {log::field("error", e.what())});
  }
  // A separate try, so that a failure above does not keep the remote refresh from starting. The
  // coroutine frame holds its own pool, which lets the refresh run on after the caller's reference
  // is gone.
  try {
    asio::co_spawn(executor, refresh_remote(pool), asio::detached);
  } catch (const std::exception& e) {
    log::warn(kTarget, "prices remote refresh not started", {log::field("error", e.what())});
  }
}

asio::awaitable<http::Response> list(state::AppState state) {
  // Longest pattern first, as the lookup prefers it; ties by pattern so the
  // list is stable between calls. Members keep the declared order.
  auto op = common::list_rows(
      state.pool, kTarget, "/api/prices list failed",
      "SELECT model_pattern, openrouter_id, input_price_per_m, output_price_per_m, COALESCE(updated_at, '') "
      "FROM model_prices ORDER BY length(model_pattern) DESC, model_pattern ASC",
      [](const sqlite::Statement& q) {
        // Column numbers follow the SELECT list from 0, so the two must be changed together. A
        // NULL openrouter_id is sent as JSON null, while a NULL updated_at has already become
        // empty text through COALESCE.
        common::OrderedJson row = common::OrderedJson::object();
        const auto openrouter = q.column_text_opt(1);
        row["model_pattern"] = q.column_text(0);
        row["openrouter_id"] = openrouter ? common::OrderedJson(*openrouter) : common::OrderedJson(nullptr);
        row["input_price_per_m"] = q.column_double(2);
        row["output_price_per_m"] = q.column_double(3);
        row["updated_at"] = q.column_text(4);
        return row;
      });
  co_return co_await std::move(op);
}

routes::Table routes(const state::AppState& state) {
  // The lambda keeps its own copy of state, so the route does not depend on the argument's
  // lifetime.
  return {
      {"GET", "/api/prices", routes::Access::gate,
       [state](http::Request&) { return list(state); }},
  };
}

} // namespace orvane_standalone::console::prices
