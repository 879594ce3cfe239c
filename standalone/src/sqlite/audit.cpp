// The audit operations of the SQLite store.
#include <charconv>
#include <cinttypes>
#include <ctime>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"
#include "standalone/src/sqlite/store.hpp"

namespace orvane_standalone::sqlite::store {

using orvane_core::audit::AuditEvent;
using orvane_core::audit::InsertOutcome;
using orvane_core::audit::Timestamp;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::sqlite::store";

std::tm utc_parts(Timestamp ts, std::int64_t& nanos) {
  using namespace std::chrono;
  auto secs = floor<seconds>(ts);
  nanos = (ts - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

struct Price {
  double input_rate = 0.08;
  double output_rate = 0.4;
  std::string pattern = "base-estimate";
  std::optional<std::string> source = std::string("baseline:generic-model-estimate");
  bool matched = false;
};

template <typename T>
std::unexpected<DbError> fail(const DbResult<T>& r) {
  return std::unexpected(r.error());
}

// The four hourly rollups, described once: the key columns, the columns a
// new row takes and then keeps, and the columns every event adds to.
struct RollupTable {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> once;
  std::vector<std::string_view> sums;

  std::string upsert_sql() const {
    std::string columns, values, conflict, update;
    int n = 0;
    for (const auto* group : {&keys, &once, &sums}) {
      for (auto c : *group) {
        columns += fmt::format("{}{}", n ? ", " : "", c);
        values += fmt::format("{}?{}", n ? ", " : "", n + 1);
        ++n;
      }
    }
    for (auto c : keys) conflict += fmt::format("{}{}", conflict.empty() ? "" : ", ", c);
    for (auto c : sums) update += fmt::format("{}{} = {} + excluded.{}", update.empty() ? "" : ", ", c, c, c);
    return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}", name, columns, values,
                       conflict, update);
  }
};

enum RollupKind : std::size_t { kOverall, kByServer, kModel, kKey };

const RollupTable& rollup_table(RollupKind kind) {
  static const RollupTable tables[] = {
      {"rollup_hourly_overall", {"bucket_hour"}, {},
       {"requests", "prompt_tokens", "completion_tokens", "total_tokens", "latency_sum_ms", "input_cost_usd",
        "output_cost_usd", "errors_4xx", "errors_5xx", "errors_429"}},
      {"rollup_hourly_by_server", {"bucket_hour", "server_id"}, {},
       {"requests", "prompt_tokens", "completion_tokens", "total_tokens", "latency_sum_ms", "input_cost_usd",
        "output_cost_usd", "errors_4xx", "errors_5xx", "errors_429", "ttft_sum_ms"}},
      {"rollup_hourly_model", {"bucket_hour", "model_key"}, {"requested_alias", "served_model"},
       {"requests", "prompt_tokens", "completion_tokens", "cost_input_usd", "cost_output_usd", "priced_requests",
        "unpriced_requests"}},
      {"rollup_hourly_key", {"bucket_hour", "client_key"}, {},
       {"requests", "prompt_tokens", "completion_tokens", "cost_input_usd", "cost_output_usd", "priced_requests",
        "unpriced_requests"}},
  };
  return tables[kind];
}

const std::string& rollup_sql(RollupKind kind) {
  static const std::string sql[] = {rollup_table(kOverall).upsert_sql(), rollup_table(kByServer).upsert_sql(),
                                    rollup_table(kModel).upsert_sql(), rollup_table(kKey).upsert_sql()};
  return sql[kind];
}

using Amount = std::variant<std::int64_t, double>;

// The rollup contributions of a batch, summed per row in memory and written
// once per distinct row. A row first met in the batch keeps the set-once
// values of the first event that names it, as storing one by one would.
class Rollups {
 public:
  // Texts are copied only for a row the batch has not met yet.
  void add(RollupKind kind, std::initializer_list<std::string_view> keys, std::initializer_list<std::string_view> once,
           std::initializer_list<Amount> amounts) {
    // The row's identity, length-prefixed so no two key lists read alike;
    // built in a buffer kept across events.
    id_.assign(1, static_cast<char>(kind));
    for (auto k : keys) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, k.size()).ptr;
      id_.append(digits, end);
      id_ += ':';
      id_ += k;
    }
    auto it = index_.find(id_);
    if (it == index_.end()) {
      index_.emplace(id_, rows_.size());
      std::vector<std::string> texts;
      texts.reserve(keys.size() + once.size());
      for (auto k : keys) texts.emplace_back(k);
      for (auto o : once) texts.emplace_back(o);
      rows_.push_back(Row{kind, std::move(texts), std::vector<Amount>(amounts)});
      return;
    }
    auto& sums = rows_[it->second].sums;
    std::size_t i = 0;
    for (const Amount& a : amounts) {
      std::visit([&](auto v) { std::get<decltype(v)>(sums[i]) += v; }, a);
      ++i;
    }
  }

  DbResult<void> write(Connection& conn) const {
    for (const Row& row : rows_) {
      auto stmt = conn.prepare(rollup_sql(row.kind));
      if (!stmt) return fail(stmt);
      int n = 0;
      for (const auto& t : row.texts) {
        if (auto b = stmt->bind(++n, BorrowedText{t}); !b) return b;
      }
      for (const auto& a : row.sums) {
        auto b = std::visit([&](auto v) { return stmt->bind(++n, v); }, a);
        if (!b) return b;
      }
      if (auto r = stmt->run(); !r) return r;
    }
    return {};
  }

 private:
  struct Row {
    RollupKind kind;
    std::vector<std::string> texts;  // key columns, then set-once columns
    std::vector<Amount> sums;
  };
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Row> rows_;
  std::string id_;
};

// Text of an optional string, bound without a copy.
std::optional<BorrowedText> borrowed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return BorrowedText{*text};
}

// The hour bucket of each event of a batch; events of one batch mostly share
// an hour, so the text is formatted again only when the hour changes.
class HourBuckets {
 public:
  const std::string& of(Timestamp ts) {
    const auto hour = std::chrono::floor<std::chrono::hours>(ts);
    if (!text_.empty() && hour == hour_) return text_;
    hour_ = hour;
    text_ = bucket_hour(ts);
    return text_;
  }

 private:
  std::chrono::time_point<Timestamp::clock, std::chrono::hours> hour_{};
  std::string text_;
};

// Appends `value` zero-padded to `width` characters, the sign counted in the
// width (as "{:0N}" would print it). The writer formats a time per event, so
// this stays off the general formatter.
void append_padded(std::string& out, std::int64_t value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
  const int length = static_cast<int>(end - digits) + (value < 0 ? 1 : 0);
  if (value < 0) out += '-';
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, end);
}

// "YYYY-MM-DDTHH:MM:SS" of a broken-down UTC time.
void append_date_time(std::string& out, const std::tm& tm) {
  append_padded(out, tm.tm_year + 1900LL, 4);
  out += '-';
  append_padded(out, tm.tm_mon + 1, 2);
  out += '-';
  append_padded(out, tm.tm_mday, 2);
  out += 'T';
  append_padded(out, tm.tm_hour, 2);
  out += ':';
  append_padded(out, tm.tm_min, 2);
  out += ':';
  append_padded(out, tm.tm_sec, 2);
}

} // namespace

std::string format_audit_ts(Timestamp ts) {
  std::int64_t nanos = 0;
  const auto tm = utc_parts(ts, nanos);
  std::string out;
  out.reserve(38);
  append_date_time(out, tm);
  if (nanos != 0) {
    // As few fraction digits as show the value: milli-, micro- or nanoseconds.
    out += '.';
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

std::string bucket_hour(Timestamp ts) {
  std::int64_t nanos = 0;
  auto tm = utc_parts(ts, nanos);
  tm.tm_min = 0;
  tm.tm_sec = 0;
  std::string out;
  out.reserve(20);
  append_date_time(out, tm);
  out += 'Z';
  return out;
}

std::expected<void, Error> SqliteAuditStore::insert_txn(const AuditEvent& e) const {
  return insert_batch_txn(std::span<const AuditEvent>(&e, 1));
}

std::expected<void, Error> SqliteAuditStore::insert_batch_txn(std::span<const AuditEvent> events) const {
  // Read then write: the transaction takes the write lock up front, so a
  // concurrent writer makes the batch wait instead of failing it.
  std::lock_guard lock(writer_->mutex);
  if (!writer_->connection) {
    auto opened = writer_->pool.open_unchecked_writer();
    if (!opened) return std::unexpected(opened.error().to_error());
    writer_->connection = std::move(*opened);
  }
  auto r = Pool::transaction_on(*writer_->connection, [&](Connection& conn) -> DbResult<void> {
    std::int64_t next_id = 0;
    {
      auto q = conn.query("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'next_id'");
      if (!q) return fail(q);
      auto row = q->step();
      if (!row) return fail(row);
      if (!*row) return std::unexpected(DbError{0, "no rows returned by a query that expected to return at least one row"});
      next_id = q->column_int64(0);
    }

    // Within one transaction a price or a key reads the same for every
    // event, so each is looked up once per batch.
    std::unordered_map<std::string, Price> prices;
    auto price_of = [&](const std::string& name) -> DbResult<const Price*> {
      if (auto it = prices.find(name); it != prices.end()) return &it->second;
      Price price;
      auto q = conn.query(
          "SELECT input_price_per_m, output_price_per_m, model_pattern, notes FROM model_prices "
          "WHERE model_pattern <> '' AND input_price_per_m > 0 AND output_price_per_m > 0 "
          "AND instr(lower(?1), lower(model_pattern)) > 0 "
          "ORDER BY length(model_pattern) DESC, model_pattern ASC LIMIT 1",
          name);
      if (!q) return fail(q);
      auto row = q->step();
      if (!row) return fail(row);
      if (*row) {
        price = Price{q->column_double(0), q->column_double(1), q->column_text(2), q->column_text_opt(3), true};
      }
      return &prices.emplace(name, std::move(price)).first->second;
    };
    std::unordered_map<std::string, bool> keys;
    auto key_exists = [&](const std::string& id) -> DbResult<bool> {
      if (auto it = keys.find(id); it != keys.end()) return it->second;
      auto q = conn.query("SELECT 1 FROM api_keys WHERE id = ?1", id);
      if (!q) return fail(q);
      auto row = q->step();
      if (!row) return fail(row);
      return keys.emplace(id, *row).first->second;
    };

    Rollups rollups;
    HourBuckets hours;
    std::string model_key;
    auto audit_row = conn.prepare(
        "INSERT OR REPLACE INTO audit_logs (id, ts, model_id, server_id, api_key_id, prompt_tokens, "
        "completion_tokens, total_tokens, prompt_raw, response_raw, latency_ms, ttft_ms, client_ip, status_code, "
        "error_message, error_type, aggregated, aggregated_fallback, aggregated_source, aggregated_main_status, "
        "served_model, cost_input_usd, cost_output_usd, price_status, price_pattern, price_source, "
        "input_rate_per_m, output_rate_per_m) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)");
    if (!audit_row) return fail(audit_row);

    for (const AuditEvent& e : events) {
      // The event's slot: the one next_id names at its turn in the batch.
      const std::int64_t slot = ((next_id - 1) % 500 + 500) % 500 + 1;
      ++next_id;
      const std::string& hour = hours.of(e.ts);
      auto price_r = price_of(e.served_model ? *e.served_model : e.model_id);
      if (!price_r) return fail(price_r);
      const Price& price = **price_r;

      const std::int64_t prompt = e.prompt_tokens, completion = e.completion_tokens, total = e.total_tokens;
      const bool has_usage = prompt > 0 || completion > 0;
      const char* status = !has_usage        ? "no_usage"
                           : !price.matched  ? "estimated"
                           : e.served_model  ? "known"
                                             : "legacy";
      std::optional<double> input_cost, output_cost;
      if (has_usage) {
        input_cost = price.input_rate * static_cast<double>(prompt) / 1'000'000.0;
        output_cost = price.output_rate * static_cast<double>(completion) / 1'000'000.0;
      }
      const double in_sum = input_cost.value_or(0.0), out_sum = output_cost.value_or(0.0);
      const std::int64_t priced = has_usage ? 1 : 0, unpriced = has_usage ? 0 : 1;
      const std::int64_t e4xx = e.status_code >= 400 && e.status_code <= 499;
      const std::int64_t e5xx = e.status_code >= 500;
      const std::int64_t e429 = e.status_code == 429;
      const std::string& served = e.served_model ? *e.served_model : e.model_id;
      const std::int64_t latency = e.latency_ms;
      const std::int64_t ttft_sum = e.ttft_ms.value_or(0);
      constexpr std::int64_t one = 1;

      rollups.add(kOverall, {hour}, {},
                  {one, prompt, completion, total, latency, in_sum, out_sum, e4xx, e5xx, e429});
      rollups.add(kByServer, {hour, e.server_id}, {},
                  {one, prompt, completion, total, latency, in_sum, out_sum, e4xx, e5xx, e429, ttft_sum});
      model_key.assign(e.model_id);
      model_key += '|';
      model_key += served;
      rollups.add(kModel, {hour, model_key}, {e.model_id, served},
                  {one, prompt, completion, in_sum, out_sum, priced, unpriced});
      rollups.add(kKey, {hour, e.api_key_id ? std::string_view(*e.api_key_id) : std::string_view("")}, {},
                  {one, prompt, completion, in_sum, out_sum, priced, unpriced});

      // A key revoked while its request ran must not cost the whole event:
      // the row keeps no key (the rollups keep its id). The writer's
      // connection leaves foreign keys to this check, made under the batch's
      // write lock, so no stored row names a key that is gone.
      std::optional<BorrowedText> key_id = borrowed(e.api_key_id);
      if (key_id) {
        auto exists = key_exists(*e.api_key_id);
        if (!exists) return fail(exists);
        if (!*exists) key_id.reset();
      }
      const std::optional<double> in_rate = price.matched ? std::optional<double>(price.input_rate) : std::nullopt;
      const std::optional<double> out_rate = price.matched ? std::optional<double>(price.output_rate) : std::nullopt;
      const std::optional<std::int64_t> ttft =
          e.ttft_ms ? std::optional<std::int64_t>(*e.ttft_ms) : std::nullopt;
      const std::optional<std::int64_t> main_status =
          e.aggregated_main_status ? std::optional<std::int64_t>(*e.aggregated_main_status) : std::nullopt;
      // Every text outlives the step below, and the reset after it lets go
      // of them: none is copied into the statement.
      const std::string ts = format_audit_ts(e.ts);
      if (auto b = audit_row->bind_all(
              slot, BorrowedText{ts}, BorrowedText{e.model_id}, BorrowedText{e.server_id}, key_id, prompt,
              completion, total, borrowed(e.prompt_raw), borrowed(e.response_raw), latency, ttft,
              borrowed(e.client_ip), static_cast<std::int64_t>(e.status_code), borrowed(e.error_message),
              borrowed(e.error_type), e.aggregated, e.aggregated_fallback, borrowed(e.aggregated_source),
              main_status, borrowed(e.served_model), input_cost, output_cost, BorrowedText{status}, BorrowedText{price.pattern},
              borrowed(price.source), in_rate, out_rate);
          !b) {
        return b;
      }
      auto run = audit_row->run();
      audit_row->reset();
      if (!run) return run;
    }

    if (auto w = rollups.write(conn); !w) return w;
    if (auto u = conn.execute("UPDATE meta SET value = CAST(?1 AS TEXT) WHERE key = 'next_id'", next_id); !u) {
      return fail(u);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error().to_error());
  return {};
}

boost::asio::awaitable<InsertOutcome> SqliteAuditStore::insert(const AuditEvent& event) {
  const std::span<const AuditEvent> one(&event, 1);
  auto outcomes = co_await insert_batch(one);
  co_return outcomes.front();
}

std::vector<InsertOutcome> SqliteAuditStore::store_batch(std::span<const AuditEvent> events) const {
  std::vector<InsertOutcome> outcomes(events.size(), InsertOutcome::Stored);
  if (events.empty()) return outcomes;
  auto r = insert_batch_txn(events);
  if (r) return outcomes;
  // One bad event must not take the others with it: store them one per
  // transaction, and only what fails on its own is lost.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events.size() > 1) r = insert_txn(events[i]);
    if (r) continue;
    orvane_core::log::error(kTarget, "sqlite insert failed; audit event lost",
                            {orvane_core::log::field("error", r.error().message)});
    outcomes[i] = InsertOutcome::Lost;
  }
  return outcomes;
}

boost::asio::awaitable<std::vector<InsertOutcome>> SqliteAuditStore::insert_batch(
    std::span<const AuditEvent> events) {
  auto op = orvane_core::run_blocking([this, events] { return store_batch(events); });
  co_return co_await std::move(op);
}

std::expected<void, Error> SqliteAuditStore::maintain_blocking() const {
  // The store's interface reports errors as display text.
  for (const char* table : {"rollup_hourly_overall", "rollup_hourly_by_server", "rollup_hourly_model",
                            "rollup_hourly_key"}) {
    auto r = pool_.run([&](Connection& conn) {
      return conn.execute(std::string("DELETE FROM ") + table +
                          " WHERE datetime(bucket_hour) < datetime('now', '-30 days')");
    });
    if (!r) return std::unexpected(r.error().to_error());
  }
  auto r = pool_.run([](Connection& conn) { return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); });
  if (!r) return std::unexpected(r.error().to_error());
  return {};
}

boost::asio::awaitable<std::expected<void, Error>> SqliteAuditStore::maintain() {
  auto op = orvane_core::run_blocking([this] { return maintain_blocking(); });
  co_return co_await std::move(op);
}

} // namespace orvane_standalone::sqlite::store
