// The audit operations of the SQLite store.
#include <cinttypes>
#include <ctime>

#include <fmt/format.h>

#include "orvane/core/blocking.hpp"
#include "orvane/core/log.hpp"
#include "orvane/standalone/sqlite/store.hpp"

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

DbResult<void> upsert(Connection& conn, std::string_view sql, const auto&... args) {
  auto r = conn.execute(sql, args...);
  if (!r) return std::unexpected(r.error());
  return {};
}

} // namespace

std::string format_audit_ts(Timestamp ts) {
  std::int64_t nanos = 0;
  const auto tm = utc_parts(ts, nanos);
  std::string frac;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      frac = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      frac = fmt::format(".{:06}", nanos / 1'000);
    } else {
      frac = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string bucket_hour(Timestamp ts) {
  std::int64_t nanos = 0;
  const auto tm = utc_parts(ts, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:00:00Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}

std::expected<void, Error> SqliteAuditStore::insert_txn(const AuditEvent& e) const {
  auto r = pool_.with([&](Connection& conn) -> DbResult<void> {
    // Read then write: take the write lock up front, so a concurrent writer
    // makes this wait instead of failing the event.
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    if (!tx) return fail(tx);

    std::int64_t next_id = 0;
    {
      auto q = conn.query("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'next_id'");
      if (!q) return fail(q);
      auto row = q->step();
      if (!row) return fail(row);
      if (!*row) return std::unexpected(DbError{0, "no rows returned by a query that expected to return at least one row"});
      next_id = q->column_int64(0);
    }
    const std::int64_t slot = ((next_id - 1) % 500 + 500) % 500 + 1;
    const std::string hour = bucket_hour(e.ts);
    const std::string pricing_name = e.served_model.value_or(e.model_id);

    Price price;
    {
      auto q = conn.query(
          "SELECT input_price_per_m, output_price_per_m, model_pattern, notes FROM model_prices "
          "WHERE model_pattern <> '' AND input_price_per_m > 0 AND output_price_per_m > 0 "
          "AND instr(lower(?1), lower(model_pattern)) > 0 "
          "ORDER BY length(model_pattern) DESC, model_pattern ASC LIMIT 1",
          pricing_name);
      if (!q) return fail(q);
      auto row = q->step();
      if (!row) return fail(row);
      if (*row) {
        price = Price{q->column_double(0), q->column_double(1), q->column_text(2), q->column_text_opt(3), true};
      }
    }

    const std::int64_t prompt = e.prompt_tokens, completion = e.completion_tokens, total = e.total_tokens;
    const bool has_usage = prompt > 0 || completion > 0;
    const std::string status = !has_usage        ? "no_usage"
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
    const std::string model_key = e.model_id + "|" + e.served_model.value_or(e.model_id);
    const std::string client_key = e.api_key_id.value_or("");
    const std::int64_t latency = e.latency_ms;

    if (auto u = upsert(conn,
            "INSERT INTO rollup_hourly_overall (bucket_hour, requests, prompt_tokens, completion_tokens, total_tokens, "
            "latency_sum_ms, input_cost_usd, output_cost_usd, errors_4xx, errors_5xx, errors_429) "
            "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT (bucket_hour) DO UPDATE SET requests = requests + 1, "
            "prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
            "completion_tokens = completion_tokens + excluded.completion_tokens, "
            "total_tokens = total_tokens + excluded.total_tokens, "
            "latency_sum_ms = latency_sum_ms + excluded.latency_sum_ms, "
            "input_cost_usd = input_cost_usd + excluded.input_cost_usd, "
            "output_cost_usd = output_cost_usd + excluded.output_cost_usd, "
            "errors_4xx = errors_4xx + excluded.errors_4xx, errors_5xx = errors_5xx + excluded.errors_5xx, "
            "errors_429 = errors_429 + excluded.errors_429",
            hour, prompt, completion, total, latency, in_sum, out_sum, e4xx, e5xx, e429);
        !u) {
      return u;
    }
    if (auto u = upsert(conn,
            "INSERT INTO rollup_hourly_by_server (bucket_hour, server_id, requests, prompt_tokens, completion_tokens, "
            "total_tokens, latency_sum_ms, input_cost_usd, output_cost_usd, errors_4xx, errors_5xx, errors_429, "
            "ttft_sum_ms) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
            "ON CONFLICT (bucket_hour, server_id) DO UPDATE SET requests = requests + 1, "
            "prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
            "completion_tokens = completion_tokens + excluded.completion_tokens, "
            "total_tokens = total_tokens + excluded.total_tokens, "
            "latency_sum_ms = latency_sum_ms + excluded.latency_sum_ms, "
            "input_cost_usd = input_cost_usd + excluded.input_cost_usd, "
            "output_cost_usd = output_cost_usd + excluded.output_cost_usd, "
            "errors_4xx = errors_4xx + excluded.errors_4xx, errors_5xx = errors_5xx + excluded.errors_5xx, "
            "errors_429 = errors_429 + excluded.errors_429, ttft_sum_ms = ttft_sum_ms + excluded.ttft_sum_ms",
            hour, e.server_id, prompt, completion, total, latency, in_sum, out_sum, e4xx, e5xx, e429,
            static_cast<std::int64_t>(e.ttft_ms.value_or(0)));
        !u) {
      return u;
    }
    if (auto u = upsert(conn,
            "INSERT INTO rollup_hourly_model (bucket_hour, model_key, requested_alias, served_model, requests, "
            "prompt_tokens, completion_tokens, cost_input_usd, cost_output_usd, priced_requests, unpriced_requests) "
            "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT (bucket_hour, model_key) DO UPDATE SET requests = requests + 1, "
            "prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
            "completion_tokens = completion_tokens + excluded.completion_tokens, "
            "cost_input_usd = cost_input_usd + excluded.cost_input_usd, "
            "cost_output_usd = cost_output_usd + excluded.cost_output_usd, "
            "priced_requests = priced_requests + excluded.priced_requests, "
            "unpriced_requests = unpriced_requests + excluded.unpriced_requests",
            hour, model_key, e.model_id, e.served_model.value_or(e.model_id), prompt, completion, in_sum, out_sum,
            priced, unpriced);
        !u) {
      return u;
    }
    if (auto u = upsert(conn,
            "INSERT INTO rollup_hourly_key (bucket_hour, client_key, requests, prompt_tokens, completion_tokens, "
            "cost_input_usd, cost_output_usd, priced_requests, unpriced_requests) "
            "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?8) "
            "ON CONFLICT (bucket_hour, client_key) DO UPDATE SET requests = requests + 1, "
            "prompt_tokens = prompt_tokens + excluded.prompt_tokens, "
            "completion_tokens = completion_tokens + excluded.completion_tokens, "
            "cost_input_usd = cost_input_usd + excluded.cost_input_usd, "
            "cost_output_usd = cost_output_usd + excluded.cost_output_usd, "
            "priced_requests = priced_requests + excluded.priced_requests, "
            "unpriced_requests = unpriced_requests + excluded.unpriced_requests",
            hour, client_key, prompt, completion, in_sum, out_sum, priced, unpriced);
        !u) {
      return u;
    }

    // A key revoked while its request ran must not cost the whole event:
    // the row keeps no key (the rollups above keep its id).
    std::optional<std::string> key_id = e.api_key_id;
    if (key_id) {
      auto q = conn.query("SELECT 1 FROM api_keys WHERE id = ?1", *key_id);
      if (!q) return fail(q);
      auto row = q->step();
      if (!row) return fail(row);
      if (!*row) key_id.reset();
    }
    const std::optional<double> in_rate = price.matched ? std::optional<double>(price.input_rate) : std::nullopt;
    const std::optional<double> out_rate = price.matched ? std::optional<double>(price.output_rate) : std::nullopt;
    const std::optional<std::int64_t> ttft =
        e.ttft_ms ? std::optional<std::int64_t>(*e.ttft_ms) : std::nullopt;
    const std::optional<std::int64_t> main_status =
        e.aggregated_main_status ? std::optional<std::int64_t>(*e.aggregated_main_status) : std::nullopt;
    if (auto u = upsert(conn,
            "INSERT OR REPLACE INTO audit_logs (id, ts, model_id, server_id, api_key_id, prompt_tokens, "
            "completion_tokens, total_tokens, prompt_raw, response_raw, latency_ms, ttft_ms, client_ip, status_code, "
            "error_message, error_type, aggregated, aggregated_fallback, aggregated_source, aggregated_main_status, "
            "served_model, cost_input_usd, cost_output_usd, price_status, price_pattern, price_source, "
            "input_rate_per_m, output_rate_per_m) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
            "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)",
            slot, format_audit_ts(e.ts), e.model_id, e.server_id, key_id, prompt, completion, total, e.prompt_raw,
            e.response_raw, latency, ttft, e.client_ip, static_cast<std::int64_t>(e.status_code), e.error_message,
            e.error_type, e.aggregated, e.aggregated_fallback, e.aggregated_source, main_status, e.served_model,
            input_cost, output_cost, status, price.pattern, price.source, in_rate, out_rate);
        !u) {
      return u;
    }
    if (auto u = upsert(conn, "UPDATE meta SET value = CAST(?1 AS TEXT) WHERE key = 'next_id'", next_id + 1); !u) {
      return u;
    }
    return tx->commit();
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

boost::asio::awaitable<InsertOutcome> SqliteAuditStore::insert(const AuditEvent& event) {
  auto op = orvane_core::run_blocking([this, &event] { return insert_txn(event); });
  auto r = co_await std::move(op);
  if (r) co_return InsertOutcome::Stored;
  orvane_core::log::error(kTarget, "sqlite insert failed; audit event lost",
                          {orvane_core::log::field("error", r.error().message)});
  co_return InsertOutcome::Lost;
}

std::expected<void, Error> SqliteAuditStore::maintain_blocking() const {
  for (const char* table : {"rollup_hourly_overall", "rollup_hourly_by_server", "rollup_hourly_model",
                            "rollup_hourly_key"}) {
    auto r = pool_.with([&](Connection& conn) {
      return conn.execute(std::string("DELETE FROM ") + table +
                          " WHERE datetime(bucket_hour) < datetime('now', '-30 days')");
    });
    if (!r) return std::unexpected(r.error());
  }
  auto r = pool_.with([](Connection& conn) { return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); });
  if (!r) return std::unexpected(r.error());
  return {};
}

boost::asio::awaitable<std::expected<void, Error>> SqliteAuditStore::maintain() {
  auto op = orvane_core::run_blocking([this] { return maintain_blocking(); });
  co_return co_await std::move(op);
}

} // namespace orvane_standalone::sqlite::store
