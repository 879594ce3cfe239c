// The model price table: the built-in document, its validation, the start-up
// apply, the remote refresh against a loopback upstream, and GET /api/prices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "standalone/src/console/providers/prices.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"

using namespace orvane_standalone;
namespace asio = boost::asio;
namespace prices = orvane_standalone::console::prices;
using orvane_core::json::Json;
using orvane_test::FakeUpstream;
using orvane_test::Reply;
using prices::Source;

namespace {

// Proxies from the environment would send loopback traffic elsewhere; set
// before main, while the process has a single thread.
const bool no_proxy_for_tests = [] {
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // The value itself is not used; initialising a namespace-scope constant is what makes the two
  // setenv calls run before main.
  return true;
}();

// This must equal updated_at in the built-in document. DocumentIsValidAndShaped checks that, and
// the later tests take it as the time a start-up apply leaves in meta.
constexpr const char* kBuiltInTime = "2026-10-01T00:00:00Z";
// price_lines() counts by this text. It has to follow the module's log target, or the checks for
// zero lines would have nothing to match.
constexpr const char* kTargetPrefix = "orvane_standalone::console::prices: ";

Json bundled() { return Json::parse(prices::bundled_prices_json()); }

// The built-in document under another time: a valid remote document.
std::string bundled_at(const std::string& updated_at) {
  // Only the time changes, so the rows still cover each built-in pattern, as validation of a
  // remote document demands.
  auto d = bundled();
  d["updated_at"] = updated_at;
  return d.dump();
}

// The version and the time are Json, not int and string, so that the validation tests can pass
// wrong types such as "1" or 20261001.
std::string document(const Json& rows, const Json& version = 1, const Json& updated_at = kBuiltInTime) {
  return Json{{"schema_version", version}, {"updated_at", updated_at}, {"prices", rows}}.dump();
}

// The defaults make a valid row. It has neither openrouter_id nor reference_model, which are
// optional; tests add those members where they matter.
Json row(const std::string& pattern, double input = 1.0, double output = 2.0) {
  return Json{{"model_pattern", pattern}, {"input_price_per_m", input}, {"output_price_per_m", output}};
}

// Holds the columns of model_prices apart from the pattern, which is the key in stored_rows(). The
// defaulted comparison lets a test compare whole tables before and after a step, prices included,
// to the exact double.
struct StoredRow {
  std::optional<std::string> openrouter_id;
  double input = 0;
  double output = 0;
  std::string updated_at;
  std::optional<std::string> notes;
  bool operator==(const StoredRow&) const = default;
};

// GoogleTest finds this by argument lookup and uses it in failure messages; without it a row would
// be printed as raw bytes. Empty optionals are shown as NULL.
void PrintTo(const StoredRow& r, std::ostream* os) {
  *os << "{" << r.openrouter_id.value_or("NULL") << ", " << r.input << ", " << r.output << ", " << r.updated_at
      << ", " << r.notes.value_or("NULL") << "}";
}

// Reads the whole price table into a map. Keys compare byte by byte, so "Compact" and "compact"
// stay two entries, and two calls can be compared without regard to the order of the query's rows.
std::map<std::string, StoredRow> stored_rows(const sqlite::Pool& pool) {
  std::map<std::string, StoredRow> out;
  auto r = pool.run([&](sqlite::Connection& c) -> sqlite::DbResult<void> {
    auto q = c.query(
        "SELECT model_pattern, openrouter_id, input_price_per_m, output_price_per_m, updated_at, notes "
        "FROM model_prices");
    if (!q) return std::unexpected(q.error());
    // A step has three outcomes: an error, which ends the read; false, which means no more rows;
    // and true, with the row's columns ready to read.
    for (;;) {
      auto step = q->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) return {};
      out[q->column_text(0)] = StoredRow{q->column_text_opt(1), q->column_double(2), q->column_double(3),
                                         q->column_text(4), q->column_text_opt(5)};
    }
  });
  // A function that returns a value cannot use ASSERT, so a failed read is recorded here and the
  // rows read so far are still returned.
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return out;
}

// Each test starts on a fresh, migrated database (seed prices included);
// open_store() gives another.
class PricesDb : public orvane_test::StoreTest {
 protected:
  // Some tests count DEBUG lines, so the fixture asks for the trace level to have them in the
  // captured log.
  PricesDb() : StoreTest("trace") {}

  // Hides the base method, which returns the error text, with one that expects no error. A failure
  // here returns from this helper only; the calling test goes on.
  void exec(const std::string& sql) { ASSERT_EQ(StoreTest::exec(sql), "") << sql; }

  // Sets the time that the next apply compares with its document's updated_at. OR REPLACE makes it
  // work both on a fresh database and after an apply has stored a time. The text is not checked,
  // so tests can store an unreadable one.
  void put_meta(const std::string& value) {
    auto r = pool().run([&](sqlite::Connection& c) {
      return c.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('prices_catalog_updated_at', ?1)", value);
    });
    ASSERT_TRUE(r);
  }
  std::string meta() { return scalar("SELECT value FROM meta WHERE key = 'prices_catalog_updated_at'"); }

  // The note 'user' marks a row as the operator's, which is what an apply respects. No updated_at
  // is given, so a test that needs it has to read it back from the table.
  void put_user_row(const std::string& pattern, double input, double output) {
    auto r = pool().run([&](sqlite::Connection& c) {
      return c.execute(
          "INSERT INTO model_prices (model_pattern, input_price_per_m, output_price_per_m, notes) "
          "VALUES (?1, ?2, ?3, 'user')",
          pattern, input, output);
    });
    ASSERT_TRUE(r);
  }

  // Stores the setting's text as it is, which lets a test put in something that is not JSON. The
  // overload for a list of URLs serialises them and comes through here.
  void put_sources(const std::string& json_value) {
    auto r = pool().run([&](sqlite::Connection& c) {
      return c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('prices.remote_sources', ?1)",
                       json_value);
    });
    ASSERT_TRUE(r);
  }
  void put_sources(const std::vector<std::string>& urls) { put_sources(Json(urls).dump()); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // co_spawn only queues the operation; run() below does the work on this thread, and get() then
    // returns the result or throws what the coroutine threw.
    auto fut = asio::co_spawn(io_, std::move(op), asio::use_future);
    // An io_context that has run out of work stays stopped, and a further run() would return at
    // once. The restart lets one test call this several times.
    io_.restart();
    io_.run();
    return fut.get();
  }
  // Runs what prices::init left on io_ and returns when no work remains. The work reports through
  // the log and the database, so there is no result to fetch.
  void run_spawned() {
    io_.restart();
    io_.run();
  }

  int count(const std::string& needle) const { return static_cast<int>(log_.count(needle)); }
  int price_lines() const { return count(kTargetPrefix); }
  std::string all_lines() const { return log_.text(); }

  // No thread runs this in the background. Work given to its executor waits for run() or
  // run_spawned(), so a test can look at the database after init() and before the refresh.
  asio::io_context io_;
};

} // namespace

// ---- The built-in document ---------------------------------------------------

TEST(PricesBundled, DocumentIsValidAndShaped) {
  auto valid = prices::validate(prices::bundled_prices_json(), Source::BuiltIn);
  ASSERT_TRUE(valid) << valid.error();
  const auto& file = valid->file;
  EXPECT_EQ(file.schema_version, 1u);
  EXPECT_EQ(file.updated_at, kBuiltInTime);
  ASSERT_EQ(file.prices.size(), 53u);
  // Adding a bool counts the rows for which it is true. The figures carry over to later tests: 53
  // rows less 7 with a reference leaves 46 whose note is the bare source name.
  int no_openrouter = 0, with_reference = 0;
  for (const auto& r : file.prices) {
    no_openrouter += !r.openrouter_id;
    with_reference += r.reference_model.has_value();
  }
  EXPECT_EQ(no_openrouter, 13);
  EXPECT_EQ(with_reference, 7);

  // A few rows chosen to cover the combinations: an OpenRouter id without a reference, a reference
  // without an id, and neither.
  struct Telling {
    const char* pattern;
    std::optional<std::string> openrouter;
    std::optional<std::string> reference;
    double input, output;
  };
  const Telling telling[] = {
      {"claude-sonnet-4.5", "anthropic/claude-sonnet-4.5", std::nullopt, 3.0, 15.0},
      {"claude", "anthropic/claude-opus-4", std::nullopt, 15.0, 75.0},
      {"qwen3", "qwen/qwen3-8b", std::nullopt, 0.117, 0.455},
      {"zovuda-1.5-9b", std::nullopt, "qwen/qwen3.5-9b", 0.08, 0.13},
      {"zovuda-1.5-", std::nullopt, std::nullopt, 0.12, 1.0},
      {"compact", std::nullopt, std::nullopt, 0.03, 0.15},
  };
  for (const auto& t : telling) {
    SCOPED_TRACE(t.pattern);
    auto it = std::find_if(file.prices.begin(), file.prices.end(),
                           [&](const auto& r) { return r.model_pattern == t.pattern; });
    // The iterator is used just below, so a missing pattern has to end the test here.
    ASSERT_NE(it, file.prices.end());
    EXPECT_EQ(it->openrouter_id, t.openrouter);
    EXPECT_EQ(it->reference_model, t.reference);
    EXPECT_EQ(it->input_price_per_m, t.input);
    EXPECT_EQ(it->output_price_per_m, t.output);
  }
  // The built-in table satisfies the rule it imposes on remote documents.
  EXPECT_TRUE(prices::validate(prices::bundled_prices_json(), Source::Remote));
}

TEST_F(PricesDb, BundledCoversEverySeedPatternAndIsNewer) {
  std::set<std::string> patterns;
  const auto doc = bundled();
  for (const auto& r : doc["prices"]) patterns.insert(r["model_pattern"].get<std::string>());
  const auto seed = stored_rows(pool());
  // The seed's row count matters again in InitComparesStoredTimeAsAnInstant, where 35 rows are the
  // sign that nothing was applied.
  ASSERT_EQ(seed.size(), 35u);
  for (const auto& [pattern, r] : seed) {
    // The apply removes the seed rows, so a seed pattern absent from the built-in document would
    // lose its price at the first start.
    EXPECT_TRUE(patterns.contains(pattern)) << pattern;
    auto seed_time = prices::parse_rfc3339(r.updated_at);
    ASSERT_TRUE(seed_time) << r.updated_at;
    // Each seed row must be older than the built-in document. The times are compared as parsed
    // instants, not as text.
    EXPECT_GT(prices::parse_rfc3339(kBuiltInTime).value(), *seed_time);
  }
}

// ---- Start-up apply ----------------------------------------------------------

TEST_F(PricesDb, InitOnFreshDatabaseReplacesSeedAndKeepsUserRows) {
  // An operator took over the seed's "claude" row: it keeps winning over the built-in one.
  exec("UPDATE model_prices SET input_price_per_m = 1.5, output_price_per_m = 7.5, notes = 'user' "
       "WHERE model_pattern = 'claude'");
  put_user_row("Compact", 0.5, 0.6);   // differs from "compact" in case only: a row of its own
  put_user_row("my-finetune", 0.2, 0.2);

  // The built-in table is applied before init() returns, while the remote refresh is only queued
  // on io_. The checks that follow therefore see the start-up apply alone.
  prices::init(pool(), io_.get_executor());
  EXPECT_EQ(price_lines(), 0) << all_lines();  // success is silent

  const auto rows = stored_rows(pool());
  // 53 built-in patterns and two new user patterns make 55. The operator's "claude" takes the
  // place of the built-in one and adds nothing.
  EXPECT_EQ(rows.size(), 53u + 2u);  // "claude" is the user's
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes LIKE 'seed:%'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes = 'user'"), "3");
  // The built-in rows come to 52, as "claude" is the user's: 45 with the bare note and 7 whose
  // note names the reference model.
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes = 'bundled'"), "45");
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes LIKE 'bundled:parent:%'"), "7");
  EXPECT_EQ(meta(), kBuiltInTime);

  // The id and the time are still the seed's, because the UPDATE above touched only the prices and
  // the note, and the apply left the row alone.
  EXPECT_EQ(rows.at("claude"), (StoredRow{"anthropic/claude-opus-4", 1.5, 7.5, "2026-05-08T04:49:17Z", "user"}));
  EXPECT_EQ(rows.at("Compact").notes, "user");
  EXPECT_EQ(rows.at("compact"), (StoredRow{std::nullopt, 0.03, 0.15, kBuiltInTime, "bundled"}));
  // The reference model has no column of its own; it is kept in the note after "bundled:parent:".
  EXPECT_EQ(rows.at("zovuda-1.5-9b"),
            (StoredRow{std::nullopt, 0.08, 0.13, kBuiltInTime, "bundled:parent:qwen/qwen3.5-9b"}));
  EXPECT_EQ(rows.at("claude-sonnet-4.5"),
            (StoredRow{"anthropic/claude-sonnet-4.5", 3.0, 15.0, kBuiltInTime, "bundled"}));
  for (const auto& [pattern, r] : rows) {
    if (r.notes != "user") {
      // Rows carry the document's time, not the moment they were written.
      EXPECT_EQ(r.updated_at, kBuiltInTime) << pattern;
    }
  }

  // The remote refresh was spawned; with no sources set it has nothing to try.
  run_spawned();
  EXPECT_EQ(count("DEBUG orvane_standalone::console::prices: prices: all remote sources unavailable; using bundled data"),
            1)
      << all_lines();

  // A second start changes nothing and says nothing.
  log_.clear();
  // The stored time now equals the built-in one, so this start has nothing to apply. The log was
  // cleared first so that only this call is counted.
  prices::init(pool(), io_.get_executor());
  EXPECT_EQ(price_lines(), 0) << all_lines();
  EXPECT_EQ(stored_rows(pool()), rows);
  EXPECT_EQ(meta(), kBuiltInTime);
}

TEST_F(PricesDb, InitComparesStoredTimeAsAnInstant) {
  struct Case {
    const char* stored;
    bool applies;
  };
  // The built-in table is applied only when its time is strictly later than the stored one. For
  // 01:00 at +02:00 the stored instant is 23:00Z on 30 September, an hour before the built-in
  // midnight, so it applies although the text looks later.
  const Case cases[] = {
      {"2026-10-01T00:00:00Z", false},          // the same
      {"2026-10-01T02:00:00+02:00", false},     // the same instant, another offset
      {"2027-01-01T00:00:00Z", false},          // newer
      {"2026-09-30T23:00:00-02:00", false},     // 01:00Z: newer, though it sorts first as text
      {"2026-10-01T01:00:00+02:00", true},      // 23:00Z the day before: older, though it sorts last as text
      {"2026-09-30T23:59:59.999999Z", true},    // older by a microsecond
      {"2026-05-08T04:49:17Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // An apply replaces the seed rows for good, so each case needs a database that still has them.
    open_store();
    put_meta(c.stored);
    log_.clear();
    prices::init(pool(), io_.get_executor());
    EXPECT_EQ(price_lines(), 0) << all_lines();
    // The two counts tell the outcomes apart: 35 seed rows and nothing else when skipped, 53
    // built-in rows and no seed when applied.
    EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes LIKE 'seed:%'"), c.applies ? "0" : "35");
    EXPECT_EQ(scalar("SELECT count(*) FROM model_prices"), c.applies ? "53" : "35");
    // A skipped apply leaves the stored text exactly as it was, offset and fraction included; it
    // is not rewritten in another form.
    EXPECT_EQ(meta(), c.applies ? kBuiltInTime : c.stored);
  }
}

TEST_F(PricesDb, InitWithUnparsableStoredTimeWarnsAndChangesNothing) {
  // One case for each way the stored text can be unreadable: wrong characters, a date that stops
  // before its time, and a month that does not exist.
  struct Case {
    const char* stored;
    const char* error;
  };
  const Case cases[] = {
      {"last tuesday", "invalid RFC 3339 date and time: input contains invalid characters"},
      {"2026-10-01", "invalid RFC 3339 date and time: premature end of input"},
      {"2026-13-01T00:00:00Z", "invalid RFC 3339 date and time: input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    open_store();
    put_meta(c.stored);
    const auto before = stored_rows(pool());
    log_.clear();
    // A time that cannot be read must not stop the program from starting: the failure ends in a
    // single warning, and the table stays as it was.
    prices::init(pool(), io_.get_executor());  // returns normally
    EXPECT_EQ(count(std::string("WARN orvane_standalone::console::prices: bundled prices apply failed error=") + c.error),
              1)
        << all_lines();
    // Together with the count above, this shows that the warning is the module's only line.
    EXPECT_EQ(price_lines(), 1) << all_lines();
    EXPECT_EQ(stored_rows(pool()), before);
    EXPECT_EQ(meta(), c.stored);
  }
}

TEST_F(PricesDb, ApplyIsOneTransaction) {
  // A failure on the last insert must leave the seed rows and `meta` alone.
  exec(
      "CREATE TRIGGER refuse_compact BEFORE INSERT ON model_prices WHEN NEW.model_pattern = 'compact' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END;");
  const auto before = stored_rows(pool());
  // The trigger aborts one insert after the seed rows have been removed and others written. The
  // error has to reach the caller with SQLite's message, and the rollback has to bring everything
  // back.
  auto r = prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("refused by test trigger"), std::string::npos) << r.error().message;
  EXPECT_EQ(stored_rows(pool()), before);
  // An empty text means no stored time. Had the time been kept without the rows, the next start
  // would take the table for current and skip the apply.
  EXPECT_EQ(meta(), "");

  exec("DROP TRIGGER refuse_compact");
  // The same call works once the trigger is gone, so the failed attempt left no open transaction
  // or other trace that blocks a later one.
  auto again = prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 53u);
}

TEST_F(PricesDb, ApplyKeepsUserRowsCountsThemAndStoresPatternsAsWritten) {
  ASSERT_TRUE(prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn));
  // An operator takes over the built-in "claude" row.
  exec("UPDATE model_prices SET input_price_per_m = 1.5, output_price_per_m = 7.5, notes = 'user' "
       "WHERE model_pattern = 'claude'");

  auto doc = bundled();
  // The time has to be later than the built-in one stored by the first apply; an equal or older
  // document would change nothing and give a count of 0.
  doc["updated_at"] = "2026-11-01T00:00:00Z";
  doc["prices"].push_back(row(" gpt-9", 1.0, 2.0));  // a leading blank: not a duplicate of "gpt-9"
  doc["prices"].push_back(row("gpt-9", 3.0, 4.0));
  doc["prices"].push_back(row("  ", 0.0, -1.0));     // blank: neither checked nor stored
  auto applied = prices::apply_rows(pool(), doc.dump(), Source::Remote);
  ASSERT_TRUE(applied) << applied.error().message;
  // The count is of the document's rows with a pattern that is not blank: 53 built-in ones and the
  // two forms of gpt-9, which makes 55.
  EXPECT_EQ(*applied, 55u);  // "claude" was ignored by the insert but counted

  const auto rows = stored_rows(pool());
  // The stored total is 55 as well: 52 rows from the document, the user's "claude" and the two new
  // ones.
  EXPECT_EQ(rows.size(), 55u);
  EXPECT_EQ(rows.at("claude").notes, "user");
  EXPECT_EQ(rows.at("claude").input, 1.5);
  // Patterns are stored with their blanks, so " gpt-9" and "gpt-9" keep separate prices.
  EXPECT_EQ(rows.at(" gpt-9").input, 1.0);
  EXPECT_EQ(rows.at("gpt-9").input, 3.0);
  EXPECT_FALSE(rows.contains("  "));
  EXPECT_EQ(rows.at("zovuda-1.5-9b").notes, "remote:parent:qwen/qwen3.5-9b");
  EXPECT_EQ(rows.at("gpt-9"), (StoredRow{std::nullopt, 3.0, 4.0, "2026-11-01T00:00:00Z", "remote"}));
  // 46 built-in rows have no reference; less "claude", which is the user's, plus the two gpt-9
  // rows, that gives 47.
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes = 'remote'"), "47");
  EXPECT_EQ(meta(), "2026-11-01T00:00:00Z");

  // The applied remote table stays in force at the next start.
  prices::init(pool(), io_.get_executor());
  // The stored time of 1 November is later than the built-in 1 October, so the start-up apply does
  // not put the older table back.
  EXPECT_EQ(stored_rows(pool()), rows);
  EXPECT_EQ(price_lines(), 0) << all_lines();
}

// ---- Validation --------------------------------------------------------------

TEST(PricesValidate, Messages) {
  // Takes the JSON reader's own message for a text, so the table below does not fix its wording.
  // It may be used only on text that fails to parse, as it reads the error without a check.
  const auto parse_error = [](const char* text) { return orvane_core::json::parse(text).error().message(); };
  const char* huge =
      R"({"schema_version":1,"updated_at":"2026-10-01T00:00:00Z","prices":[)"
      R"({"model_pattern":"c","input_price_per_m":1e999,"output_price_per_m":1}]})";
  // The table calls parse_error() on this text, so it must first be certain that the reader
  // refuses it.
  ASSERT_FALSE(orvane_core::json::parse(huge));
  // Each of these rows is valid but for one member, so the expected message can come from that
  // member alone.
  Json with_ref = row("d");
  with_ref["reference_model"] = "  ";
  Json string_price = row("e");
  string_price["input_price_per_m"] = "1.0";
  Json no_pattern = row("f");
  no_pattern.erase("model_pattern");
  Json numeric_id = row("g");
  numeric_id["openrouter_id"] = 7;

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The cases also fix the order of checks: a document with version 0 and no rows is refused for
  // its version, not for being empty. Row numbers in messages count from zero, so a bad second row
  // is prices[1].
  const Case cases[] = {
      {"schema version 2", document(Json::array({row("a")}), 2), "unsupported prices schema_version 2"},
      {"version checked before rows", document(Json::array(), 0), "unsupported prices schema_version 0"},
      {"empty catalog", document(Json::array()), "price catalog is empty"},
      {"duplicate by case", document(Json::array({row("GPT-X"), row("a"), row("gpt-x")})),
       "duplicate price pattern: gpt-x"},
      {"zero price", document(Json::array({row("a", 0.0)})), "invalid price for pattern a"},
      {"negative price", document(Json::array({row("b", 1.0, -0.5)})), "invalid price for pattern b"},
      // The JSON reader refuses a literal beyond the range of a double, so an
      // infinite price never gets as far as the price check.
      {"infinite price", huge, parse_error(huge)},
      {"blank reference", document(Json::array({with_ref})), "empty reference model for pattern d"},
      {"date without time", document(Json::array({row("a")}), 1, "2026-10-01"),
       "invalid RFC 3339 date and time: premature end of input"},
      {"unterminated JSON", "{", parse_error("{")},
      {"not JSON", "prices", parse_error("prices")},
      {"not an object", "[]", "invalid type: expected a prices document (a JSON object)"},
      {"missing prices", R"({"schema_version":1,"updated_at":"2026-10-01T00:00:00Z"})", "missing field `prices`"},
      {"missing version", R"({"updated_at":"2026-10-01T00:00:00Z","prices":[]})", "missing field `schema_version`"},
      {"version as text", document(Json::array({row("a")}), "1"),
       "invalid type for `schema_version`: expected an unsigned 32-bit integer"},
      {"negative version", document(Json::array({row("a")}), -1),
       "invalid value for `schema_version`: expected an unsigned 32-bit integer"},
      {"time as number", document(Json::array({row("a")}), 1, 20261001), "invalid type for `updated_at`: expected a string"},
      {"price as text", document(Json::array({row("a"), string_price})),
       "invalid type for `prices[1].input_price_per_m`: expected a number"},
      {"pattern missing", document(Json::array({no_pattern})), "missing field `prices[0].model_pattern`"},
      {"openrouter id as number", document(Json::array({numeric_id})),
       "invalid type for `prices[0].openrouter_id`: expected a string or null"},
      {"row not an object", document(Json::array({"a"})), "invalid type for `prices[0]`: expected an object"},
  };
  for (const auto& c : cases) {
    // BuiltIn leaves out the demand that all built-in patterns be present; with Remote these short
    // documents could be refused for that.
    auto r = prices::validate(c.text, Source::BuiltIn);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(PricesValidate, AcceptedDocuments) {
  Json null_ref = row("a");
  // A null counts the same as an absent member, for the reference model as well as the id.
  null_ref["reference_model"] = nullptr;
  null_ref["openrouter_id"] = nullptr;
  Json extra = row("b");
  extra["comment"] = "members of no meaning are ignored";
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
  };
  const Case cases[] = {
      {"null and absent reference", document(Json::array({null_ref, row("c")})), 2},
      {"leading blank is not a duplicate", document(Json::array({row(" a"), row("a")})), 2},
      {"blank pattern skipped unchecked", document(Json::array({row("a"), row(" \t", -1.0, 0.0)})), 2},
      {"unknown members", document(Json::array({extra})), 1},
      {"integer prices", R"({"schema_version":1,"updated_at":"2026-10-01T00:00:00+02:00","note":"x",)"
                         R"("prices":[{"model_pattern":"a","input_price_per_m":2,"output_price_per_m":3}]})",
       1},
  };
  for (const auto& c : cases) {
    auto r = prices::validate(c.text, Source::BuiltIn);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // The count is of the rows in the parsed document. A row with a blank pattern is still among
    // them, with its prices unchecked; it is left out later, when the rows are stored.
    EXPECT_EQ(r->file.prices.size(), c.rows) << c.name;
  }
}

TEST(PricesValidate, RemoteDocumentMustCoverEveryBuiltInPattern) {
  // Builds the built-in document with the given patterns left out. The rows to keep are copied to
  // a new array, so nothing is erased from an array while it is being walked.
  auto without = [](std::set<std::string> gone) {
    auto d = bundled();
    Json kept = Json::array();
    for (auto& r : d["prices"]) {
      if (!gone.contains(r["model_pattern"].get<std::string>())) kept.push_back(r);
    }
    d["prices"] = kept;
    return d.dump();
  };
  auto r = prices::validate(without({"gemma", "claude-opus"}), Source::Remote);
  ASSERT_FALSE(r);
  // Two patterns are missing but the message names just one of them.
  EXPECT_EQ(r.error(), "remote price catalog is incomplete: missing claude-opus");
  // The built-in start-up apply does not check this.
  EXPECT_TRUE(prices::validate(without({"gemma"}), Source::BuiltIn));

  // Letter case does not matter, and more rows are welcome.
  auto d = bundled();
  for (auto& row_value : d["prices"]) {
    std::string p = row_value["model_pattern"];
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    row_value["model_pattern"] = p;
  }
  d["prices"].push_back(row("brand-new-model"));
  auto upper = prices::validate(d.dump(), Source::Remote);
  // Coverage ignores letter case, since all the patterns are in capitals here, and the additional
  // row does not make the document invalid.
  EXPECT_TRUE(upper) << upper.error();
}

TEST(PricesRfc3339, InstantsAndErrors) {
  // value() throws when the text is refused, so a case that wrongly fails to parse ends the test
  // instead of comparing nonsense.
  auto at = [](const char* text) { return prices::parse_rfc3339(text).value(); };
  EXPECT_EQ(at("1970-01-01T00:00:00Z"), (prices::Instant{0, 0}));
  EXPECT_EQ(at("2026-10-01T00:00:00Z"), at("2026-10-01T02:00:00+02:00"));
  // The offset is subtracted: 19:30 at -04:30 is 24:00Z, which is midnight of the next day.
  EXPECT_EQ(at("2026-10-01T00:00:00Z"), at("2026-09-30T19:30:00-04:30"));
  // A small t and z, a blank in place of the T, and the offset -00:00 are all accepted and mean
  // the same instant.
  EXPECT_EQ(at("2026-10-01t00:00:00z"), at("2026-10-01 00:00:00-00:00"));
  EXPECT_EQ(at("2026-10-01T00:00:00.5Z").nanos, 500'000'000);
  // The fraction is kept to nine digits; the tenth digit here changes nothing.
  EXPECT_EQ(at("2026-10-01T00:00:00.1234567891Z").nanos, 123'456'789);
  EXPECT_LT(at("2026-10-01T00:00:00Z"), at("2026-10-01T00:00:00.000000001Z"));
  EXPECT_LT(at("2024-02-29T23:59:59Z"), at("2024-03-01T00:00:00Z"));
  // Second 60 is accepted and sorts after second 59 and before the next midnight, so it may not be
  // folded into either.
  EXPECT_LT(at("2016-12-31T23:59:59Z"), at("2016-12-31T23:59:60Z"));  // a leap second
  EXPECT_LT(at("2016-12-31T23:59:60Z"), at("2017-01-01T00:00:00Z"));
  // Fixes the count from the epoch itself, which the comparisons between two parsed times cannot
  // do: 20727 days of 86400 seconds.
  EXPECT_EQ(at("2026-10-01T00:00:00Z").seconds, 1790812800);

  struct Bad {
    const char* text;
    const char* why;
  };
  // A text that stops too soon gets another reason than one with a wrong character: "+02" ends
  // before its minutes, while "+0200" has a digit where the colon belongs. Values are checked
  // against the calendar, so 29 February fails in 2026 but passes in 2024 above.
  const Bad bad[] = {
      {"", "premature end of input"},
      {"2026-10-01", "premature end of input"},
      {"2026-10-01T00:00:00", "premature end of input"},
      {"2026-10-01T00:00:00.Z", "input contains invalid characters"},
      {"2026-10-01T00:00:00+02", "premature end of input"},
      {"2026-10-01T00:00Z", "input contains invalid characters"},
      {"2026/10/01T00:00:00Z", "input contains invalid characters"},
      {"2026-10-01T00:00:00+0200", "input contains invalid characters"},
      {"2026-10-01T00:00:00Z ", "trailing input"},
      {"2026-02-29T00:00:00Z", "input is out of range"},
      {"2026-04-31T00:00:00Z", "input is out of range"},
      {"2026-00-10T00:00:00Z", "input is out of range"},
      {"2026-10-01T24:00:00Z", "input is out of range"},
      {"2026-10-01T00:60:00Z", "input is out of range"},
      {"2026-10-01T00:00:61Z", "input is out of range"},
      {"2026-10-01T00:00:00+24:00", "input is out of range"},
  };
  for (const auto& b : bad) {
    auto r = prices::parse_rfc3339(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), std::string("invalid RFC 3339 date and time: ") + b.why) << b.text;
  }
}

// ---- Remote refresh ----------------------------------------------------------

namespace {

// Starts each test with the built-in table applied, so a remote document must be later than
// kBuiltInTime to change anything. The sources are paths on the loopback upstream, and its
// recorded requests show which of them were asked.
class PricesRemote : public PricesDb {
 protected:
  void SetUp() override {
    PricesDb::SetUp();
    ASSERT_TRUE(prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn));
    // Drops the lines logged during set-up, so the counts in a test cover its own refresh.
    log_.clear();
  }
  // Returns when the refresh has finished, so the log, the database and the recorded requests can
  // be checked straight after it.
  void refresh() { run(prices::refresh_remote(pool())); }

  std::string first() const { return up_.url("/desktop/macos/prices.json"); }
  std::string second() const { return up_.url("/orvane/main/prices.json"); }
  // Lists the paths in the order recorded, which lets a test state both what was asked and what
  // was not.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : up_.requests()) out.push_back(r.path);
    return out;
  }

  FakeUpstream up_;
};

} // namespace

TEST_F(PricesRemote, FirstUsableSourceIsAppliedAndTheRestNotAsked) {
  up_.on("GET", "/desktop/macos/prices.json", Reply::json(200, bundled_at("2026-11-15T08:00:00+01:00")));
  // The second document is later than the first and would also be valid. It must still not be
  // fetched: the order of the list decides, not the newest time.
  up_.on("GET", "/orvane/main/prices.json", Reply::json(200, bundled_at("2026-12-01T00:00:00Z")));
  put_sources({first(), second()});
  refresh();

  EXPECT_EQ(count("INFO orvane_standalone::console::prices: prices refreshed from remote url=" + first() + " rows=53"),
            1)
      << all_lines();
  EXPECT_EQ(paths(), std::vector<std::string>{"/desktop/macos/prices.json"});
  EXPECT_EQ(up_.requests().at(0).method, "GET");
  // The time is stored as the document wrote it, offset included, and not turned into UTC.
  EXPECT_EQ(meta(), "2026-11-15T08:00:00+01:00");
  // 46 rows without a reference and 7 with one make the full 53, and no row with a 'bundled' note
  // is left beside them.
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes = 'remote'"), "46");
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes LIKE 'remote:parent:%'"), "7");
  EXPECT_EQ(scalar("SELECT count(*) FROM model_prices WHERE notes LIKE 'bundled%'"), "0");
  EXPECT_EQ(scalar("SELECT updated_at FROM model_prices WHERE model_pattern = 'qwen3'"), "2026-11-15T08:00:00+01:00");
}

TEST_F(PricesRemote, FailingFirstSourceIsSkippedForTheSecond) {
  auto incomplete = bundled();
  incomplete["updated_at"] = "2026-12-01T00:00:00Z";
  // Removes the first row of the catalog, claude-sonnet-4.5, which is the pattern the expected
  // message names.
  incomplete["prices"].erase(0);
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // the line the first source leaves
  };
  const std::string at = "orvane_standalone::console::prices: ";
  // %1 stands for the URL of the first source, which is known only inside the loop. Where a text
  // ends in "error=", the detail after it is left open because it comes from the network layer.
  std::vector<Case> cases = {
      {"no answer", Reply::close_without_answer(), "DEBUG " + at + "prices remote fetch failed (offline?) url=%1 error="},
      {"server error", Reply::json(503, R"({"error":"busy"})"), "WARN " + at + "prices remote returned error url=%1 status=503"},
      {"redirect is not followed", Reply::text(302, "").with_header("Location", "/elsewhere"),
       "WARN " + at + "prices remote returned error url=%1 status=302"},
      {"body cut off", Reply::reset_mid_body(200, R"({"schema_version":1,)"),
       "WARN " + at + "prices remote body read failed url=%1 error="},
      {"not a catalog", Reply::text(200, "<html>maintenance</html>", "text/html"),
       "WARN " + at + "prices remote parse/upsert failed url=%1 error=syntax error at line 1 column 1"},
      {"unsupported version", Reply::json(200, R"({"schema_version":2,"updated_at":"2026-12-01T00:00:00Z","prices":[]})"),
       "WARN " + at + "prices remote parse/upsert failed url=%1 error=unsupported prices schema_version 2"},
      {"incomplete catalog", Reply::json(200, incomplete.dump()),
       "WARN " + at + "prices remote parse/upsert failed url=%1 error=remote price catalog is incomplete: missing "
                      "claude-sonnet-4.5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second source succeeds in each case and leaves 1 December in meta. On the same database
    // the next case would find that document no longer newer and log rows=0 instead of 53.
    open_store();
    ASSERT_TRUE(prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn));
    log_.clear();
    // The same upstream serves all the cases, so each one gets a path of its own from its position
    // in the vector. This relies on c being a reference to the element, not a copy.
    const std::string path = std::string("/first/") + std::to_string(&c - cases.data()) + "/prices.json";
    const std::string url = up_.url(path);
    up_.on("GET", path, c.reply);
    up_.on("GET", "/orvane/main/prices.json", Reply::json(200, bundled_at("2026-12-01T00:00:00Z")));
    put_sources({url, second()});
    refresh();

    auto expected = c.expected;
    // The expected text must hold %1; without it find() gives npos and replace() throws.
    expected.replace(expected.find("%1"), 2, url);
    EXPECT_EQ(count(expected), 1) << all_lines();
    // Whatever went wrong with the first source, the second must be applied in full within the
    // same refresh.
    EXPECT_EQ(count("INFO " + at + "prices refreshed from remote url=" + second() + " rows=53"), 1) << all_lines();
    EXPECT_EQ(meta(), "2026-12-01T00:00:00Z");
    EXPECT_EQ(scalar("SELECT notes FROM model_prices WHERE model_pattern = 'claude'"), "remote");
  }
}

TEST_F(PricesRemote, NotNewerDocumentIsASuccessWithoutChanges) {
  struct Case {
    const char* name;
    const char* updated_at;
  };
  const Case cases[] = {
      {"same time", kBuiltInTime},
      {"same instant, other offset", "2026-10-01T02:00:00+02:00"},
      {"older", "2026-09-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_store();
    // The built-in time has to be in place before the refresh, as it is what the three document
    // times are measured against.
    ASSERT_TRUE(prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn));
    const auto before = stored_rows(pool());
    log_.clear();
    up_.on("GET", "/desktop/macos/prices.json", Reply::json(200, bundled_at(c.updated_at)));
    put_sources({first(), second()});
    refresh();
    // A document that is not newer counts as a success with no rows. That ends the search, so the
    // second source, for which no reply is set up, is not asked.
    EXPECT_EQ(count("INFO orvane_standalone::console::prices: prices refreshed from remote url=" + first() + " rows=0"),
              1)
        << all_lines();
    EXPECT_EQ(stored_rows(pool()), before);
    // For the same instant under another offset, the stored text also stays the built-in one.
    EXPECT_EQ(meta(), kBuiltInTime);
  }
  // The second source was never needed.
  for (const auto& p : paths()) EXPECT_EQ(p, "/desktop/macos/prices.json");
}

TEST_F(PricesRemote, AllSourcesFailing) {
  up_.on("GET", "/desktop/macos/prices.json", Reply::json(500, "{}"));
  up_.on("GET", "/orvane/main/prices.json", Reply::close_without_answer());
  put_sources({first(), second()});
  // The built-in table was applied in SetUp; this copy is what must remain once both sources have
  // failed.
  const auto before = stored_rows(pool());
  refresh();
  EXPECT_EQ(count("prices remote returned error url=" + first() + " status=500"), 1) << all_lines();
  EXPECT_EQ(count("prices remote fetch failed (offline?) url=" + second()), 1) << all_lines();
  // Each failure has its own line, and this one closes the refresh. It is at DEBUG level, as
  // working without the remote sources is a normal state.
  EXPECT_EQ(count("DEBUG orvane_standalone::console::prices: prices: all remote sources unavailable; using bundled data"),
            1)
      << all_lines();
  EXPECT_EQ(stored_rows(pool()), before);
  EXPECT_EQ(meta(), kBuiltInTime);
}

TEST_F(PricesRemote, SourcesSetting) {
  const std::string unavailable = "prices: all remote sources unavailable; using bundled data";
  up_.on("GET", "/desktop/macos/prices.json", Reply::json(200, bundled_at("2026-12-01T00:00:00Z")));

  // Unset: nothing to try.
  refresh();
  EXPECT_EQ(count(unavailable), 1) << all_lines();
  EXPECT_TRUE(up_.requests().empty());

  // Not an array of URLs: ignored with a warning.
  for (const char* value : {"not json", R"({"url":"http://127.0.0.1:1/"})"}) {
    // Without this the lines of the previous value would be counted as well and the expected
    // single line would become two.
    log_.clear();
    put_sources(std::string(value));
    refresh();
    EXPECT_EQ(count("WARN orvane_standalone::console::prices: prices remote sources setting ignored: not a JSON array "
                    "of URLs key=prices.remote_sources"),
              1)
        << all_lines();
    // An unreadable setting is treated like an empty list: the refresh goes on to its usual end
    // and does not fail.
    EXPECT_EQ(count(unavailable), 1) << all_lines();
  }
  EXPECT_TRUE(up_.requests().empty());

  // Only http and https entries are used; the others are skipped.
  log_.clear();
  // The usable URL comes last, behind two other schemes and a number, so a bad entry is shown to
  // be passed over without ending the walk.
  put_sources(Json::array({"file:///etc/passwd", 7, "gopher://127.0.0.1/", first()}).dump());
  refresh();
  // The text stops before the index, so one needle matches the lines of all three refused entries.
  EXPECT_EQ(count("prices remote source skipped: not an http or https URL key=prices.remote_sources index="), 3)
      << all_lines();
  EXPECT_EQ(count("prices refreshed from remote url=" + first() + " rows=53"), 1) << all_lines();
  EXPECT_EQ(paths(), std::vector<std::string>{"/desktop/macos/prices.json"});
}

// ---- GET /api/prices -----------------------------------------------------------

namespace {

// Builds the state that the list route takes. The audit receiver ends with this function; these
// tests only read prices, so nothing has to take events from the channel.
state::AppState app_state(const sqlite::Pool& pool, asio::io_context& io) {
  auto [tx, rx] = orvane_core::audit::channel(10, io.get_executor());
  (void)rx;
  return orvane_test::test_state(pool, std::move(tx));
}

} // namespace

TEST_F(PricesDb, ListAnswersEveryRowLongestPatternFirst) {
  ASSERT_TRUE(prices::apply_rows(pool(), prices::bundled_prices_json(), Source::BuiltIn));
  // A pattern of one character sorts behind the longer ones, which fixes what the last entry of
  // the answer must be.
  put_user_row("x", 0.5, 0.25);

  auto response = run(prices::list(app_state(pool(), io_)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  auto body = Json::parse(response.body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 54u);
  // npos is the largest size_t, so the first entry passes the comparison whatever its length.
  std::size_t previous = std::string::npos;
  for (const auto& entry : body) {
    // Five members and no more: the note is kept in the table but is not part of the answer.
    ASSERT_EQ(entry.size(), 5u) << entry.dump();
    const auto pattern = entry.at("model_pattern").get<std::string>();
    // Patterns of equal length may follow each other, so the check allows equality and does not
    // fix their order.
    EXPECT_LE(pattern.size(), previous) << pattern;
    previous = pattern.size();
  }
  EXPECT_EQ(body.front().at("model_pattern"), "deepseek-v4-flash-0731");
  // This compares the parsed values. The time is read from the table, because the row was inserted
  // without one.
  EXPECT_EQ(body.back(), Json::parse(R"({"model_pattern":"x","openrouter_id":null,"input_price_per_m":0.5,)"
                                     R"("output_price_per_m":0.25,"updated_at":)" +
                                     Json(scalar("SELECT updated_at FROM model_prices WHERE model_pattern = 'x'")).dump() +
                                     "}"));
  // Gives a null value when the pattern is absent, so a comparison fails and at() throws instead
  // of passing by chance.
  auto find = [&](const std::string& pattern) {
    for (const auto& e : body) {
      if (e["model_pattern"] == pattern) return e;
    }
    return Json();
  };
  EXPECT_EQ(find("claude-sonnet-4.5"),
            Json::parse(R"({"model_pattern":"claude-sonnet-4.5","openrouter_id":"anthropic/claude-sonnet-4.5",)"
                        R"("input_price_per_m":3.0,"output_price_per_m":15.0,"updated_at":"2026-10-01T00:00:00Z"})"));
  EXPECT_TRUE(find("zovuda-1.5-9b").at("openrouter_id").is_null());
  // Each row's members come out in the declared order, not sorted by name.
  const auto last = response.body.substr(response.body.rfind("{\"model_pattern\":\"x\""));
  // Looks at the raw text, since member order is lost once the answer is parsed. The time is left
  // out, so the comparison ends at its opening quote.
  EXPECT_TRUE(last.starts_with(R"({"model_pattern":"x","openrouter_id":null,"input_price_per_m":0.5,)"
                               R"("output_price_per_m":0.25,"updated_at":")"))
      << last;
  EXPECT_EQ(price_lines(), 0) << all_lines();
}

TEST_F(PricesDb, ListDatabaseFailureIsABare500) {
  // Renaming the table makes the route's query fail while the database itself stays open and
  // usable.
  exec("ALTER TABLE model_prices RENAME TO model_prices_gone");
  auto response = run(prices::list(app_state(pool(), io_)));
  EXPECT_EQ(response.status, 500);
  // The client gets the status alone, without a body or content type; the cause goes to the log,
  // where the next checks look for it.
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.headers.contains("content-type"));
  EXPECT_EQ(count("ERROR orvane_standalone::console::prices: /api/prices list failed error="), 1) << all_lines();
  // SQLite's own message has to be in the log line, so that the cause of the bare 500 can be found
  // there.
  EXPECT_EQ(count("no such table: model_prices"), 1) << all_lines();
}
