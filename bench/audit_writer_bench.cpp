// Audit writer throughput: events stored per second through the real SQLite
// store on a file database, and what a burst of 20000 events does to the
// 10000-event queue while one writer drains it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "orvane/core/blocking.hpp"

#include "orvane/core/audit/audit.hpp"
#include "orvane/standalone/sqlite/store.hpp"

using namespace orvane_standalone;
using Clock = std::chrono::steady_clock;

namespace {

orvane_core::audit::AuditEvent sample(int i) {
  orvane_core::audit::AuditEvent e;
  e.ts = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  e.model_id = "local__qwen3-coder-next";
  e.server_id = "local";
  e.served_model = "qwen3-coder-next";
  e.prompt_tokens = 100 + i % 7;
  e.completion_tokens = 20 + i % 5;
  e.total_tokens = e.prompt_tokens + e.completion_tokens;
  e.latency_ms = 40;
  e.status_code = 200;
  return e;
}

} // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto dir = std::filesystem::temp_directory_path() / "orvane-audit-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = sqlite::store::SqliteAuditStore::open((dir / "bench.db").string());
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().message.c_str());
    return 1;
  }

  // 1. Direct inserts, one transaction each.
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!store->insert_txn(sample(i))) return 1;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("stored %d events in %.3f s: %.0f events/s (target >= 5000)\n", n, secs, n / secs);

  // 2. A burst into the queue while the writer task drains it, on a thread
  // of its own as in the gateway.
  orvane_core::BlockingThread writer_thread;
  auto [tx, rx] = orvane_core::audit::channel(10000, writer_thread.executor());
  auto shared = std::make_shared<sqlite::store::SqliteAuditStore>(store->pool());
  orvane_core::audit::AuditWriterCounters counters{orvane_core::audit::new_counter(), orvane_core::audit::new_counter()};
  orvane_core::audit::spawn_writer(writer_thread.executor(), shared, std::move(rx), 300, counters);
  int dropped = 0;
  const auto t1 = Clock::now();
  for (int i = 0; i < 20000; ++i) {
    if (!tx.try_send(sample(i))) ++dropped;
  }
  tx.reset();
  // The writer ends by itself once the queue is drained and the sender gone.
  auto count = [&] {
    auto q = store->pool().acquire();
    auto s = (*q)->query("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'next_id'");
    (void)s->step();
    return s->column_int64(0) - 1;
  };
  const auto expected = static_cast<std::int64_t>(n) + 20000 - dropped;
  while (count() < expected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double burst = std::chrono::duration<double>(Clock::now() - t1).count();
  writer_thread.stop();
  std::printf("burst of 20000: %d dropped (queue 10000), %d stored in %.3f s, lost %llu\n", dropped,
              20000 - dropped, burst, static_cast<unsigned long long>(counters.lost->load()));
  std::filesystem::remove_all(dir);
  return 0;
}
