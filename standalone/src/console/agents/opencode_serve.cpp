/*
 * Runs one "opencode serve" child on loopback and answers the routes that report, start and stop
 * it or merge the provider into the user's configuration. A start finds the executable, picks a
 * port, writes the managed configuration with a working key, spawns the child, polls its port and
 * asks for a session; then it records the agent in the slot. The slot is the state the routes
 * share: its mutex guards the record and is released before a coroutine suspends. Slow work such
 * as the shell lookup, spawning and curl calls goes through run_blocking.
 */
#include "standalone/src/console/agents/opencode_serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "core/src/auth/auth.hpp"
#include "core/src/blocking.hpp"
#include "core/src/crypto/base64.hpp"
#include "core/src/http_client/easy.hpp"
#include "core/src/json.hpp"
#include "core/src/log.hpp"
#include "core/src/paths.hpp"
#include "core/src/process.hpp"
#include "core/src/text.hpp"
#include "core/src/uuid.hpp"
#include "standalone/src/console/accounts/keys.hpp"
#include "standalone/src/console/agents/agent_files.hpp"
#include "standalone/src/console/common.hpp"

namespace orvane_standalone::console::opencode_serve {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = orvane_core::log;
namespace files = agent_files;
namespace process = orvane_core::process;
using orvane_core::json::Json;

namespace {

constexpr std::string_view kTarget = "orvane_standalone::console::opencode_serve";
// 30 attempts with a 500 ms pause before each make the 15 seconds named in the log text of start;
// change them together.
constexpr int kReadyAttempts = 30;
constexpr auto kReadyPause = std::chrono::milliseconds(500);
// An accepted connection does not mean the agent answers requests yet, so start waits this much
// longer before asking for a session.
constexpr auto kSettlePause = std::chrono::milliseconds(300);
// Limit of one attempt; with the repeat in post_session a session call can take about 10 seconds.
constexpr auto kSessionLimit = std::chrono::seconds(5);

// The one managed agent.
struct OpenCodeProcess {
  process::Child child;
  std::uint16_t port = 0;
  // Empty when no session could be created; the agent still counts as running.
  std::optional<std::string> session_url;
};

// Holds an agent once it has become ready. A child that is still starting belongs to its start
// call, so status does not report it yet.
struct Slot {
  std::mutex mutex;
  std::optional<OpenCodeProcess> agent;
};

// Never destroyed: the agent is not stopped when the gateway exits.
Slot& slot() {
  // A local static is initialised once even if two threads arrive together, and behind a plain
  // pointer no destructor runs at exit.
  static Slot* s = new Slot;
  return *s;
}

// Takes out a recorded agent that has ended by itself (reaping it), so the
// routes stop reporting a dead process as running. Call with the lock held.
std::optional<OpenCodeProcess> take_if_exited(Slot& s) {
  if (!s.agent || !s.agent->child.reap_if_exited()) return std::nullopt;
  std::optional<OpenCodeProcess> gone = std::move(s.agent);
  // Moving from an optional leaves it engaged, so without the reset the slot would still look
  // occupied.
  s.agent.reset();
  return gone;
}

// Called after the slot's lock is released, so logging does not hold up the other routes.
void log_exited(const OpenCodeProcess& p) {
  log::warn(kTarget, "opencode serve on port " + std::to_string(p.port) + " has exited");
}

http::Response make_status(bool running, std::optional<std::uint16_t> port, bool installed,
                           const std::optional<std::string>& session_url) {
  common::OrderedJson out;
  out["running"] = running;
  // Equal to running because start records an agent only after its port has accepted a connection.
  out["ready"] = running;
  // A missing port or session is written as null, which keeps the same members in each reply.
  out["port"] = port ? common::OrderedJson(*port) : common::OrderedJson(nullptr);
  out["installed"] = installed;
  out["workspace"] = workspace_dir();
  out["session_url"] = session_url ? common::OrderedJson(*session_url) : common::OrderedJson(nullptr);
  return common::ordered_json(out);
}

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // Normalising works on the text alone and follows no links: "data/./workspace" under "/srv"
  // becomes "/srv/data/workspace". If the current folder can't be read, the path is returned as
  // given.
  return files::display(ec ? p : abs.lexically_normal());
}

// Binds 127.0.0.1 on the preferred port, else on one the kernel assigns;
// the socket is closed at once, only the number is kept.
std::optional<std::uint16_t> reserve_port() {
  auto try_bind = [](std::uint16_t port) -> std::optional<std::uint16_t> {
    // Close-on-exec keeps a child spawned at this moment from inheriting the socket and holding
    // the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::uint16_t> got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      // For port 0 the kernel chooses the number, and only getsockname tells which one it took.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) got = ntohs(bound.sin_port);
    }
    ::close(fd);
    return got;
  };
  if (auto p = try_bind(kPreferredPort)) return p;
  return try_bind(0);
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Returning fewer bytes than offered makes curl abort the transfer with a write error. A reply
  // over 1 MiB therefore fails as a whole, and it is not retried because that is no timeout.
  if (body->size() + size * n > 1024 * 1024) return 0;  // a session reply is small
  body->append(data, size * n);
  return size * n;
}

// One POST /api/session on the agent: the reply's body whatever its status,
// or the transfer's failure.
std::expected<std::string, CURLcode> post_session_once(std::uint16_t port) {
  orvane_core::http_client::EasyOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port) + "/api/session";
  options.protocols = "http";
  options.no_proxy = true;  // the agent is on loopback, never behind a proxy
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSessionLimit);
  orvane_core::http_client::EasyTransfer transfer(options);
  if (!transfer) return std::unexpected(CURLE_FAILED_INIT);
  CURL* curl = transfer.handle();
  std::string body;
  // The inner append creates the list and the outer one extends it. "Expect:" without a value
  // stops curl from sending that header. Curl does not copy the list, so it has to live until
  // perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"), &curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // Setting the fields turns the request into a POST. Curl keeps the pointer without copying,
  // which a literal allows; the 2 below is the length of "{}".
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = transfer.perform();
  if (rc != CURLE_OK) return std::unexpected(rc);
  return body;
}

// The session call. OpenCode (seen with 1.19.5) can leave a request that
// arrives while it is still starting up unanswered for good, while the next
// one is answered at once: a call that times out is made once more.
std::optional<std::string> post_session(std::uint16_t port) {
  auto reply = post_session_once(port);
  // Other failures, such as a refused connection, are final at once.
  if (!reply && reply.error() == CURLE_OPERATION_TIMEDOUT) reply = post_session_once(port);
  if (!reply) return std::nullopt;
  return *reply;
}

std::string system_home() { return orvane_core::text::env("HOME").value_or(""); }

// What the blocking part of a start hands back.
struct Prepared {
  int status = 0;  // non-zero: answer this
  // Set exactly when status is 0; start relies on this and dereferences it without a check of its
  // own.
  std::optional<process::Child> child;
  std::uint16_t port = 0;
};

// The steps depend on each other: the port goes into the arguments, the key into the document, and
// the document has to be on disk before a child is spawned that is told to read its folder.
Prepared prepare_and_spawn(const state::AppState& state, const std::string& executable) {
  Prepared out;
  const auto port = reserve_port();
  if (!port) {
    out.status = 503;
    return out;
  }
  const std::string workspace = workspace_dir();
  (void)files::create_dirs(workspace);
  const fs::path config_dir = opencode_config::orvane_opencode_config_dir();
  const auto models = collect_models(state);
  const std::string base_url = "http://" + state.bind + "/v1";

  auto key = agent_key(state);
  // Without a key the agent could not call the gateway, so this ends the start.
  if (!key) {
    log::error(kTarget, "opencode: agent key failed: " + key.error());
    out.status = 500;
    return out;
  }
  const std::optional<std::string> default_model =
      models.empty() ? std::nullopt : std::optional<std::string>(models.front().id);
  const std::string document = opencode_config::generate_orvane_config(models, base_url, *key, default_model);
  // Not fatal: the child is started with whatever the folder already holds.
  if (auto w = opencode_config::write_orvane_config(document); !w) {
    log::warn(kTarget, "opencode: failed to write managed config: " + w.error());
  }

  process::Command c;
  c.program = executable;
  c.args = {"serve", "--port", std::to_string(*port), "--hostname", "127.0.0.1"};
  c.cwd = workspace;
  c.env = process::inherited_environment();
  c.env["HOME"] = system_home();
  c.env["OPENCODE_CONFIG_DIR"] = absolute_text(config_dir);
  // Nobody reads the child's output; a pipe left unread would fill up and block it.
  c.out = process::Output::Discard;
  c.err = process::Output::Discard;
  auto child = process::Child::spawn(c);
  if (!child) {
    log::error(kTarget, "opencode serve spawn failed: " + child.error());
    out.status = 500;
    return out;
  }
  out.child = std::move(*child);
  out.port = *port;
  return out;
}

// Kills and reaps a child nobody will record, off the network threads.
asio::awaitable<void> dispose(std::optional<process::Child> child) {
  if (!child) co_return;
  // The shared pointer keeps the lambda copyable and lets its const call operator reach the child.
  // The wait after the kill collects the exit status, without which a zombie would remain.
  auto op = orvane_core::run_blocking([c = std::make_shared<process::Child>(std::move(*child))] {
    c->kill();
    c->wait();
  });
  co_await std::move(op);
}

} // namespace

// Absolute, so the child (which runs in the workspace) reads the same
// folders even when the data root is relative (no HOME).
std::string workspace_dir() { return absolute_text(orvane_core::paths::data_root() + "/workspace"); }

// Looked at before the shell and PATH, so a copy here wins over an installed OpenCode.
std::string companion_copy() { return orvane_core::paths::data_root() + "/companions/opencode"; }

// For "Welcome\r\n/opt/opencode\n" the loop keeps "Welcome", then the path, and skips the empty
// piece after the last line feed, giving "/opt/opencode". Output of blank lines gives none.
std::optional<std::string> last_path_line(std::string_view output) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    auto nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = orvane_core::text::trim(line);
    if (!t.empty()) last = std::string(t);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return last;
}

// Tries the companion copy, then the login shell, then this process's PATH, and returns the first
// hit as an absolute path.
std::optional<std::string> find_opencode(std::chrono::milliseconds shell_limit) {
  const std::string copy = companion_copy();
  if (files::exists(copy)) return absolute_text(copy);

  process::Command shell;
  shell.program = orvane_core::text::env("SHELL").value_or("/bin/zsh");
  // A login and interactive shell reads the user's startup files, which often extend PATH beyond
  // what the gateway inherited.
  shell.args = {"-l", "-i", "-c", "command -v opencode"};
  shell.env = process::inherited_environment();
  // Startup files can hang or wait for input; a shell that doesn't finish successfully leaves the
  // search to PATH below.
  shell.time_limit = shell_limit;
  if (auto done = process::run(shell); done && done->success()) {
    // Login scripts may print before the answer: only the last line counts.
    const std::string out = files::display(fs::path(done->out));
    // For an alias "command -v" prints its definition instead of a path; the existence check turns
    // that down and the search goes on.
    if (auto line = last_path_line(out); line && files::exists(*line)) return absolute_text(*line);
  }

  if (auto path = orvane_core::text::env("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      // With no colon left, substr takes the whole rest. An empty entry means the current folder:
      // "/a::/b" tries "/a/opencode", "opencode" and "/b/opencode".
      const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "opencode";
      if (files::exists(candidate)) return absolute_text(candidate);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

opencode_config::ModelList collect_models(const state::AppState& state) {
  // Kept in a local for the whole loop, since the loop's references point into what it holds.
  const auto configs = state.provider_configs->load();
  std::vector<std::string> ids;
  for (const auto& [backend, config] : *configs) {
    for (const auto& model : config.available_models) {
      if (std::find(config.disabled_models.begin(), config.disabled_models.end(), model) !=
          config.disabled_models.end()) {
        continue;
      }
      // With backend "local", default "m1" and models "m1" and "m2", the ids are "local" and
      // "local__m2". A model named like its backend also gets the bare id.
      const bool bare = model == backend || (config.default_model && *config.default_model == model);
      ids.push_back(bare ? backend : backend + "__" + model);
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first. Duplicates arise
  // when a backend lists both its default model and one carrying its own name. The order also
  // decides the managed document's default model.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  opencode_config::ModelList out;
  for (auto& id : ids) out.push_back({id, id});
  return out;
}

// A reply whose data has id "s1" and location.directory "/w" gives a path of the encoded "/w",
// then "/session/s1". A missing or wrongly typed member gives none.
std::optional<std::string> session_url_from_reply(std::uint16_t port, std::string_view body) {
  auto doc = orvane_core::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return std::nullopt;
  auto id = data->find("id");
  auto location = data->find("location");
  // The types are checked here because get_ref throws on a value that is not a string.
  if (id == data->end() || !id->is_string() || location == data->end() || !location->is_object()) return std::nullopt;
  auto directory = location->find("directory");
  if (directory == location->end() || !directory->is_string()) return std::nullopt;
  const std::string& dir = directory->get_ref<const std::string&>();
  const std::string encoded = orvane_core::crypto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dir.data()), dir.size()));
  return "http://127.0.0.1:" + std::to_string(port) + "/" + encoded + "/session/" +
         id->get_ref<const std::string&>();
}

// Reuses the key from the managed file while its hash has an active row, and otherwise makes a new
// one. The table stores hashes, so the plain text can come only from that file.
std::expected<std::string, std::string> agent_key(const state::AppState& state) {
  const std::string name(kAgentKeyName);
  // The key the managed file holds, if it still opens /v1.
  std::optional<std::string> current;
  // A missing, unreadable or malformed file is no error; it leads to a new key.
  if (auto text = files::read_text(opencode_config::orvane_opencode_config_dir() / "opencode.jsonc")) {
    if (auto doc = orvane_core::json::parse(opencode_config::strip_comments(*text))) {
      // Has to match the provider id and the member names that provider_block writes; if they
      // drift apart, each start makes a new key. contains goes first because [] on a missing path
      // would insert it.
      const Json::json_pointer where("/provider/orvane/options/apiKey");
      if (doc->contains(where) && (*doc)[where].is_string()) current = (*doc)[where].get<std::string>();
    }
  }
  if (current) {
    auto valid = state.pool.run([&](sqlite::Connection& conn) -> sqlite::DbResult<bool> {
      // The name is part of the condition, so another active key placed in the file is not taken
      // for the agent's.
      auto q = conn.query("SELECT 1 FROM api_keys WHERE key_hash = ?1 AND name = ?2 AND is_active = 1",
                          orvane_core::auth::sha256_hex(*current), name);
      if (!q) return std::unexpected(q.error());
      return q->step();
    });
    // A failed query says nothing about the key, so it is reported instead of replacing a key that
    // may still work.
    if (!valid) return std::unexpected(valid.error().display());
    if (*valid) return *current;
  }

  // A fresh key replaces every earlier agent key, so one row stays.
  std::string key = keys::new_key_text();
  // Delete and insert share one transaction so that they take effect together; the hashes of the
  // deleted rows are carried out for the cache.
  auto dropped = state.pool.transaction([&](sqlite::Connection& conn) -> sqlite::DbResult<std::vector<std::string>> {
    std::vector<std::string> hashes;
    {
      // RETURNING yields a row for each deleted key. The enclosing scope ends this statement
      // before the insert uses the same connection.
      auto q = conn.query("DELETE FROM api_keys WHERE name = ?1 RETURNING key_hash", name);
      if (!q) return std::unexpected(q.error());
      while (true) {
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        hashes.push_back(q->column_text(0));
      }
    }
    auto ins = conn.execute("INSERT INTO api_keys (id, name, key_hash, is_active) VALUES (?1, ?2, ?3, 1)",
                            orvane_core::uuid::new_v4(), name, orvane_core::auth::sha256_hex(key));
    if (!ins) return std::unexpected(ins.error());
    return hashes;
  });
  if (!dropped) return std::unexpected(dropped.error().display());
  // Runs after the transaction has succeeded, so that keys already deleted from the table are not
  // still accepted from the cache.
  for (const auto& hash : *dropped) state.auth_cache->revoke(hash);
  // The caller has to store this text in the managed file, or the next start can't find it and
  // makes another.
  return key;
}

AddToUserRequest AddToUserRequest::read(http::ObjectReader& r) {
  return AddToUserRequest{.base_url = r.string("base_url"), .api_key = r.string("api_key")};
}

asio::awaitable<http::Response> status(state::AppState state) {
  (void)state;
  // The search comes before the lock, so a slow login shell does not block the other routes. It
  // runs whether or not an agent is recorded.
  auto lookup = orvane_core::run_blocking([] { return find_opencode(); });
  const auto found = co_await std::move(lookup);
  std::optional<OpenCodeProcess> gone;
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> session_url;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    gone = take_if_exited(s);
    if (s.agent) {
      running = true;
      // Port and address are copied under the lock, so the reply can be built after its release.
      port = s.agent->port;
      session_url = s.agent->session_url;
    }
  }
  if (gone) log_exited(*gone);
  co_return make_status(running, port, found.has_value(), session_url);
}

asio::awaitable<http::Response> start(state::AppState state) {
  {
    std::optional<OpenCodeProcess> gone;
    {
      Slot& s = slot();
      std::lock_guard lock(s.mutex);
      gone = take_if_exited(s);
      // A running agent is reported as it is, with no search and no second child. Two starts that
      // overlap can both get past this point; the end of the function settles that.
      if (s.agent) co_return make_status(true, s.agent->port, true, s.agent->session_url);
    }
    if (gone) log_exited(*gone);
  }

  auto lookup = orvane_core::run_blocking([] { return find_opencode(); });
  const auto executable = co_await std::move(lookup);
  if (!executable) co_return http::Response::empty(404);

  auto prepare = orvane_core::run_blocking([state, exe = *executable] { return prepare_and_spawn(state, exe); });
  Prepared prepared = co_await std::move(prepare);
  // 503 when no port could be bound, 500 when the key or the spawn failed.
  if (prepared.status != 0) co_return http::Response::empty(prepared.status);
  const std::uint16_t port = prepared.port;

  // Readiness: the child accepts a connection on its port.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  bool ready = false;
  bool exited = false;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  for (int attempt = 0; attempt < kReadyAttempts && !ready; ++attempt) {
    // The pause comes before the attempt, so the first connection is tried after half a second.
    timer.expires_after(kReadyPause);
    boost::system::error_code ec;
    auto pause = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(pause);
    // A child that has ended never becomes ready; whatever answers on the
    // port then is not ours.
    if (prepared.child->reap_if_exited()) {
      exited = true;
      break;
    }
    // A new socket per attempt, because one whose connect failed can't portably be used again.
    asio::ip::tcp::socket socket(ex);
    // redirect_error puts a refused connection into ec instead of throwing, so the loop simply
    // tries again. It also overwrites the timer's result.
    auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(connect);
    if (!ec) {
      // The connection was just a probe. close reuses ec, which has been tested by now.
      socket.close(ec);
      ready = true;
    }
  }
  if (!ready) {
    if (exited) {
      log::warn(kTarget, "opencode serve on port " + std::to_string(port) + " exited before it became ready");
    } else {
      log::warn(kTarget, "opencode serve on port " + std::to_string(port) + " did not become ready in 15s");
    }
    // The child is not in the slot yet, so stop could not reach it; it has to be ended here.
    auto gone = dispose(std::move(prepared.child));
    co_await std::move(gone);
    co_return http::Response::empty(504);
  }
  {
    timer.expires_after(kSettlePause);
    boost::system::error_code ec;
    auto settle = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(settle);
  }

  auto session = orvane_core::run_blocking([port] { return post_session(port); });
  const auto reply = co_await std::move(session);
  std::optional<std::string> session_url;
  // A failed session does not fail the start: the agent is recorded without an address and the
  // reply carries null.
  if (reply) session_url = session_url_from_reply(port, *reply);
  if (!session_url) log::warn(kTarget, "opencode: session creation failed — UI will show project picker");

  log::info(kTarget, "opencode serve started on port " + std::to_string(port) + ", workspace " + workspace_dir() +
                         ", session_url=" + (session_url ? *session_url : std::string("none")));

  // Filled under the lock but disposed of after it: a suspended coroutine would keep the mutex
  // held and might resume on another thread, where unlocking it is not allowed.
  std::optional<process::Child> replaced;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Taken out before the assignment below overwrites the record. The start that finishes last
    // wins.
    if (s.agent) replaced = std::move(s.agent->child);
    s.agent = OpenCodeProcess{std::move(*prepared.child), port, session_url};
  }
  // An overlapping start recorded its agent first: nobody could stop that
  // one any more.
  auto gone = dispose(std::move(replaced));
  co_await std::move(gone);
  co_return make_status(true, port, true, session_url);
}

asio::awaitable<http::Response> stop(state::AppState state) {
  (void)state;
  std::optional<OpenCodeProcess> taken;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Taking the agent out under the lock means that of two overlapping stops one gets the child
    // and the other finds nothing to do.
    taken = std::move(s.agent);
    s.agent.reset();
  }
  if (taken) {
    auto gone = dispose(std::move(taken->child));
    // Awaited, so the reply says "not running" after the child has been killed and reaped.
    co_await std::move(gone);
    log::info(kTarget, "opencode serve stopped");
  }
  auto lookup = orvane_core::run_blocking([] { return find_opencode(); });
  const auto found = co_await std::move(lookup);
  co_return make_status(false, std::nullopt, found.has_value(), std::nullopt);
}

asio::awaitable<http::Response> add_to_user_config(state::AppState state, AddToUserRequest request) {
  auto models = collect_models(state);
  // Answered before any file is touched, so a provider without models does not reach the user's
  // configuration.
  if (models.empty()) co_return http::Response::empty(404);
  auto op = orvane_core::run_blocking([models = std::move(models), request = std::move(request)] {
    auto clock = [] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    // The qualified name matters: unqualified it would mean this coroutine. The clock is called
    // when an existing file needs a backup name.
    return opencode_config::add_to_user_config(models, request.base_url, request.api_key, clock);
  });
  auto done = co_await std::move(op);
  if (!done) {
    // The error text goes to the log; the client gets a bare 500.
    log::error(kTarget, "opencode: add-to-user-config failed: " + done.error());
    co_return http::Response::empty(500);
  }
  common::OrderedJson out;
  out["ok"] = true;
  out["action"] = done->action;
  out["configPath"] = done->config_path;
  // Null when there was no earlier file to back up.
  out["backupPath"] = done->backup_path ? common::OrderedJson(*done->backup_path) : common::OrderedJson(nullptr);
  out["modelsAdded"] = done->models_added;
  co_return common::ordered_json(out);
}

} // namespace orvane_standalone::console::opencode_serve
