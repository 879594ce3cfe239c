// The SQLite audit store: rotating slots, frozen prices, hourly rollups.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <mutex>

#include "core/src/log.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "store_fixture.hpp"

using namespace orvane_standalone;
using orvane_core::audit::AuditEvent;
using orvane_core::audit::Timestamp;

namespace {

// Reads the text as UTC, since timegm ignores the machine's time zone, so the expected strings
// hold anywhere. The tm starts zeroed because strptime fills in only the fields its format names.
// Times before 1970 come out negative: "1969-12-31T23:59:59" gives -1 second.
Timestamp at(const char* utc) {
  std::tm tm{};
  strptime(utc, "%Y-%m-%dT%H:%M:%S", &tm);
  return Timestamp(std::chrono::seconds(timegm(&tm)));
}

// Fixture for the tests below, which lean on a fresh store per test: the first event stored takes
// id 1, so they can name rows by number. An empty string from exec means the statement succeeded.
class AuditStore : public orvane_test::StoreTest {
 protected:
  // Builds an event with fixed defaults that later assertions count on: the 17:00 hour on
  // 2026-05-02, server "local" and a latency of 12 ms. The total is derived from the two token
  // counts, so callers can't make them disagree. Leaving out the served model is a case of its
  // own, which changes the price status.
  AuditEvent event(std::string model, std::optional<std::string> served = std::nullopt, int prompt = 0,
                   int completion = 0, int status = 200) {
    AuditEvent e;
    e.ts = at("2026-05-02T17:10:00");
    e.model_id = std::move(model);
    e.server_id = "local";
    e.served_model = std::move(served);
    e.prompt_tokens = prompt;
    e.completion_tokens = completion;
    e.total_tokens = prompt + completion;
    e.status_code = static_cast<std::int16_t>(status);
    e.latency_ms = 12;
    return e;
  }
  // An event from a key that exists: 3 prompt and 4 completion tokens.
  AuditEvent keyed_event() {
    // The key row has to exist before the event is stored, or the store would keep the event with
    // a NULL key.
    EXPECT_EQ(exec("INSERT INTO api_keys (id, name, key_hash) VALUES ('0f0e0d0c-0b0a-4909-8807-060504030201', "
                   "'k', 'h')"),
              "");
    auto e = event("m", std::nullopt, 3, 4);
    e.api_key_id = "0f0e0d0c-0b0a-4909-8807-060504030201";
    return e;
  }
  // The columns text is pasted into the SELECT, so it may be any SQL expression. In SQLite,
  // joining with || gives NULL as soon as one part is NULL, which is why callers wrap nullable
  // columns in coalesce.
  std::string row(std::int64_t id, const std::string& columns) {
    return scalar("SELECT " + columns + " FROM audit_logs WHERE id = " + std::to_string(id));
  }

};

} // namespace

TEST(AuditTimes, Formats) {
  using namespace std::chrono;
  // The fraction is left out when it is zero, and otherwise printed with 3, 6 or 9 digits, the
  // shortest of these that loses nothing: 250 ms gives .250, 1 µs gives .000001 and 5 ns gives
  // .000000005.
  const auto base = at("2026-05-08T04:49:17");
  EXPECT_EQ(sqlite::store::format_audit_ts(base), "2026-05-08T04:49:17+00:00");
  EXPECT_EQ(sqlite::store::format_audit_ts(base + milliseconds(250)), "2026-05-08T04:49:17.250+00:00");
  EXPECT_EQ(sqlite::store::format_audit_ts(base + microseconds(1)), "2026-05-08T04:49:17.000001+00:00");
  EXPECT_EQ(sqlite::store::format_audit_ts(base + nanoseconds(5)), "2026-05-08T04:49:17.000000005+00:00");
  EXPECT_EQ(sqlite::store::format_audit_ts(Timestamp{}), "1970-01-01T00:00:00+00:00");
  // The bucket is the hour rounded down, so 17:59:59.999 still belongs to 17:00. Buckets end in Z
  // while event times end in +00:00, so the two texts never compare equal, even for the same
  // instant.
  EXPECT_EQ(sqlite::store::bucket_hour(at("2026-05-02T17:59:59") + milliseconds(999)), "2026-05-02T17:00:00Z");
  EXPECT_EQ(sqlite::store::bucket_hour(at("2026-05-02T18:00:00")), "2026-05-02T18:00:00Z");
}

TEST_F(AuditStore, PricingTable) {
  // Each row sets up one matching rule. The empty pattern would be found in every name and must
  // not win; the row with an input price of 0 is passed over for the estimate; and the last two
  // patterns have equal length, to force a tie.
  ASSERT_EQ(exec("INSERT INTO model_prices (model_pattern, input_price_per_m, output_price_per_m, notes) VALUES "
                         "('', 9, 9, 'x'), ('zero-xyz', 0, 5, 'x'), ('abcd', 1, 2, 'b'), ('abce', 3, 4, 'c')"),
            "");
  struct Case {
    AuditEvent e;
    const char* expected;  // status|pattern|source|in_cost|out_cost|in_rate|out_rate
  };
  // A cost is tokens divided by a million, times the rate: 2,000,000 output tokens at 0.8 cost
  // 1.6. A match on the served model is "known" and ignores letter case; without a served model
  // the requested name is matched and the status is "legacy". With no match, the estimate fills in
  // costs but leaves the rates NULL. An event with no tokens keeps its rates and has NULL costs.
  const Case cases[] = {
      {event("local__x", "Qwen3-Coder-Next-GGUF", 1000000, 2000000),
       "known|qwen3-coder-next|seed:2026-05-08|0.11|1.6|0.11|0.8"},
      {event("local__qwen3-coder-next", std::nullopt, 1000000, 0), "legacy|qwen3-coder-next|seed:2026-05-08|0.11|0.0|0.11|0.8"},
      {event("mystery", "unknown-thing", 1000000, 1000000),
       "estimated|base-estimate|baseline:generic-model-estimate|0.08|0.4|NULL|NULL"},
      {event("mystery", "zero-xyz", 1000000, 1000000), "estimated|base-estimate|baseline:generic-model-estimate|0.08|0.4|NULL|NULL"},
      {event("m", "x-abcd-abce", 1000000, 0), "known|abcd|b|1.0|0.0|1.0|2.0"},  // equal length: byte order
      {event("m", "qwen3-coder-next", 0, 0), "no_usage|qwen3-coder-next|seed:2026-05-08|NULL|NULL|0.11|0.8"},
  };
  // Follows the ids the store hands out, which start at 1 and grow by one per stored event, so
  // each case can read back its own row.
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->insert_txn(c.e));
    ++id;
    EXPECT_EQ(row(id, "price_status || '|' || price_pattern || '|' || coalesce(price_source, 'NULL') || '|' || "
                      "coalesce(cost_input_usd, 'NULL') || '|' || coalesce(cost_output_usd, 'NULL') || '|' || "
                      "coalesce(input_rate_per_m, 'NULL') || '|' || coalesce(output_rate_per_m, 'NULL')"),
              c.expected)
        << id;
  }
  // The model key joins the requested and the served name with a bar. This event named no served
  // model, so the requested name stands in for it in both the key and the column.
  EXPECT_EQ(scalar("SELECT model_key || ' ' || requested_alias || ' ' || served_model FROM rollup_hourly_model "
                           "WHERE requested_alias = 'local__qwen3-coder-next'"),
            "local__qwen3-coder-next|local__qwen3-coder-next local__qwen3-coder-next local__qwen3-coder-next");
  // Estimated costs count as priced. Of the six cases only the one without tokens is unpriced,
  // hence 5/1.
  EXPECT_EQ(scalar("SELECT sum(priced_requests) || '/' || sum(unpriced_requests) FROM rollup_hourly_key"), "5/1");
}

TEST_F(AuditStore, SlotsRotateAndRollupsKeepEverything) {
  // One event more than the 500 slots, so the last one has to reuse the first slot.
  for (int i = 0; i < 501; ++i) {
    // The first three events carry the statuses that test the error counters. 302 must count as no
    // error at all, and 429 must count twice, under 4xx and under its own column.
    auto e = event("m" + std::to_string(i), std::nullopt, 1, 1, i == 0 ? 429 : (i == 1 ? 503 : (i == 2 ? 302 : 200)));
    ASSERT_TRUE(store_->insert_txn(e)) << i;
  }
  // The id counter goes on past the slot count: event 501 is written to row 1 and the counter
  // moves to 502. The table itself stays at 500 rows.
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'next_id'"), "502");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), "500");
  EXPECT_EQ(row(1, "model_id"), "m500");
  EXPECT_EQ(row(2, "model_id"), "m1");
  // The rollups still include the overwritten event: its 429 is counted although its row is gone,
  // and the latency is 501 × 12 = 6012.
  EXPECT_EQ(scalar("SELECT requests || ' ' || errors_4xx || ' ' || errors_5xx || ' ' || errors_429 || ' ' || "
                           "latency_sum_ms FROM rollup_hourly_overall"),
            "501 1 1 1 6012");
  EXPECT_EQ(scalar("SELECT requests FROM rollup_hourly_by_server WHERE server_id = 'local'"), "501");
  // An event without a key is counted under an empty client key, not NULL, which would have made
  // the whole joined text NULL.
  EXPECT_EQ(scalar("SELECT client_key || '|' || requests FROM rollup_hourly_key"), "|501");
}

TEST_F(AuditStore, HourBoundaryTimesAndOptionalColumns) {
  // The two events are 1 ms apart across the hour boundary. The first sets the optional fields and
  // the second leaves them unset, so one pair covers both the bucket split and the NULL columns.
  auto a = event("m", "gpt-oss-20b", 10, 5);
  a.ts = at("2026-05-02T17:59:59") + std::chrono::milliseconds(999);
  a.ttft_ms = 40;
  a.aggregated = true;
  a.aggregated_main_status = 503;
  auto b = event("m", "gpt-oss-20b");
  b.ts = at("2026-05-02T18:00:00");
  ASSERT_TRUE(store_->insert_txn(a));
  ASSERT_TRUE(store_->insert_txn(b));
  // The inner query puts the hours in order before group_concat joins them.
  EXPECT_EQ(scalar("SELECT group_concat(bucket_hour, ',') FROM (SELECT bucket_hour FROM rollup_hourly_overall "
                           "ORDER BY 1)"),
            "2026-05-02T17:00:00Z,2026-05-02T18:00:00Z");
  EXPECT_EQ(row(1, "ts || ' ' || ttft_ms || ' ' || aggregated || ' ' || aggregated_main_status"),
            "2026-05-02T17:59:59.999+00:00 40 1 503");
  EXPECT_EQ(row(2, "coalesce(ttft_ms, 'N') || coalesce(client_ip, 'N') || coalesce(api_key_id, 'N')"), "NNN");
  EXPECT_EQ(scalar("SELECT ttft_sum_ms FROM rollup_hourly_by_server WHERE bucket_hour = '2026-05-02T17:00:00Z'"),
            "40");
  // Readers compare times as instants.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE datetime(ts) >= datetime('2026-05-02 18:00:00')"), "1");
}

TEST_F(AuditStore, FailuresAreRolledBackAndKeyDeletionKeepsTheEvent) {
  const auto keyed = keyed_event();
  ASSERT_TRUE(store_->insert_txn(keyed));
  EXPECT_EQ(row(1, "api_key_id"), "0f0e0d0c-0b0a-4909-8807-060504030201");

  // The key row vanished while the request ran: the event is kept without it.
  ASSERT_EQ(exec("DELETE FROM api_keys WHERE id = '0f0e0d0c-0b0a-4909-8807-060504030201'"), "");
  ASSERT_TRUE(store_->insert_txn(keyed));
  EXPECT_EQ(row(2, "coalesce(api_key_id, 'NULL') || ' ' || prompt_tokens"), "NULL 3");
  // The rollup counts by the key the event carried, not by the reference stored in the row, so the
  // second event is still counted for the deleted key although its own column is NULL.
  EXPECT_EQ(scalar("SELECT requests FROM rollup_hourly_key WHERE client_key = "
                           "'0f0e0d0c-0b0a-4909-8807-060504030201'"),
            "2");

  // Without the next_id row the store can't assign an id, which makes the insert fail inside its
  // transaction. Both the rollup and the log must then still show the two earlier events and
  // nothing of the third.
  ASSERT_EQ(exec("DELETE FROM meta WHERE key = 'next_id'"), "");
  auto r = store_->insert_txn(event("lost"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(scalar("SELECT requests FROM rollup_hourly_overall"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), "2");
}

// Batches are stored on a connection of the store's own that leaves key
// references to the store's check; the pooled connections every other
// caller uses still enforce them.
TEST_F(AuditStore, PooledConnectionsStillEnforceForeignKeysAfterTheWriterStored) {
  const auto keyed = keyed_event();
  ASSERT_TRUE(store_->insert_txn(keyed));
  // SQLite keeps this setting per connection, so it is asked through the pool after the store has
  // written. The key deletion below depends on it too: SQLite runs a foreign key's delete action
  // only on a connection that enforces foreign keys.
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  // Deleting the key still clears the stored row's reference.
  ASSERT_EQ(exec("DELETE FROM api_keys WHERE id = '0f0e0d0c-0b0a-4909-8807-060504030201'"), "");
  EXPECT_EQ(row(1, "coalesce(api_key_id, 'NULL')"), "NULL");
  // And a row naming no key that exists is refused there.
  EXPECT_NE(exec("UPDATE audit_logs SET api_key_id = 'no-such-key' WHERE id = 1"), "");
}

namespace {

// Every row of the audit and rollup tables as text, in key order; reals to
// ten significant digits, since a batch may add a rollup's costs in another
// order than one event at a time.
std::string dump(const sqlite::Pool& pool) {
  std::string out;
  // The lease must outlive every statement below, since they are prepared on its connection.
  auto lease = pool.acquire();
  EXPECT_TRUE(lease);
  for (const char* table : {"audit_logs", "rollup_hourly_overall", "rollup_hourly_by_server", "rollup_hourly_model",
                            "rollup_hourly_key", "meta"}) {
    sqlite3_stmt* stmt = nullptr;
    // SQLite promises no row order without ORDER BY, and two stores filled in different ways could
    // otherwise list equal rows differently.
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
    EXPECT_EQ(sqlite3_prepare_v2((*lease)->raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    out += table;
    out += '\n';
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // The type is asked for before the value is read, because a read as text may convert the
        // value. NULL needs its own case: sqlite3_column_text returns a null pointer for it, which
        // must not be appended to a string. Integers and text share the default case.
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_NULL: out += "NULL"; break;
          case SQLITE_FLOAT: {
            char text[32];
            std::snprintf(text, sizeof text, "%.10g", sqlite3_column_double(stmt, c));
            out += text;
            break;
          }
          default: out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        }
        out += '|';
      }
      out += '\n';
    }
    // The statement is released inside the loop, before the lease gives the connection back.
    sqlite3_finalize(stmt);
  }
  return out;
}

} // namespace

TEST_F(AuditStore, ABatchStoresTheSameRowsAsOneEventAtATime) {
  ASSERT_EQ(exec("INSERT INTO api_keys (id, name, key_hash) VALUES ('0f0e0d0c-0b0a-4909-8807-060504030201', "
                         "'k', 'h')"),
            "");
  // Enough events to wrap the 500 slots inside one batch, spread over three
  // hours, two servers, keys present and gone, priced and unpriced models.
  std::vector<AuditEvent> events;
  for (int i = 0; i < 1100; ++i) {
    // The different divisors mix the cases. Where i divides by both 5 and 7, as at 35, there are
    // no tokens and the event is unpriced. Where it divides by both 11 and 13, as at 143, the 429
    // wins. The name "m|x" contains the very character that joins the model key.
    auto e = event(i % 3 ? "local__qwen3-coder-next" : "m|x", i % 4 ? std::optional<std::string>("gpt-oss-20b")
                                                                     : std::nullopt,
                   i % 5 * 100, i % 7 * 10, i % 11 == 0 ? 429 : (i % 13 == 0 ? 502 : 200));
    // Seven seconds apart, the events run from 16:59:00 to 19:07:13, so some batches below cross
    // hour boundaries.
    e.ts = at("2026-05-02T16:59:00") + std::chrono::seconds(i * 7);
    e.server_id = i % 2 ? "local" : "cloud";
    if (i % 3 == 0) e.api_key_id = "0f0e0d0c-0b0a-4909-8807-060504030201";
    if (i % 3 == 1) e.api_key_id = "11111111-2222-4333-8444-555555555555";  // no such key
    if (i % 2) e.ttft_ms = i % 50;
    if (i % 17 == 0) e.prompt_raw = "{\"n\":" + std::to_string(i) + "}";
    events.push_back(std::move(e));
  }

  for (const auto& e : events) ASSERT_TRUE(store_->insert_txn(e));
  const std::string one_by_one = dump(pool());

  // Declared before the store that opens a file in it, so the store is destroyed first and the
  // directory after it.
  orvane_test::TempDir other;
  auto batched = sqlite::store::SqliteAuditStore::open(other / "o.db");
  ASSERT_TRUE(batched) << batched.error().message;
  // The second store needs the same key row, or its events would lose a key reference that the
  // first store kept.
  ASSERT_EQ(orvane_test::exec(batched->pool(), "INSERT INTO api_keys (id, name, key_hash) VALUES "
                                  "('0f0e0d0c-0b0a-4909-8807-060504030201', 'k', 'h')"),
            "");
  const std::span<const AuditEvent> all(events);
  ASSERT_TRUE(batched->insert_batch_txn(all.subspan(0, 1)));  // a batch of one
  // These are events 2 to 601, so event 502 overwrites the slot that event 2 took earlier in the
  // same batch. Only the later one may remain, while the rollups count both.
  ASSERT_TRUE(batched->insert_batch_txn(all.subspan(1, 600)));  // wraps the slots
  ASSERT_TRUE(batched->insert_batch_txn(all.subspan(601)));    // adds to existing rollup rows
  EXPECT_EQ(dump(batched->pool()), one_by_one);
  EXPECT_EQ(orvane_test::scalar(batched->pool(), "SELECT value FROM meta WHERE key = 'next_id'"), "1101");
  EXPECT_EQ(orvane_test::scalar(batched->pool(), "SELECT sum(requests) FROM rollup_hourly_model"), "1100");
}

TEST_F(AuditStore, ABatchGoingBackAndForthBetweenHoursCountsEachInItsOwn) {
  // Out of order, as the queue may hand them over: each event's own hour
  // counts, never the one of the event before it.
  const char* times[] = {"2026-05-02T17:59:59", "2026-05-02T18:00:00", "2026-05-02T17:00:00",
                         "2026-05-03T17:30:00", "2026-05-02T18:59:59", "1969-12-31T23:59:59"};
  std::vector<AuditEvent> events;
  for (const char* t : times) {
    auto e = event("m", std::nullopt, 1, 1);
    e.ts = at(t);
    events.push_back(std::move(e));
  }
  ASSERT_TRUE(store_->insert_batch_txn(events));
  // The two times in hour 17 of May 2 fall together although another hour came between them, while
  // 17:30 on May 3 gets its own bucket. The time before 1970 shows that hours round down: -1
  // second belongs to 23:00 of the day before, where rounding toward zero would give 1970.
  EXPECT_EQ(scalar("SELECT group_concat(bucket_hour || '=' || requests, ',') FROM (SELECT bucket_hour, requests "
                   "FROM rollup_hourly_overall ORDER BY 1)"),
            "1969-12-31T23:00:00Z=1,2026-05-02T17:00:00Z=2,2026-05-02T18:00:00Z=2,2026-05-03T17:00:00Z=1");
  EXPECT_EQ(scalar("SELECT group_concat(bucket_hour || '=' || requests, ',') FROM (SELECT bucket_hour, requests "
                   "FROM rollup_hourly_model ORDER BY 1)"),
            "1969-12-31T23:00:00Z=1,2026-05-02T17:00:00Z=2,2026-05-02T18:00:00Z=2,2026-05-03T17:00:00Z=1");
}

TEST_F(AuditStore, AFailedBatchIsStoredOneByOneAndLosesOnlyTheBadEvent) {
  // The log is emptied first so that the single line expected at the end covers both calls below.
  // The failed batch transaction therefore logs nothing itself; only the event that is finally
  // lost does.
  log_.clear();
  // An event the database refuses on its own.
  ASSERT_EQ(exec("CREATE TRIGGER poison BEFORE INSERT ON audit_logs WHEN NEW.model_id = 'poison' "
                         "BEGIN SELECT RAISE(ABORT, 'poisoned event'); END;"),
            "");
  // The bad event sits in the middle, so the test shows that those before and after it both
  // survive.
  const std::vector<AuditEvent> batch = {event("a", std::nullopt, 1, 1), event("poison", std::nullopt, 1, 1),
                                         event("b", std::nullopt, 1, 1)};
  ASSERT_FALSE(store_->insert_batch_txn(batch));
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'next_id'"), "1");  // all or nothing

  // The outcomes come back in the order of the batch, one per event, so the caller can tell which
  // one was lost.
  const auto outcomes = store_->store_batch(batch);
  const auto lines = log_.lines();
  using orvane_core::audit::InsertOutcome;
  EXPECT_EQ(outcomes, (std::vector<InsertOutcome>{InsertOutcome::Stored, InsertOutcome::Lost, InsertOutcome::Stored}));
  EXPECT_EQ(row(1, "model_id"), "a");
  EXPECT_EQ(row(2, "model_id"), "b");
  // The lost event used up no id: "b" takes row 2 directly after "a", and the counter stands at 3.
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'next_id'"), "3");
  EXPECT_EQ(scalar("SELECT requests FROM rollup_hourly_overall"), "2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR orvane_standalone::sqlite::store: sqlite insert failed; audit event lost"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("poisoned event"), std::string::npos) << lines[0];
}
