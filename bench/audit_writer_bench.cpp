// Audit writer throughput on a real SQLite file: events stored per second
// one per transaction and through the batching writer task, the writer
// thread's CPU time per event, and what a burst of 20000 events does to the
// 10000-event queue while the writer drains it.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/src/audit/audit.hpp"
#include "core/src/blocking.hpp"
#include "standalone/src/sqlite/store.hpp"

using namespace orvane_standalone;
using Clock = std::chrono::steady_clock;
namespace audit = orvane_core::audit;

namespace {

audit::AuditEvent sample(int i) {
  audit::AuditEvent e;
  e.ts = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  e.model_id = "local__qwen3-coder-next";
  e.server_id = "local";
  e.served_model = "qwen3-coder-next";
  e.api_key_id = "00000000-0000-4000-8000-000000000001";
  e.client_ip = "127.0.0.1";
  e.response_raw = R"({"choices":[{"message":{"content":"ok"}}]})";
  e.prompt_tokens = 100 + i % 7;
  e.completion_tokens = 20 + i % 5;
  e.total_tokens = e.prompt_tokens + e.completion_tokens;
  e.latency_ms = 40;
  e.ttft_ms = 12;
  e.status_code = i % 50 == 0 ? 429 : 200;
  return e;
}

std::int64_t stored(const sqlite::Pool& pool) {
  auto q = pool.acquire();
  auto s = (*q)->query("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'next_id'");
  (void)s->step();
  return s->column_int64(0) - 1;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto dir = std::filesystem::temp_directory_path() / "orvane-audit-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = sqlite::store::SqliteAuditStore::open((dir / "bench.db").string());
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().message.c_str());
    return 1;
  }
  const auto& pool = store->pool();
  {
    auto c = pool.acquire();
    (void)(*c)->execute_batch(
        "INSERT INTO api_keys (id, name, key_hash) VALUES ('00000000-0000-4000-8000-000000000001', 'b', 'h')");
  }

  // 1. One event per transaction, for comparison.
  const int single = std::max(1, n / 20);
  const auto t0 = Clock::now();
  for (int i = 0; i < single; ++i) {
    if (!store->insert_txn(sample(i))) return 1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("one per transaction: %d events in %.3f s: %.0f events/s\n", single, secs, single / secs);

  // 2. The writer task on a thread of its own, as in the gateway, fed as
  // fast as the queue takes events (a full queue makes the producer retry,
  // so nothing is dropped and the writer sets the pace).
  orvane_core::BlockingThread writer_thread;
  auto [tx, rx] = audit::channel(10000, writer_thread.executor());
  auto shared = std::make_shared<sqlite::store::SqliteAuditStore>(pool);
  audit::AuditWriterCounters counters{audit::new_counter(), audit::new_counter()};
  std::promise<clockid_t> clock_promise;
  boost::asio::post(writer_thread.executor(), [&] {
    clockid_t c{};
    pthread_getcpuclockid(pthread_self(), &c);
    clock_promise.set_value(c);
  });
  const clockid_t writer_clock = clock_promise.get_future().get();
  audit::spawn_writer(writer_thread.executor(), shared, std::move(rx), 300, counters);

  const auto base = stored(pool);
  const double cpu0 = cpu_seconds(writer_clock);
  const auto t1 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto e = sample(i);
    while (!tx.try_send(std::move(e))) {
      e = sample(i);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  while (stored(pool) < base + n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double batched = std::chrono::duration<double>(Clock::now() - t1).count();
  const double cpu = cpu_seconds(writer_clock) - cpu0;
  std::printf("writer task: %d events in %.3f s: %.0f stored events/s (goal >= 50000); writer thread CPU %.2f us/event\n",
              n, batched, n / batched, cpu / n * 1e6);

  // 3. A burst of 20000 sent without waiting into the 10000-event queue.
  int dropped = 0;
  const auto before = stored(pool);
  const auto t2 = Clock::now();
  for (int i = 0; i < 20000; ++i) {
    if (!tx.try_send(sample(i))) ++dropped;
  }
  tx.reset();
  while (stored(pool) < before + 20000 - dropped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double burst = std::chrono::duration<double>(Clock::now() - t2).count();
  writer_thread.stop();
  std::printf("burst of 20000: %d dropped (queue 10000), %d stored in %.3f s, lost %llu\n", dropped,
              20000 - dropped, burst, static_cast<unsigned long long>(counters.lost->load()));
  std::filesystem::remove_all(dir);
  return counters.lost->load() == 0 ? 0 : 1;
}
