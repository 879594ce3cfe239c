// `orvane-standalone serve` end to end: start-up lines, /health, the listener's
// errors and the shutdown on a signal.
#include <gtest/gtest.h>

#include "generated/version.hpp"

#include <csignal>
#include <memory>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

// `bind` none: ORVANE_BIND stays unset.
orvane_test::ProcessOptions gateway_env(const orvane_test::TempDir& dir, std::optional<std::string> bind) {
  orvane_test::ProcessOptions o;
  o.args = {"serve"};
  o.env = {{"ORVANE_DB_PATH", dir / "o.db"}, {"NO_COLOR", "1"}, {"HOME", dir.path()}};
  // No value and an empty string differ here: an empty string still sets the variable, which the
  // listener error cases rely on.
  if (bind) o.env["ORVANE_BIND"] = *bind;
  return o;
}

std::vector<std::string> messages(const std::string& out) {
  // The message and fields of each line, without time, level and target.
  std::vector<std::string> m;
  // A match takes the newline before its line but leaves the one after it, so neighbouring lines
  // can both match. From "T INFO orvane_standalone: shutdown complete audit_dropped_total=0" the
  // group keeps "shutdown complete audit_dropped_total=0". Lines of another shape are dropped.
  const std::regex line(R"((?:^|\n)\S+ +\w+ \S+: ([^\n]*))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    m.push_back((*it)[1]);
  }
  return m;
}

// The child inherits this process's limits and raises its soft limit to the hard one.
unsigned long hard_open_file_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<unsigned long>(rl.rlim_max);
}

} // namespace

// Runs one gateway from start to exit and then compares its entire log, so the requests in between
// must not add lines at the default level.
TEST(Serve, StartsServesHealthAndShutsDownOnSigterm) {
  orvane_test::TempDir dir;
  // The port is chosen before the start because both the request URLs and the expected "listening"
  // line contain it.
  const int port = orvane_test::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  orvane_test::ChildProcess gw(ORVANE_STANDALONE_BIN, gateway_env(dir, bind));
  // Requests sent before this line appears could be refused, as the listener may not be open yet.
  ASSERT_TRUE(gw.wait_for_output("orvane-standalone listening")) << gw.out() << gw.err();

  auto h = orvane_test::http("http://" + bind + "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-type"), "application/json");
  // The body is compared as text, so key order and spacing count as well as the values; the audit
  // counters must still be zero.
  EXPECT_EQ(h.body, R"({"audit":{"buffered":0,"dropped":0,"lost":0},"build":"standalone","status":"ok","version":")" + std::string(orvane_build::kProductVersion) + "\"}");
  // Speaks HTTP/2 from the first byte, without an upgrade, so the same plain port has to recognise
  // both protocols.
  auto h2 = orvane_test::http("http://" + bind + "/health", {.http2_prior_knowledge = true});
  EXPECT_EQ(h2.status, 200) << h2.error;
  EXPECT_EQ(h2.body, h.body);

  gw.signal(SIGTERM);
  auto r = gw.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Log lines go to stdout, which leaves stderr empty on a normal run.
  EXPECT_EQ(r.err, "");
  // An exact, ordered list: a start-up message that is added, removed or moved must be changed
  // here too. The master key warning belongs to it because gateway_env sets no key.
  const std::vector<std::string> expected = {
      "opening SQLite audit store path=" + (dir / "o.db"),
      "SQLite audit store ready (WAL mode)",
      "audit writer spawned channel_capacity=10000 flush_interval_secs=300",
      "ORVANE_MASTER_KEY is NOT set — encrypted settings cannot be decrypted. Cleartext settings "
      "still work for backward compat, but new cloud API keys cannot be saved encrypted. Generate "
      "one with: orvane-standalone genkey",
      "Day-10 background tasks spawned: settings refresher + health monitor + ip-failure evictor "
      "settings_refresh_secs=60 health_check_secs=30 auth_cache_ttl_secs=300",
      "open-file limit limit=" + std::to_string(hard_open_file_limit()),
      "orvane-standalone listening address=" + bind,
      "received SIGTERM — initiating graceful shutdown",
      "shutdown complete audit_dropped_total=0",
  };
  EXPECT_EQ(messages(r.out), expected) << r.out;
}

// Covers the start-up lines for a bad master key and a set console token, and shows that SIGINT
// ends the gateway with exit code 0 just as SIGTERM does.
TEST(Serve, SigintKeysAndTokenLines) {
  orvane_test::TempDir dir;
  const std::string bind = "127.0.0.1:" + std::to_string(orvane_test::free_port());
  auto o = gateway_env(dir, bind);
  // Seven characters, which is the "got 7 chars" in the expected error. The gateway logs the error
  // and carries on without the key, so /health still answers.
  o.env["ORVANE_MASTER_KEY"] = "not-hex";
  o.env["ORVANE_CONSOLE_TOKEN"] = "tok";
  orvane_test::ChildProcess gw(ORVANE_STANDALONE_BIN, o);
  ASSERT_TRUE(gw.wait_for_output("orvane-standalone listening")) << gw.out() << gw.err();
  EXPECT_EQ(orvane_test::http("http://" + bind + "/health").status, 200);
  gw.signal(SIGINT);
  auto r = gw.wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("ERROR orvane_standalone: ORVANE_MASTER_KEY is invalid; ignoring error=ORVANE_MASTER_KEY "
                       "must be 64 hex chars (32 bytes); got 7 chars"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" INFO orvane_standalone: Rescue admin token (ORVANE_CONSOLE_TOKEN) is configured. It "
                       "bypasses normal sign-in. Set it only when needed."),
            std::string::npos);
  EXPECT_NE(r.out.find("received SIGINT — initiating graceful shutdown"), std::string::npos);
  // The newline is part of the search because the log's own word "token" contains "tok". This
  // catches the value at the end of a line.
  EXPECT_EQ(r.out.find("tok\n"), std::string::npos);
}

TEST(Serve, ListenerErrorsExitOne) {
  orvane_test::TempDir dir;
  // Hold a port so the gateway's bind fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket stays open until after the loop, so the port is taken for as long as the busy case
  // needs it.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string bind;
    std::string err_start;
  };
  // Only the busy port has its error text pinned. For a missing port, an empty address and a host
  // that cannot resolve, the common prefix is enough.
  const Case cases[] = {
      {busy, "Error: Address already in use"},
      {"127.0.0.1", "Error: "},
      {"", "Error: "},
      {"no-such-host.invalid:8181", "Error: "},
  };
  for (const auto& c : cases) {
    auto o = gateway_env(dir, c.bind);
    // Leaves room for a slow name lookup in the last case.
    o.timeout = std::chrono::seconds(30);
    auto r = orvane_test::run_process(ORVANE_STANDALONE_BIN, o);
    EXPECT_EQ(r.exit_code, 1) << c.bind << r.out;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.bind << ": " << r.err;
    // The listener is opened after the background tasks start, so a bad address shows up late: the
    // log already holds this line, but never the "listening" one.
    EXPECT_NE(r.out.find("Day-10 background tasks spawned"), std::string::npos) << c.bind;
    EXPECT_EQ(r.out.find("orvane-standalone listening"), std::string::npos) << c.bind;
  }
  close(fd);
}

namespace {

// A plain TCP connection from `from` to the gateway, for bytes curl will not send.
class Conn {
 public:
  Conn(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // After 20 seconds without data recv fails and read_to_close returns what it has, so a server
    // that never closes gives a failed check and not a hung test.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded, not thrown, so a test may open more connections than the
    // gateway accepts.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number twice, perhaps after
  // another socket had taken it.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }
  // Without MSG_NOSIGNAL, writing to a connection the gateway has already closed would raise
  // SIGPIPE and end the whole test process.
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or the safety time-out).
  std::string read_to_close() {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = recv(fd_, buf, sizeof buf, 0);
      // Zero means the server closed and a negative value a time-out or reset; either way the
      // caller gets the bytes received so far.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

} // namespace

// With the open-file limit at 1024, 1,100 idle connections from another
// address do not lock out a loopback /health.
TEST(Serve, IdleConnectionsCannotLockTheGatewayOut) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  // The test process holds the client ends itself: 1,100 sockets and some room for its other
  // files.
  if (own.rlim_max < 1400) GTEST_SKIP() << "this process may not hold 1,100 sockets";
  rlimit raised = own;
  // Only the soft limit is raised, which needs no privilege, and the saved values are put back at
  // the end.
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  orvane_test::TempDir dir;
  const int port = orvane_test::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  auto o = gateway_env(dir, bind);
  // prlimit sets both limits and then replaces itself with the gateway, so the signal sent later
  // reaches the gateway. With the hard limit also at 1024, the gateway cannot raise its soft limit
  // any further.
  o.args = {"--nofile=1024:1024", ORVANE_STANDALONE_BIN, "serve"};
  orvane_test::ChildProcess gw("/usr/bin/prlimit", o);
  ASSERT_TRUE(gw.wait_for_output("orvane-standalone listening")) << gw.out() << gw.err();
  {
    // This scope keeps the idle sockets open during the health request and closes them before the
    // shutdown.
    std::vector<std::unique_ptr<Conn>> idle;
    // 1,100 connections are more than 1,024 descriptors can hold, so the gateway must refuse or
    // drop some. Whether each one connected is deliberately left unchecked.
    for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<Conn>(port, "127.0.0.2"));
    const auto h = orvane_test::http("http://" + bind + "/health", {.timeout_ms = 10000});
    EXPECT_EQ(h.status, 200) << h.error;
  }
  gw.signal(SIGTERM);
  const auto r = gw.wait();
  EXPECT_EQ(r.out.find("Too many open files"), std::string::npos);
  EXPECT_NE(r.out.find("open-file limit limit=1024"), std::string::npos) << r.out;
  setrlimit(RLIMIT_NOFILE, &own);
}

// The time limits, shortened for the test: an idle kept-alive connection is
// closed; a stalled body is answered 408; a body no route reads is never
// waited for.
TEST(Serve, TimeLimitsAndUnreadBodies) {
  orvane_test::TempDir dir;
  const int port = orvane_test::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  auto o = gateway_env(dir, bind);
  // Stays well below the 20 second receive time-out of Conn, so a read that ends normally was
  // ended by the gateway.
  o.env["ORVANE_TEST_TIME_LIMIT_MS"] = "400";
  orvane_test::ChildProcess gw(ORVANE_STANDALONE_BIN, o);
  ASSERT_TRUE(gw.wait_for_output("orvane-standalone listening")) << gw.out() << gw.err();
  {
    Conn c(port);
    // Sends no "Connection: close", so the connection stays open after the answer until the idle
    // limit ends it.
    c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto all = c.read_to_close();  // the answer, then the close after 400 ms idle
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 ")) << all;
  }
  {
    Conn c(port);
    // Announces 10,485,760 bytes and sends 9. The key is unknown, so the answer is 401 if it is
    // checked before the body is read and 408 if the body is waited for; both are accepted.
    c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n"
           "Authorization: Bearer x\r\n\r\n{\"model\":");
    const auto all = c.read_to_close();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 401 ") || all.starts_with("HTTP/1.1 408 ")) << all;
  }
  {
    Conn c(port);
    // Only 12 of the 100 announced bytes arrive, so the handler's read of the body has to run into
    // the time limit.
    c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 100\r\n\r\n{\"username\":");
    const auto all = c.read_to_close();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408 ")) << all;
  }
  {
    // Sign-in takes small bodies only.
    Conn c(port);
    // No body byte is sent, so the 413 can rest only on the announced length.
    c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n");
    EXPECT_TRUE(c.read_to_close().starts_with("HTTP/1.1 413 "));
  }
  for (const std::string head : {"POST /no/such/path HTTP/1.1", "DELETE /health HTTP/1.1"}) {
    Conn c(port);
    c.send(head + "\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n");
    const auto all = c.read_to_close();
    // Answered at once (the console page, or 405), not after waiting for the body.
    EXPECT_TRUE(all.starts_with("HTTP/1.1 ")) << head << all;
    EXPECT_FALSE(all.starts_with("HTTP/1.1 408 ")) << head << all;
  }
  gw.signal(SIGTERM);
  // Connections cut by time-outs and unread bodies must not spoil a normal shutdown.
  EXPECT_EQ(gw.wait().exit_code, 0);
}

// A request target in absolute form, as a client sends to a proxy, is served
// as its path; one that carries no path reaches the console's index.html.
TEST(Serve, AbsoluteFormTargets) {
  orvane_test::TempDir dir;
  const int port = orvane_test::free_port();
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  orvane_test::ChildProcess gw(ORVANE_STANDALONE_BIN, gateway_env(dir, authority));
  ASSERT_TRUE(gw.wait_for_output("orvane-standalone listening")) << gw.out() << gw.err();
  // This page is the reference for the targets without a path. A failed fetch stops the test,
  // since comparing with an error page would prove nothing.
  const auto root = orvane_test::http("http://" + authority + "/");
  ASSERT_EQ(root.status, 200);
  struct Case {
    std::string target;
    std::string starts;  // the answer's head begins so
    std::string body;    // the answer's body
  };
  // The health body is fetched while the table is built, so it equals the later answer only if the
  // audit counters do not move in between.
  const Case cases[] = {
      {"http://" + authority + "/health", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n",
       orvane_test::http("http://" + authority + "/health").body},
      {"http://" + authority, "HTTP/1.1 200 OK\r\ncontent-type: text/html", root.body},
      {"http://" + authority + "?from=proxy", "HTTP/1.1 200 OK\r\ncontent-type: text/html", root.body},
  };
  for (const auto& c : cases) {
    Conn conn(port);
    // Written to the socket by hand because an ordinary client sends a direct request with the
    // path alone. "Connection: close" lets read_to_close finish without waiting for the idle
    // limit.
    conn.send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto all = conn.read_to_close();
    EXPECT_TRUE(all.starts_with(c.starts)) << c.target << "\n" << all.substr(0, 300);
    // The blank line before the body shows that the body follows the headers directly and in full,
    // without chunk framing.
    EXPECT_TRUE(all.ends_with("\r\n\r\n" + c.body)) << c.target;
  }
  gw.signal(SIGTERM);
  EXPECT_EQ(gw.wait().exit_code, 0);
}
