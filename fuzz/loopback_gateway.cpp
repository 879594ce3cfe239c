/*
 * Runs one gateway inside the fuzz process and passes raw bytes to it over loopback TCP. The first
 * use builds it on a SQLite file in a fresh temporary directory, starts its server, stores one
 * request and registers the exit handler. After that, each exchange opens its own connection,
 * writes the bytes whole or in pieces, and reads the answer to its end without looking at it. The
 * gateway and its database last as long as the process, so one input can find state left by
 * earlier ones.
 */
#include "loopback_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/src/audit/audit.hpp"
#include "core/src/blocking.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/log.hpp"
#include "core/src/runtime.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/routes/table.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"

namespace orvane_fuzz {

namespace {

namespace s = orvane_standalone;

void send_and_drain(std::uint16_t port, std::string_view bytes, std::size_t piece);

struct Gateway {
  Gateway() {
    orvane_core::log::set_sink([](std::string_view) {});
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvane-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    auto store = s::sqlite::store::SqliteAuditStore::open((dir / "fuzz.db").string());
    if (!store) {
      std::fprintf(stderr, "fuzz gateway: %s\n", store.error().message.c_str());
      std::abort();
    }
    const std::string hash = orvane_core::crypto::sha256_hex(kFuzzKey);
    {
      auto c = store->pool().acquire();
      (void)(*c)->execute("INSERT INTO api_keys (id, name, key_hash) VALUES "
                          "('00000000-0000-4000-8000-00000000000f', 'fuzz', ?1)",
                          hash);
    }
    runtime = std::make_unique<orvane_core::Runtime>(2);
    // The two ends part here: rx goes to the writer on its own thread, tx into the state the
    // routes are built from.
    auto [tx, rx] = orvane_core::audit::channel(10000, writer.executor());
    orvane_core::audit::spawn_writer(writer.executor(),
                                     std::make_shared<s::sqlite::store::SqliteAuditStore>(store->pool()),
                                     std::move(rx), 300,
                                     {orvane_core::audit::new_counter(), orvane_core::audit::new_counter()});
    state = std::make_unique<s::state::AppState>(s::state::AppState{
        .pool = store->pool(),
        .audit_tx = std::move(tx),
        .audit_dropped = orvane_core::audit::new_counter(),
        .audit_buffered = orvane_core::audit::new_counter(),
        .audit_lost = orvane_core::audit::new_counter(),
        .rescue_token_hash = nullptr,
        .adapters = s::health::new_adapter_list(),
        .health = s::health::new_health_map(),
        .provider_configs = s::health::new_provider_config_map(),
        .settings = s::settings::new_map(),
        .master_key = nullptr,
        .bind = "127.0.0.1:0",
        .auth_cache = std::make_shared<orvane_core::auth::AuthCache>(300),
        .ip_failures = std::make_shared<orvane_core::auth::IpFailureCounter>(1000000, 60),
        .store_prompts = true});
    server = std::make_unique<s::http::Server>(runtime->contexts(),
                                               std::make_shared<const s::http::Router>(s::routes::build(*state)));
    // Port 0 lets the kernel pick a free port, so several fuzz processes can run side by side;
    // local_port() below tells which one it was.
    if (auto r = server->bind("127.0.0.1:0"); !r) {
      std::fprintf(stderr, "fuzz gateway: %s\n", r.error().message.c_str());
      std::abort();
    }
    runtime->start();
    server->start();
    port = server->local_port();
  }

  // The audit writer keeps storing on its own thread after a response has
  // gone; when the fuzzer calls exit() it may be in the middle of a batch.
  // Exit handlers run in the reverse order of their registration (a
  // function-local static's destructor counts as one, registered when the
  // static is first built), so one request is stored first, building the
  // writer's statics, and only then is the handler that stops every thread
  // registered: it runs before those statics are destroyed.
  void stop_at_exit() {
    const std::string body = R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})";
    // Calls send_and_drain() directly because exchange() would enter gateway_port() again while
    // its static is still being initialised, which is undefined behaviour.
    send_and_drain(port,
                   "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer sk-orvane-fuzz\r\nContent-Type: application/json\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                   0);
    // The answer can arrive before the writer has stored the event, so this polls: 500 sleeps of
    // 10 ms, about five seconds, before giving up.
    for (int i = 0; stored_events() < 1; ++i) {
      if (i == 500) {
        std::fprintf(stderr, "fuzz gateway: the first request's audit event was not stored\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // atexit() takes a plain function pointer, so the lambda cannot capture this; it reaches the
    // gateway through a static instead.
    static Gateway* stopping = this;
    std::atexit([] {
      // The order matters: the server and runtime, where requests are handled, stop before the
      // writer that stores their events, and the directory goes last, once the writer has stopped.
      stopping->server->shutdown_and_wait();
      stopping->runtime->stop();
      stopping->writer.stop();
      std::error_code ignored;
      std::filesystem::remove_all(stopping->dir, ignored);
    });
  }

  // Derives the count from the next id to be given out: a next_id of 2 means one event stored. A
  // failed query or a missing row counts as 0, so the caller's loop simply tries again.
  std::int64_t stored_events() {
    auto c = state->pool.acquire();
    if (!c) return 0;
    auto q = (*c)->query("SELECT CAST(value AS INTEGER) - 1 FROM meta WHERE key = 'next_id'");
    if (!q) return 0;
    auto row = q->step();
    return row && *row ? q->column_int64(0) : 0;
  }

  std::filesystem::path dir;
  orvane_core::BlockingThread writer;
  std::unique_ptr<orvane_core::Runtime> runtime;
  std::unique_ptr<s::state::AppState> state;
  std::unique_ptr<s::http::Server> server;
  std::uint16_t port = 0;
};

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error; otherwise SIGPIPE would end the process.
void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed early: fine
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void send_and_drain(std::uint16_t port, std::string_view bytes, std::size_t piece) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without TCP_NODELAY the kernel could hold small pieces back and join them, and the server
  // would see fewer split reads.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Limits each blocking send or receive to two seconds, so a connection the server leaves open
  // without answering cannot hang the run.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  if (piece == 0) {
    send_all(fd, bytes.data(), bytes.size());
  } else {
    // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      send_all(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Only the sending side is shut by now, so the server sees the end of the input and can still
  // answer. Reading stops at its close (0) or at an error or timeout (-1).
  char buffer[16384];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

} // namespace

std::uint16_t gateway_port() {
  // Never destroyed: its threads are stopped by an exit handler.
  static Gateway* gateway = [] {
    auto* g = new Gateway();
    // Needs the finished constructor: it sends a request to the port set there.
    g->stop_at_exit();
    return g;
  }();
  return gateway->port;
}

void exchange(std::string_view bytes, std::size_t piece) { send_and_drain(gateway_port(), bytes, piece); }

} // namespace orvane_fuzz
