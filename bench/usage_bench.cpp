// The usage read-outs over a full database: 30 days of hourly rollups for 50
// models, 20 keys and 10 backends, and a full audit tail of 500 requests.
// Times each route's handler (the database reads and the JSON answer) at its
// longest range.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/blocking.hpp"
#include "standalone/src/console/usage/log_detail.hpp"
#include "standalone/src/console/usage/logs.hpp"
#include "standalone/src/console/usage/metrics.hpp"
#include "standalone/src/console/usage/stats.hpp"
#include "standalone/src/sqlite/store.hpp"

using namespace orvane_standalone;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHours = 30 * 24;
constexpr int kModels = 50, kKeys = 20, kBackends = 10, kTail = 500;

// Fills the database in one immediate transaction: 81 rollup rows for each of 720 hours, 58320 in
// all, then the keys and the audit tail. Every failed statement returns before the commit at the
// end, so a half-filled database is reported as a failure and not measured.
bool seed(const sqlite::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto& c = **conn;
  auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Immediate);
  if (!tx) return false;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Rounding down to the hour makes each step back land on a bucket of its own, from the current
  // hour to 719 hours ago.
  const auto hour0 = std::chrono::floor<std::chrono::hours>(now);
  for (int k = 0; k < kKeys; ++k) {
    // Ids are unique but names repeat after 15, so key-0 and key-15 are both "client 0".
    if (!c.execute("INSERT INTO api_keys (id, name, key_hash) VALUES (?1, ?2, ?3)", "key-" + std::to_string(k),
                   "client " + std::to_string(k % 15), "hash-" + std::to_string(k))) {
      return false;
    }
  }
  for (int h = 0; h < kHours; ++h) {
    const std::string hour = sqlite::store::bucket_hour(hour0 - std::chrono::hours(h));
    // The hourly totals agree with the breakdowns below: 500 requests are 10 backends with 50
    // each, 50 models with 10 each or 20 keys with 25 each. Tokens and costs add up the same way,
    // so change these figures together.
    if (!c.execute("INSERT INTO rollup_hourly_overall (bucket_hour, requests, prompt_tokens, completion_tokens, "
                   "total_tokens, latency_sum_ms, input_cost_usd, output_cost_usd) VALUES (?1, 500, 50000, 10000, 60000, 400000, 0.5, 1.5)",
                   hour)) {
      return false;
    }
    for (int b = 0; b < kBackends; ++b) {
      if (!c.execute("INSERT INTO rollup_hourly_by_server (bucket_hour, server_id, requests, prompt_tokens, "
                     "completion_tokens, total_tokens, latency_sum_ms, input_cost_usd, output_cost_usd, ttft_sum_ms) "
                     "VALUES (?1, ?2, 50, 5000, 1000, 6000, 40000, 0.05, 0.15, 9000)",
                     hour, "backend-" + std::to_string(b))) {
        return false;
      }
    }
    for (int m = 0; m < kModels; ++m) {
      // Models are dealt out over the backends in turn, five to each. Model 37 gets the alias
      // "backend-7__model-37" and the key "backend-7__model-37|model-37-GGUF".
      const std::string requested = "backend-" + std::to_string(m % kBackends) + "__model-" + std::to_string(m);
      const std::string served = "model-" + std::to_string(m) + "-GGUF";
      if (!c.execute("INSERT INTO rollup_hourly_model (bucket_hour, model_key, requested_alias, served_model, "
                     "requests, prompt_tokens, completion_tokens, cost_input_usd, cost_output_usd, priced_requests, "
                     "unpriced_requests) VALUES (?1, ?2, ?3, ?4, 10, 1000, 200, 0.01, 0.03, 9, 1)",
                     hour, requested + "|" + served, requested, served)) {
        return false;
      }
    }
    for (int k = 0; k < kKeys; ++k) {
      if (!c.execute("INSERT INTO rollup_hourly_key (bucket_hour, client_key, requests, prompt_tokens, "
                     "completion_tokens, cost_input_usd, cost_output_usd, priced_requests, unpriced_requests) "
                     "VALUES (?1, ?2, 25, 2500, 500, 0.025, 0.075, 24, 1)",
                     hour, "key-" + std::to_string(k))) {
        return false;
      }
    }
  }
  for (int i = 0; i < kTail; ++i) {
    const int m = i % kModels;
    // Rows are one minute apart and ids rise with time: id 1 is 500 minutes old, id 500 one
    // minute.
    const std::string ts = sqlite::store::format_audit_ts(now - std::chrono::seconds(kTail - i) * 60);
    // Latency runs from 200 to 699 ms and time to first token from 50 to 139 ms, so the values are
    // spread out. Every 23rd row, starting with the first, is a 502 with an error type, 22 of the
    // 500; the others store NULL there.
    if (!c.execute("INSERT INTO audit_logs (id, ts, model_id, server_id, api_key_id, prompt_tokens, completion_tokens, "
                   "total_tokens, latency_ms, ttft_ms, status_code, error_type, served_model, cost_input_usd, "
                   "cost_output_usd, price_status) VALUES (?1, ?2, ?3, ?4, ?5, 100, 20, 120, ?6, ?7, ?8, ?9, ?10, "
                   "0.0001, 0.0003, 'known')",
                   i + 1, ts, "backend-" + std::to_string(m % kBackends) + "__model-" + std::to_string(m),
                   "backend-" + std::to_string(m % kBackends), "key-" + std::to_string(i % kKeys), 200 + i % 700,
                   50 + i % 90, i % 23 == 0 ? 502 : 200,
                   i % 23 == 0 ? std::optional<std::string>("upstream_error") : std::nullopt,
                   "model-" + std::to_string(m) + "-GGUF")) {
      return false;
    }
  }
  // This moves the counter far past the last row's id. A total taken as next_id - 1 gives 12344,
  // while the table holds 500 rows.
  if (!c.execute("UPDATE meta SET value = '12345' WHERE key = 'next_id'")) return false;
  return static_cast<bool>(tx->commit());
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto dir = std::filesystem::temp_directory_path() / "orvane-usage-bench";
  // Rows left from an earlier run would collide with the fixed ids that seed inserts.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = sqlite::store::SqliteAuditStore::open((dir / "bench.db").string());
  if (!store || !seed(store->pool())) {
    std::fprintf(stderr, "seeding failed\n");
    return 1;
  }
  state::AppState state{.pool = store->pool()};

  asio::io_context io;
  // Without the guard, run() would return as soon as it found no work, and the coroutines spawned
  // later would never be resumed.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // Holds a function and not an awaitable, because an awaitable can be run only once and every
  // pass needs a new one. The lambdas refer to state, which therefore has to outlive the table.
  struct Route {
    const char* name;
    std::function<asio::awaitable<http::Response>()> call;
  };
  using console::metrics::MetricsQuery;
  // The ranges and limits are chosen to match the seeded data: 30d spans the rollups, a limit of
  // 500 takes the whole tail, and 250 is an id in the middle of it.
  const std::vector<Route> routes = {
      {"GET /api/metrics?range=30d", [&] { return console::metrics::list(state, MetricsQuery{"30d"}); }},
      {"GET /api/metrics?range=1y", [&] { return console::metrics::list(state, MetricsQuery{"1y"}); }},
      {"GET /api/metrics/errors?range=30d", [&] { return console::metrics::errors(state, MetricsQuery{"30d"}); }},
      {"GET /api/metrics/latency?range=30d", [&] { return console::metrics::latency(state, MetricsQuery{"30d"}); }},
      {"GET /api/stats?range=30d", [&] { return console::stats::list(state, console::stats::StatsQuery{"30d"}); }},
      {"GET /api/logs?limit=500", [&] { return console::logs::list(state, console::logs::LogsQuery{500, 0}); }},
      {"GET /api/logs/250", [&] { return console::log_detail::get(state, 250); }},
  };
  std::printf("%d hours of rollups (%d models, %d keys, %d backends), %d tail rows; %d runs per route\n", kHours,
              kModels, kKeys, kBackends, kTail, runs);
  // CPU time is summed over all threads (the statistics route reads on
  // several at once), so it tells the work apart from waiting on a busy
  // machine.
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };
  std::printf("%-38s %10s %10s %10s %12s %8s\n", "route", "median ms", "p95 ms", "max ms", "CPU ms/req", "bytes");
  for (const auto& route : routes) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    double cpu_start = 0.0;
    // Three extra passes come first and are left out of both figures. With 50 runs there are 53
    // calls; the CPU reading starts before the fourth, just where the times begin to be kept.
    for (int i = 0; i < runs + 3; ++i) {
      if (i == 3) cpu_start = cpu_ms();
      const auto t0 = Clock::now();
      // The coroutine runs on the runner thread while this one waits, so the measured time
      // includes the hand-over both ways. get() also rethrows an exception that left the handler.
      auto r = asio::co_spawn(io, route.call(), asio::use_future).get();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r.status != 200) {
        std::fprintf(stderr, "%s answered %d\n", route.name, r.status);
        return 1;
      }
      bytes = r.body.size();
      if (i >= 3) ms.push_back(took);  // the first runs warm the caches
    }
    // Divides by runs and not runs + 3, because the start was read after the warm-up.
    const double cpu = (cpu_ms() - cpu_start) / runs;
    // The percentiles are picked by index from the sorted times. With 50 runs the median is entry
    // 25, the 95th percentile entry 47 and the maximum entry 49, counted from zero.
    std::sort(ms.begin(), ms.end());
    std::printf("%-38s %10.2f %10.2f %10.2f %12.2f %8zu\n", route.name, ms[ms.size() / 2], ms[ms.size() * 95 / 100],
                ms.back(), cpu, bytes);
  }
  // The runner has to be joined before io and state go out of scope, since it uses both. The
  // blocking pool is stopped next, and the database files are removed last.
  guard.reset();
  io.stop();
  runner.join();
  orvane_core::stop_blocking_pool();
  // Setting KEEP to any value leaves the database for inspection, until the next run clears the
  // folder at its start.
  if (!std::getenv("KEEP")) std::filesystem::remove_all(dir);
  return 0;
}
