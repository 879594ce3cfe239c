// Console accounts, sessions, API keys and settings: the pure parts directly,
// the routes through the assembled router on a real server and a real SQLite
// file, and the console gate's session handling by direct calls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/src/blocking.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/log.hpp"
#include "core/src/runtime.hpp"
#include "core/src/uuid.hpp"
#include "standalone/src/console/accounts/keys.hpp"
#include "standalone/src/console/accounts/passwords.hpp"
#include "standalone/src/console/accounts/sessions.hpp"
#include "standalone/src/console/accounts/settings_api.hpp"
#include "standalone/src/console/accounts/users.hpp"
#include "standalone/src/console/auth.hpp"
#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/routes/table.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"
#include "store_fixture.hpp"
#include "tests/support/http_client.hpp"

using namespace orvane_standalone;
namespace asio = boost::asio;
namespace cauth = orvane_standalone::console::auth;
namespace passwords = orvane_standalone::console::passwords;
namespace sessions = orvane_standalone::console::sessions;
using nlohmann::json;
using orvane_core::crypto::MasterKey;

namespace {

// Cheap Argon2 parameters for accounts seeded straight into the table:
// verification reads them from the stored hash, so sign-ins stay fast.
const passwords::Params kCheap{8, 1, 1};

// Builds the key from 64 copies of one character. The two value() calls unwrap two layers and both
// must hold something, so pass a character that from_text accepts, such as the digits used here.
// Different characters give keys that cannot open each other's envelopes, which the settings tests
// rely on.
std::shared_ptr<const MasterKey> master_key_of(char c) {
  return MasterKey::from_text(std::string(64, c)).value().value();
}

// With a lowercase hex digit this has exactly the shape of a session token, so the gate tests can
// present a well-formed token that belongs to no session row.
std::string hex64(char c) { return std::string(64, c); }

} // namespace

// ---- Passwords and credential rules -------------------------------------------

TEST(ConsolePasswords, HashFormAndVerification) {
  // The same password is hashed twice on purpose: the texts must differ while both still verify,
  // which shows that verify takes the salt from the stored text.
  auto a = passwords::hash("correct horse");
  auto b = passwords::hash("correct horse");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);  // fresh salts
  for (const auto* h : {&*a, &*b}) {
    // The prefix checked on the next line is 31 characters, which leaves 66 of the 97. That fits a
    // 22-character salt, one dollar sign and a 43-character digest (22 + 1 + 43), the unpadded
    // base64 lengths of 16 and 32 bytes.
    EXPECT_EQ(h->size(), 97u);
    EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *h;
    EXPECT_TRUE(passwords::verify("correct horse", *h));
    EXPECT_FALSE(passwords::verify("correct horsE", *h));
    EXPECT_FALSE(passwords::verify("", *h));
  }
  // Hashes written with other parameters verify with their own.
  auto other = passwords::hash("s3cret-pass", {65536, 3, 4});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
  EXPECT_TRUE(passwords::verify("s3cret-pass", *other));
  EXPECT_FALSE(passwords::verify("s3cret-pasS", *other));
}

TEST(ConsolePasswords, StoredValuesThatAreNotHashesNeverMatch) {
  // Laid out like a real hash but naming the argon2i variant, so it must be refused for its
  // variant and not for a broken layout.
  auto argon2i = std::string("$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$") + std::string(43, 'A');
  // The values run from nothing at all to a correct prefix followed by a salt and digest that are
  // not base64. The stored text "plain" equals the password tried below, so a verify that fell
  // back to comparing plain text would be caught. Each one must give false, because an exception
  // would fail the test as well.
  for (std::string stored : {std::string(""), std::string("plain"), std::string("$argon2id$"), argon2i,
                             std::string("$argon2id$v=19$m=19456,t=2,p=1$!!$!!")}) {
    EXPECT_FALSE(passwords::verify("plain", stored)) << stored;
  }
  // The dummy hash has the stored form, so an unknown name costs a real
  // computation; it matches nothing sensible.
  const auto dummy = passwords::dummy_hash();
  EXPECT_EQ(dummy.size(), 97u);
  EXPECT_TRUE(dummy.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_FALSE(passwords::verify("password", dummy));
}

TEST(ConsolePasswords, CredentialRules) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Accepted names use ASCII letters, digits, dot, hyphen and underscore, with a length from 1 to
  // 64: 64 characters pass and 65 fail. Blanks, slashes, the at sign and non-ASCII letters are
  // refused.
  const Case names[] = {
      {"bob", true},          {"A.b-c_9", true},      {std::string(64, 'x'), true}, {"", false},
      {std::string(65, 'x'), false}, {"bo b", false}, {"a/b", false},  {"b\xc3\xa9", false}, {"x@y", false},
  };
  for (const auto& c : names) EXPECT_EQ(passwords::valid_username(c.name), c.ok) << c.name;
  // The minimum sits between these two lines: 7 bytes fail and 8 pass. It is measured in bytes, as
  // the third line shows.
  EXPECT_FALSE(passwords::valid_new_password("1234567"));
  EXPECT_TRUE(passwords::valid_new_password("12345678"));
  EXPECT_TRUE(passwords::valid_new_password("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));  // 8 bytes, 4 characters
}

TEST(ConsolePasswords, LimiterBoundsSlotsAndWaiters) {
  // Two slots and room for one waiter. Two acquires fill the slots and the third fails; one caller
  // may then wait and a second may not. After one release the busy count goes from 2 to 1, so the
  // last acquire succeeds. Every successful acquire or enter_wait needs its matching release or
  // leave_wait.
  passwords::Limiter l(2, 1);
  EXPECT_TRUE(l.try_acquire());
  EXPECT_TRUE(l.try_acquire());
  EXPECT_FALSE(l.try_acquire());
  EXPECT_TRUE(l.enter_wait());
  EXPECT_FALSE(l.enter_wait());
  l.leave_wait();
  l.release();
  EXPECT_EQ(l.busy(), 1u);
  EXPECT_TRUE(l.try_acquire());
}

// Runs one awaitable to its end on a private io_context.
template <typename T>
T run_to_end(asio::awaitable<T> op) {
  asio::io_context io;
  // The runner thread may reach run() before co_spawn has queued anything. Without the guard run()
  // would then return at once for lack of work, and the get() below would wait forever.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // use_future carries the result to this thread, and get() also rethrows whatever the coroutine
  // threw.
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  auto r = fut.get();
  // Order matters: drop the guard, stop the loop, then join. The thread uses io by reference, so
  // it has to be finished before io leaves scope, and destroying a std::thread that was not joined
  // ends the process.
  guard.reset();
  io.stop();
  runner.join();
  // Join the blocking pool while OpenSSL is still set up, so its per-thread
  // state is freed at thread exit rather than left behind at process exit.
  orvane_core::stop_blocking_pool();
  return r;
}

TEST(ConsolePasswords, BusyLimiterTurnsWorkAway) {
  const std::string stored(passwords::dummy_hash());
  // No slots and no room to wait, so work is turned away at once. The async calls report this as
  // an empty optional, which differs from an optional holding false for a password that does not
  // match.
  passwords::Limiter none(0, 0);
  EXPECT_FALSE(run_to_end(passwords::verify_async("password", stored, &none)));
  EXPECT_FALSE(run_to_end(passwords::hash_async("password", &none)));

  passwords::Limiter one(1, 0);
  // The result has two layers: the outer one is empty when the limiter turned the work away, the
  // inner one when hashing gave no result. Both are asserted before the text is read with a double
  // dereference.
  auto hashed = run_to_end(passwords::hash_async("password", &one));
  ASSERT_TRUE(hashed);
  ASSERT_TRUE(*hashed);
  EXPECT_EQ(one.busy(), 0u);  // the slot is given back
  // Compared with a full optional so that neither an empty result (turned away) nor false (no
  // match) can pass.
  EXPECT_EQ(run_to_end(passwords::verify_async("password", **hashed, &one)), std::optional<bool>(true));
  // The test takes the slot itself. With zero waiting places the next call has to be refused
  // immediately; if it waited, run_to_end would hang, since the release comes after it.
  ASSERT_TRUE(one.try_acquire());
  EXPECT_FALSE(run_to_end(passwords::verify_async("password", **hashed, &one)));  // the one slot is taken
  one.release();
}

// ---- Session tokens and times --------------------------------------------------

TEST(ConsoleSessions, TokenForm) {
  const auto t = sessions::random_token();
  EXPECT_TRUE(sessions::looks_like_token(t)) << t;
  EXPECT_NE(t, sessions::random_token());
  // A token's hash has the same 64-character lowercase hex form as a token, so form alone cannot
  // tell them apart. The gate test therefore also presents a hash as a token and expects a
  // refusal.
  const auto h = sessions::token_hash(t);
  EXPECT_TRUE(sessions::looks_like_token(h));
  EXPECT_NE(h, t);
  // Uppercase hex and a length of 63 are both refused: the form is exactly 64 lowercase hex
  // digits.
  EXPECT_FALSE(sessions::looks_like_token(std::string(64, 'A')));
  EXPECT_FALSE(sessions::looks_like_token(std::string(63, 'a')));
}

TEST(ConsoleSessions, Rfc3339Table) {
  using namespace std::chrono;
  const auto base = sys_days{2025y / March / 1} + 9h + 30min + 12s;
  struct Case {
    nanoseconds frac;
    const char* z;
  };
  // The fraction is printed in groups of three digits, using the fewest groups that lose nothing:
  // none for a whole second, then 3, 6 or 9 digits. So 120ms gives .120 rather than .12, and 1ns
  // needs all nine digits.
  const Case cases[] = {
      {0ns, "2025-03-01T09:30:12Z"},
      {500ms, "2025-03-01T09:30:12.500Z"},
      {123456us, "2025-03-01T09:30:12.123456Z"},
      {1ns, "2025-03-01T09:30:12.000000001Z"},
      {120ms, "2025-03-01T09:30:12.120Z"},
  };
  for (const auto& c : cases) {
    // system_clock's tick is left to the standard library. The 1ns row keeps its fraction only
    // where the tick is a nanosecond, as in libstdc++; a coarser clock would cut it to zero.
    const auto t = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(sessions::rfc3339(t, "Z"), c.z);
  }
  // The second argument is the UTC suffix, written as given. The API's answers use Z, while the
  // session rows in the database carry +00:00.
  EXPECT_EQ(sessions::rfc3339(time_point_cast<system_clock::duration>(base), "+00:00"),
            "2025-03-01T09:30:12+00:00");
}

// ---- The routes on a real server -----------------------------------------------

class ConsoleAccounts : public orvane_test::StoreTest {
 protected:
  ConsoleAccounts() : StoreTest("trace") {}

  // The base class goes first because pool() is used right after it. The runtime must be up before
  // start(), which hands the runtime's contexts to the server.
  void SetUp() override {
    StoreTest::SetUp();
    // Puts the Desktop chat key row into api_keys. The key tests need it there to show that it is
    // hidden from the list and cannot be revoked, and it is why a count of api_keys does not begin
    // at zero.
    ASSERT_TRUE(console::chat::ensure_desktop_sentinel_key(pool()));
    runtime_.start();
    start(master_key_of('1'));
  }

  // The reverse of SetUp: the server has to finish its connections while the runtime that serves
  // them still runs.
  void TearDown() override {
    stop();
    runtime_.stop();
    orvane_core::stop_blocking_pool();  // see run_to_end
  }

  // (Re)starts the server over the same database with this master key and
  // console token.
  void start(std::shared_ptr<const MasterKey> key, std::optional<std::string> console_token = std::nullopt) {
    // The old server must be gone first, because state_.emplace below destroys the AppState from
    // which its router was built. On the first call there is no server and stop() does nothing.
    stop();
    std::shared_ptr<const orvane_core::crypto::Sha256> token;
    // Without a console token the pointer stays null and no bearer value can match it. With one,
    // just its digest goes into the state.
    if (console_token) {
      token = std::make_shared<const orvane_core::crypto::Sha256>(cauth::RescueTokenHash::from_value(*console_token)->digest);
    }
    auto [tx, rx] = orvane_core::audit::channel(10, io_.get_executor());
    // Nothing in this fixture reads the receiver; it is stored so that it lives as long as the
    // sender in the state. shared_ptr<void> hides the type but still runs the right destructor.
    audit_rx_ = std::make_shared<decltype(rx)>(std::move(rx));
    // Everything here is built anew, so a restart begins with a fresh auth cache, fresh failure
    // counters and empty maps. The database rows carry over, and that is how the tests show what
    // depends on the master key or console token alone.
    state_.emplace(state::AppState{.pool = pool(),
                                   .audit_tx = std::move(tx),
                                   .audit_dropped = orvane_core::audit::new_counter(),
                                   .audit_buffered = orvane_core::audit::new_counter(),
                                   .audit_lost = orvane_core::audit::new_counter(),
                                   .rescue_token_hash = token,
                                   .adapters = health::new_adapter_list(),
                                   .health = health::new_health_map(),
                                   .provider_configs = health::new_provider_config_map(),
                                   .settings = settings::new_map(),
                                   .master_key = std::move(key),
                                   .bind = "127.0.0.1:0",
                                   .auth_cache = std::make_shared<orvane_core::auth::AuthCache>(300),
                                   .ip_failures = std::make_shared<orvane_core::auth::IpFailureCounter>(50, 60),
                                   .store_prompts = false});
    auto router = std::make_shared<http::Router>(routes::build(*state_));
    server_ = std::make_unique<http::Server>(runtime_.contexts(), router);
    // Port 0 lets the system choose a free port, so base_ can be built only after the bind. It
    // changes with each start(), and a URL kept from before a restart no longer works.
    ASSERT_TRUE(server_->bind("127.0.0.1:0"));
    server_->start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_port());
  }

  // May be called repeatedly: start() calls it before there is any server, and TearDown calls it
  // again at the end.
  void stop() {
    if (server_) server_->shutdown_and_wait();
    server_.reset();
  }

  // The defaults describe a GET from this machine without credentials. The console gate admits
  // that as the built-in desktop administrator, so a test that gives no headers acts with full
  // rights.
  struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> body;    // sent as JSON
    std::vector<std::string> headers;
    // The address the client binds to, and so the peer the server sees. Another 127.x.x.x address
    // acts as a separate client for the per-peer sign-in limit; Linux accepts that whole range
    // without setup.
    std::string from = "127.0.0.1";
  };

  orvane_test::HttpResult call(const Call& c) {
    auto headers = c.headers;
    // Added only when there is a body. A test of a missing Content-Type has to call
    // orvane_test::http directly, as ApiKeyNames does.
    if (c.body) headers.push_back("Content-Type: application/json");
    return orvane_test::http(base_ + c.path,
                             {.method = c.method, .headers = std::move(headers), .body = c.body, .local_ip = c.from});
  }
  orvane_test::HttpResult get(const std::string& path, std::vector<std::string> headers = {}) {
    return call({.path = path, .headers = std::move(headers)});
  }
  orvane_test::HttpResult send(const std::string& method, const std::string& path, const json& body,
                               std::vector<std::string> headers = {}) {
    return call({.method = method, .path = path, .body = body.dump(), .headers = std::move(headers)});
  }
  // As a client elsewhere on the network: the Host is not a loopback name.
  static std::vector<std::string> remote(const std::string& token) {
    // The connection itself still comes from loopback; the Host alone makes the gate treat it as
    // remote. This matters for refusals: with a loopback Host, a bad or expired token would be
    // admitted as the desktop administrator instead of getting 401.
    return {"Host: gw.lan:8181", "Authorization: Bearer " + token};
  }

  // Writes the row directly, so the username and password rules of the routes do not apply and
  // last_login_at stays null. Returns the new id, which the tests use in paths and compare with
  // the principal.
  std::string seed_user(const std::string& name, const std::string& password, const std::string& role = "admin") {
    const std::string id = orvane_core::uuid::new_v4();
    auto lease = pool().acquire();
    EXPECT_TRUE(lease);
    auto r = (*lease)->execute("INSERT INTO console_users (id, username, password_hash, role) VALUES (?1, ?2, ?3, ?4)",
                               id, name, passwords::hash(password, kCheap).value(), role);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return id;
  }
  // Makes a session without signing in, so it uses none of the peer's sign-in allowance and leaves
  // last_login_at alone. If creation fails, the failure is recorded and the token is empty.
  std::string session_for(const std::string& user_id) {
    auto c = pool().run([&](sqlite::Connection& conn) { return sessions::create(conn, user_id); });
    EXPECT_TRUE(c);
    return c ? c->token : "";
  }
  std::string logs() const { return log_.text(); }

  // Runs the console gate on a hand-built request; the status it refused
  // with, or 0 when it let the request through.
  int run_gate(http::Request& request) {
    auto gate = cauth::inject_desktop_principal(*state_);
    auto fut = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<std::optional<http::Response>> {
          // An awaitable is move-only, so the named one has to be moved into co_await.
          auto op = gate(request);
          co_return co_await std::move(op);
        },
        asio::use_future);
    auto r = fut.get();
    return r ? r->status : 0;
  }

  // Must stay above io_, which is bound to runtime_.io(): members are initialised in the order
  // they are declared. They are destroyed in reverse, so server and state go before the runtime.
  orvane_core::Runtime runtime_{2};
  boost::asio::io_context& io_ = runtime_.io();
  std::shared_ptr<void> audit_rx_;
  // Empty until start() fills it, and refilled on each restart. Do not keep a reference into it
  // across a call to start().
  std::optional<state::AppState> state_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

TEST_F(ConsoleAccounts, SetupOnceOnly) {
  EXPECT_EQ(get("/api/setup-status").body, R"({"needs_setup":true})");

  struct Case {
    std::string username;
    std::string password;
  };
  // One row for each rule: a character that is not allowed, a name of 65 characters, an empty
  // name, a password of 7 bytes. Each gives 422 without a body, and the later setup-status check
  // shows that none of them made an account.
  const Case refused[] = {{"bo b", "password1"}, {std::string(65, 'a'), "password1"}, {"", "password1"},
                          {"bob", "1234567"}};
  for (const auto& c : refused) {
    auto r = send("POST", "/api/setup", {{"username", c.username}, {"password", c.password}});
    EXPECT_EQ(r.status, 422) << c.username;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(send("POST", "/api/setup", {{"username", "bob"}}).status, 422);  // the reader's refusal

  // A first administrator cannot be claimed from the network.
  auto far = send("POST", "/api/setup", {{"username", "eve"}, {"password", "password1"}}, {"Host: gw.lan"});
  EXPECT_EQ(far.status, 401);
  EXPECT_EQ(get("/api/setup-status").body, R"({"needs_setup":true})");

  // The unknown member "extra" is ignored rather than refused, and the name keeps its capitals and
  // dot.
  auto r = send("POST", "/api/setup", {{"username", "Admin.One"}, {"password", "first-password"}, {"extra", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer carries a live session token, so no cache may keep it.
  EXPECT_EQ(r.header("cache-control"), "no-store");
  auto body = json::parse(r.body);
  EXPECT_TRUE(sessions::looks_like_token(body["token"].get<std::string>()));
  EXPECT_TRUE(std::regex_match(body["expires_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << body["expires_at"];
  EXPECT_EQ(body["username"], "Admin.One");
  EXPECT_EQ(body["role"], "admin");
  // Checked on the raw text because nlohmann's json sorts object members when parsing, which loses
  // the order the server sent.
  EXPECT_TRUE(r.body.starts_with(R"({"token":)")) << r.body;  // the record's member order
  // Three facts joined into one value: the role is admin, the hash has the full 97 characters, and
  // last_login_at is null, so setup does not count as a sign-in.
  EXPECT_EQ(scalar("SELECT role || ' ' || length(password_hash) || ' ' || (last_login_at IS NULL) FROM console_users"),
            "admin 97 1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_sessions"), "1");
  EXPECT_EQ(get("/api/setup-status").body, R"({"needs_setup":false})");

  EXPECT_EQ(send("POST", "/api/setup", {{"username", "second"}, {"password", "password2"}}).status, 409);
  // Still 422 although an account exists, so the credential rules are checked before the question
  // whether setup is already done.
  EXPECT_EQ(send("POST", "/api/setup", {{"username", "second"}, {"password", "short"}}).status, 422);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_users"), "1");

  // The setup token is a working session.
  auto me = get("/api/me", remote(body["token"].get<std::string>()));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["username"], "Admin.One");
  EXPECT_EQ(logs().find("first-password"), std::string::npos);
  EXPECT_EQ(logs().find(body["token"].get<std::string>()), std::string::npos);
}

// The insert of the first account refused inside its transaction: one ERROR
// event naming the insert, a bare 500, no account and no session kept.
TEST_F(ConsoleAccounts, SetupInsertFailureIsLoggedAndKeepsNothing) {
  // The trigger makes the insert alone fail. The table can still be read, so the checks below can
  // count its rows and ask setup-status.
  ASSERT_EQ(exec("CREATE TRIGGER no_accounts BEFORE INSERT ON console_users BEGIN "
                 "SELECT RAISE(ABORT, 'accounts are frozen'); END"),
            "");
  auto r = send("POST", "/api/setup", {{"username", "ann"}, {"password", "first-password"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  const auto errors = log_.matching(" ERROR ");
  ASSERT_EQ(errors.size(), 1u) << logs();
  EXPECT_NE(errors[0].find("orvane_standalone::console::users: create first admin user failed "
                           "error=error returned from database: (code: "),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("accounts are frozen"), std::string::npos) << errors[0];
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_users"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_sessions"), "0");
  EXPECT_EQ(get("/api/setup-status").body, R"({"needs_setup":true})");
}

TEST_F(ConsoleAccounts, SetupWithConsoleTokenFromTheNetwork) {
  // SetupOnceOnly sends the same kind of remote request without a console token and gets 401; the
  // bearer value is what makes the difference here.
  start(master_key_of('1'), "console-token-1");
  auto r = send("POST", "/api/setup", {{"username", "ops"}, {"password", "password1"}},
                {"Host: gw.lan", "Authorization: Bearer console-token-1"});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(ConsoleAccounts, SignIn) {
  const auto id = seed_user("bob", "bob-password", "viewer");
  struct Case {
    json body;
    int status;
  };
  // A wrong password, an unknown name, a name that could not exist and empty fields all give the
  // same bare 401, so the answer does not tell which names exist. Missing or mistyped members give
  // 422. Failures count per peer, so the 401 rows must stay fewer than kLoginMaxFailures, or the
  // good sign-in below would get 429.
  const Case cases[] = {
      {{{"username", "bob"}, {"password", "wrong-password"}}, 401},
      {{{"username", "nobody"}, {"password", "bob-password"}}, 401},
      {{{"username", "bo/b"}, {"password", "bob-password"}}, 401},
      {{{"username", "bob"}, {"password", ""}}, 401},
      {{{"username", ""}, {"password", "bob-password"}}, 401},
      {{{"username", "bob"}}, 422},
      {{{"username", "bob"}, {"password", 5}}, 422},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/api/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(call({.method = "POST", .path = "/api/login", .body = "{nope"}).status, 400);
  // None of the refused attempts may set the sign-in time.
  EXPECT_EQ(scalar("SELECT last_login_at IS NULL FROM console_users"), "1");

  // "BOB" finds the account "bob": names are matched without regard to case, and the answer
  // repeats the spelling that was sent.
  auto r = send("POST", "/api/login", {{"username", "BOB"}, {"password", "bob-password"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  EXPECT_EQ(body["username"], "BOB");  // as sent
  EXPECT_EQ(body["role"], "viewer");
  EXPECT_EQ(scalar("SELECT last_login_at IS NOT NULL FROM console_users"), "1");
  EXPECT_EQ(scalar("SELECT user_id || ' ' || (user_agent IS NULL) FROM console_sessions"), id + " 1");
  const auto token = body["token"].get<std::string>();
  // The row holds the SHA-256 hex of the token and not the token itself, so what is read from the
  // table cannot be presented as a session.
  EXPECT_EQ(scalar("SELECT token_hash FROM console_sessions"), orvane_core::crypto::sha256_hex(token));
  // Stored expiry: RFC 3339 with +00:00, 30 days after creation.
  EXPECT_TRUE(scalar("SELECT expires_at FROM console_sessions").find("+00:00") != std::string::npos);
  // julianday gives days, so 30 days times 24 is 720 hours. The round comes before the cast
  // because the cast truncates: a floating-point result just under 720 would otherwise become 719.
  EXPECT_EQ(scalar("SELECT CAST(round((julianday(expires_at) - julianday(created_at)) * 24) AS INTEGER) "
                   "FROM console_sessions"),
            "720");

  // Nothing secret in the log.
  const auto text = logs();
  // Proves that the log was really captured. Without it, the absence checks below would also pass
  // on an empty log.
  EXPECT_NE(text.find("session created"), std::string::npos);
  for (const std::string& secret : std::vector<std::string>{"bob-password", "wrong-password", token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConsoleAccounts, SignInFailureLimitPerPeer) {
  seed_user("carol", "carol-password");
  const json bad = {{"username", "carol"}, {"password", "guess"}};
  const json good = {{"username", "carol"}, {"password", "carol-password"}};
  auto login = [&](const json& b, const std::string& from) {
    return call({.method = "POST", .path = "/api/login", .body = b.dump(), .from = from}).status;
  };
  // For a limit of N this makes N - 1 failures. The good sign-in in between leaves the count
  // alone, so the next bad one is the Nth and still gets 401. From then on the peer gets 429, even
  // with the right password.
  for (std::uint32_t i = 0; i < console::users::kLoginMaxFailures - 1; ++i) EXPECT_EQ(login(bad, "127.0.0.9"), 401);
  // A success in between does not clear the count.
  EXPECT_EQ(login(good, "127.0.0.9"), 200);
  EXPECT_EQ(login(bad, "127.0.0.9"), 401);
  EXPECT_EQ(login(bad, "127.0.0.9"), 429);
  EXPECT_EQ(login(good, "127.0.0.9"), 429);
  // A blocked peer is refused before its body is even read.
  EXPECT_EQ(call({.method = "POST", .path = "/api/login", .body = "{nope", .from = "127.0.0.9"}).status, 429);
  // Other addresses are not affected.
  EXPECT_EQ(login(good, "127.0.0.10"), 200);
}

// Concurrent wrong sign-ins from one address: the limit holds before any
// password check starts, so at most the limit's worth of checks run.
TEST_F(ConsoleAccounts, ConcurrentSignInsCannotExceedTheLimit) {
  seed_user("carol", "carol-password");
  const std::string bad = json{{"username", "carol"}, {"password", "guess-guess"}}.dump();
  std::vector<std::thread> threads;
  std::atomic<int> refused{0}, checked{0}, other{0};
  // Far more requests than the limit, started together, so many arrive before any password check
  // has finished. A limiter that counted failures only after the check would let too many through.
  for (int i = 0; i < 300; ++i) {
    threads.emplace_back([&] {
      // The nested conditional on the next line yields one of the three counters by reference, and
      // the increment applies to that one. Anything but 429 or 401 lands in other.
      const auto status = call({.method = "POST", .path = "/api/login", .body = bad, .from = "127.0.0.11"}).status;
      (status == 429 ? refused : status == 401 ? checked : other)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(checked.load(), static_cast<int>(console::users::kLoginMaxFailures));
  // With at most kLoginMaxFailures answers of 401, the remaining requests must all be 429.
  // Together the last two checks show that no request failed in another way.
  EXPECT_EQ(refused.load() + checked.load(), 300);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(ConsoleAccounts, SessionsExpireAndEndAtSignOut) {
  const auto id = seed_user("dave", "dave-password", "viewer");
  const auto token = session_for(id);
  EXPECT_EQ(get("/api/me", remote(token)).status, 200);

  // Sign-out with the token ends it; sign-out without one is a no-op.
  EXPECT_EQ(call({.method = "POST", .path = "/api/logout"}).status, 204);
  EXPECT_EQ(call({.method = "POST", .path = "/api/logout", .headers = remote(token)}).status, 204);
  EXPECT_EQ(get("/api/me", remote(token)).status, 401);
  // Sign-out deletes the row rather than marking it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_sessions"), "0");

  // An expired row is refused although it still exists.
  const auto expired = sessions::random_token();
  ASSERT_EQ(exec("INSERT INTO console_sessions (token_hash, user_id, expires_at) VALUES ('" +
                                          sessions::token_hash(expired) + "', '" + id +
                                          "', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 minute'))"),
            "");
  EXPECT_EQ(get("/api/me", remote(expired)).status, 401);

  // Removing the account ends its sessions at once.
  const auto again = session_for(id);
  EXPECT_EQ(get("/api/me", remote(again)).status, 200);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/" + id}).status, 200);
  EXPECT_EQ(get("/api/me", remote(again)).status, 401);
  // Zero covers two rows: the session just used and the expired one inserted above, which belonged
  // to the same account.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_sessions"), "0");
}

TEST(ConsoleLogout, TokenSources) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
  };
  // A usable Bearer header wins; otherwise the orvane_session cookie is read. Blanks around the
  // value are trimmed. The scheme is case-sensitive, so "bearer" falls through to the cookie, as
  // does a value with non-ASCII bytes. The cookie name must match in full, and the first of two
  // wins. An empty cookie gives an empty string, which is not the same as no token.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Authorization", "Bearer  abc \t"}}, "abc"},
      {{{"Authorization", "bearer abc"}, {"Cookie", "orvane_session=fromcookie"}}, "fromcookie"},
      {{{"Authorization", "Basic abc"}}, std::nullopt},
      {{{"Cookie", "a=1; orvane_session=first ; orvane_session=second"}}, "first"},
      {{{"Cookie", "orvane_session_x=1; orvane_session="}}, ""},
      {{{"Cookie", "theme=dark"}}, std::nullopt},
      {{{"Authorization", "Bearer \xc3\xa9"}, {"Cookie", "orvane_session=c"}}, "c"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(console::users::logout_token(h), c.token) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST_F(ConsoleAccounts, ViewerIsRefusedOnAdminRoutesOnly) {
  const auto viewer = seed_user("vera", "vera-password", "viewer");
  const auto other = seed_user("otto", "otto-password", "admin");
  const auto token = session_for(viewer);
  // Gives the viewer's PUT and DELETE a real row to aim at, so the check at the end can prove that
  // it was left unchanged.
  ASSERT_EQ(exec("INSERT INTO settings (key, value) VALUES ('fallback_enabled', 'true')"), "");
  auto as_viewer = [&](std::string method, std::string path, std::optional<json> b = std::nullopt) {
    return call({.method = std::move(method), .path = std::move(path),
                 .body = b ? std::optional<std::string>(b->dump()) : std::nullopt, .headers = remote(token)})
        .status;
  };
  struct Case {
    std::string method, path;
    std::optional<json> body;
    int status;
  };
  // Two of the 403 rows carry bodies that would otherwise be refused, the password "short" and an
  // object without "value". They get 403 and not 422, so the role is checked before the body. The
  // two 200 rows are what a viewer may read.
  const Case cases[] = {
      {"GET", "/api/users", std::nullopt, 403},
      {"POST", "/api/users", json{{"username", "neo"}, {"password", "password1"}}, 403},
      {"DELETE", "/api/users/" + other, std::nullopt, 403},
      {"PUT", "/api/users/" + other + "/password", json{{"next", "password9"}}, 403},
      {"PUT", "/api/users/" + other + "/password", json{{"next", "short"}}, 403},
      {"GET", "/api/settings", std::nullopt, 403},
      {"GET", "/api/settings/fallback_enabled", std::nullopt, 403},
      {"PUT", "/api/settings/fallback_enabled", json{{"value", false}}, 403},
      {"PUT", "/api/settings/fallback_enabled", json::object(), 403},
      {"DELETE", "/api/settings/fallback_enabled", std::nullopt, 403},
      {"GET", "/api/me", std::nullopt, 200},
      {"GET", "/api/keys", std::nullopt, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(as_viewer(c.method, c.path, c.body), c.status) << c.method << " " << c.path;
  // The whole object is compared, so an extra member in the answer would fail as well.
  EXPECT_EQ(json::parse(get("/api/me", remote(token)).body),
            (json{{"role", "viewer"}, {"user_id", viewer}, {"username", "vera"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM console_users"), "2");
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'fallback_enabled'"), "true");
}

// Every change under /api, over the router's own list of routes: a viewer
// gets 403 with an empty body, except its own logout and password change
// (and the public sign-in, which acts for no session).
TEST_F(ConsoleAccounts, ViewersChangeNothingOnAnyRoute) {
  const auto viewer = seed_user("vera", "vera-password", "viewer");
  const auto token = session_for(viewer);
  // Taken as a baseline because the Desktop chat key already has a row here.
  const auto before_keys = scalar("SELECT COUNT(*) FROM api_keys");
  int checked = 0;
  // This second router is built just for its list of routes; the requests go to the server that is
  // already running.
  for (const auto& route : routes::build(*state_).routes()) {
    if (route.method == "GET" || !route.pattern.starts_with("/api/")) continue;
    if (route.pattern == "/api/login" || route.pattern == "/api/logout" ||
        route.pattern == "/api/users/:id/password") {
      continue;
    }
    std::string path = route.pattern;
    // Replaces each parameter up to the next slash, or to the end of the path: /api/a/:b/c becomes
    // /api/a/x1/c. The replacement contains no colon, so the loop ends.
    for (std::size_t at; (at = path.find(':')) != std::string::npos;) {
      const auto end = path.find('/', at);
      path.replace(at, end == std::string::npos ? std::string::npos : end - at, "x1");
    }
    // No row has the id "x1" and "{}" lacks any members, yet the answer has to be 403 and not 404
    // or 422: the role is settled before either is looked at.
    const auto r = call({.method = route.method, .path = path, .body = std::string("{}"), .headers = remote(token)});
    EXPECT_EQ(r.status, 403) << route.method << " " << route.pattern;
    EXPECT_EQ(r.body, "") << route.method << " " << route.pattern;
    ++checked;
  }
  // Guards against a loop that checks nothing, for example if the route list were empty or the
  // filter skipped too much.
  EXPECT_GE(checked, 10);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_keys"), before_keys);
  // What a viewer may change: its own password (rules of its own), its logout.
  EXPECT_EQ(call({.method = "PUT", .path = "/api/users/" + viewer + "/password",
                  .body = json{{"current", "vera-password"}, {"next", "vera-password-2"}}.dump(),
                  .headers = remote(token)})
                .status,
            200);
  // The password change above ended the viewer's sessions, so signing out needs a new one.
  const auto again = session_for(viewer);
  EXPECT_EQ(call({.method = "POST", .path = "/api/logout", .headers = remote(again)}).status, 204);
}

TEST_F(ConsoleAccounts, OwnAccountRules) {
  const auto viewer = seed_user("vic", "vic-password", "viewer");
  const auto admin = seed_user("ada", "ada-password", "admin");
  const auto vtoken = session_for(viewer);
  const auto atoken = session_for(admin);
  auto change = [&](const std::string& token, const std::string& id, json b) {
    return call({.method = "PUT", .path = "/api/users/" + id + "/password", .body = b.dump(), .headers = remote(token)})
        .status;
  };
  // Own password: the current one is required and checked.
  EXPECT_EQ(change(vtoken, viewer, {{"next", "vic-password-2"}}), 401);
  EXPECT_EQ(change(vtoken, viewer, {{"current", "nope-nope"}, {"next", "vic-password-2"}}), 401);
  EXPECT_EQ(change(vtoken, viewer, {{"current", nullptr}, {"next", "vic-password-2"}}), 401);
  EXPECT_EQ(change(vtoken, viewer, {{"current", "vic-password"}, {"next", "vic-password-2"}}), 200);
  // The change ends the account's sessions.
  EXPECT_EQ(get("/api/me", remote(vtoken)).status, 401);
  EXPECT_EQ(send("POST", "/api/login", {{"username", "vic"}, {"password", "vic-password"}}).status, 401);
  EXPECT_EQ(send("POST", "/api/login", {{"username", "vic"}, {"password", "vic-password-2"}}).status, 200);

  // An administrator cannot remove itself, and removes others.
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/" + admin, .headers = remote(atoken)}).status, 409);
  // For another person's account no current password is asked for.
  EXPECT_EQ(change(atoken, viewer, {{"next", "set-by-admin"}}), 200);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/" + viewer, .headers = remote(atoken)}).status, 200);

  // The built-in principal has no account: the own-account branch never applies.
  EXPECT_EQ(call({.method = "PUT", .path = "/api/users/" + admin + "/password",
                  .body = json{{"next", "desktop-set"}}.dump()})
                .status,
            200);
}

TEST_F(ConsoleAccounts, UserAdministration) {
  EXPECT_EQ(get("/api/users").body, "[]");
  auto create = [&](json b) { return send("POST", "/api/users", b); };
  auto bob = create({{"username", "bob"}, {"password", "password1"}});
  ASSERT_EQ(bob.status, 200);
  auto bob_body = json::parse(bob.body);
  EXPECT_TRUE(bob.body.starts_with(R"({"id":)")) << bob.body;
  EXPECT_EQ(bob_body["role"], "admin");  // the default
  EXPECT_EQ(bob_body["id"].get<std::string>().size(), 36u);
  ASSERT_EQ(create({{"username", "Alice"}, {"password", "password2"}, {"role", "viewer"}}).status, 200);

  struct Case {
    json body;
    int status;
  };
  // Names are unique without regard to case, so "Bob" clashes with "bob". Roles are
  // case-sensitive, and an explicit null is refused rather than replaced by the default, which
  // applies only when the member is absent. A name of 64 characters is the longest accepted.
  const Case cases[] = {
      {{{"username", "Bob"}, {"password", "password3"}}, 409},
      {{{"username", "carl"}, {"password", "password3"}, {"role", "Admin"}}, 422},
      {{{"username", "carl"}, {"password", "password3"}, {"role", nullptr}}, 422},
      {{{"username", std::string(65, 'c')}, {"password", "password3"}}, 422},
      {{{"username", "carl"}, {"password", "1234567"}}, 422},
      {{{"username", std::string(64, 'c')}, {"password", "password3"}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.body).status, c.status) << c.body.dump();

  // Three accounts exist: bob, Alice and the name of 64 c's. Alice was created second but comes
  // first, so the list is ordered by name and not by creation.
  auto list = json::parse(get("/api/users").body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["username"], "Alice");
  EXPECT_EQ(list[1]["username"], "bob");
  EXPECT_TRUE(list[0]["last_login_at"].is_null());
  EXPECT_TRUE(get("/api/users").body.starts_with(R"([{"id":)"));

  // Password changes: length first, then existence.
  const auto missing = "/api/users/no-such-id/password";
  EXPECT_EQ(send("PUT", missing, {{"next", "1234567"}}).status, 422);
  EXPECT_EQ(send("PUT", missing, {{"next", "12345678"}}).status, 404);
  const auto bob_id = bob_body["id"].get<std::string>();
  EXPECT_EQ(send("PUT", "/api/users/" + bob_id + "/password", {{"next", "new-bob-password"}}).status, 200);
  EXPECT_EQ(send("POST", "/api/login", {{"username", "bob"}, {"password", "password1"}}).status, 401);
  EXPECT_EQ(send("POST", "/api/login", {{"username", "bob"}, {"password", "new-bob-password"}}).status, 200);

  EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/no-such-id"}).status, 404);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/" + bob_id}).status, 200);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/" + bob_id}).status, 404);
  // Removes whatever accounts are left. With none remaining, setup-status asks for setup again, so
  // that answer follows the table and is not a flag set once.
  for (const auto& row : json::parse(get("/api/users").body)) {
    EXPECT_EQ(call({.method = "DELETE", .path = "/api/users/" + row["id"].get<std::string>()}).status, 200);
  }
  EXPECT_EQ(get("/api/setup-status").body, R"({"needs_setup":true})");
  EXPECT_EQ(logs().find("password1"), std::string::npos);
}

TEST_F(ConsoleAccounts, ApiKeysLifecycle) {
  EXPECT_EQ(get("/api/keys").body, "[]");  // the Desktop chat key row is hidden

  auto created = send("POST", "/api/keys", {{"name", "ci"}, {"ignored", true}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("cache-control"), "no-store");
  auto body = json::parse(created.body);
  const auto key = body["key"].get<std::string>();
  const auto id = body["id"].get<std::string>();
  EXPECT_TRUE(created.body.starts_with(R"({"id":)")) << created.body;
  EXPECT_EQ(body["name"], "ci");
  // After the prefix come 32 hex digits (12 + 1 + 3 + 1 + 15). The fixed 4 and the digit from 8,
  // 9, a or b sit where a version 4 UUID without hyphens has its version and variant.
  EXPECT_TRUE(std::regex_match(key, std::regex("sk-orvane-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << key;
  EXPECT_EQ(scalar("SELECT key_hash FROM api_keys WHERE id = '" + id + "'"), orvane_core::crypto::sha256_hex(key));
  // The plain key must not appear in any stored column checked here; the creation answer is where
  // the client receives it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_keys WHERE key_hash = '" + key + "' OR name = '" + key + "'"), "0");

  auto list = json::parse(get("/api/keys").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["is_active"], true);
  // An exact member count, so a field added to the list, such as the hash, would fail this test.
  EXPECT_EQ(list[0].size(), 4u);
  EXPECT_TRUE(get("/api/keys").body.starts_with(R"([{"id":)"));

  // The new key works on /v1 at once (and is now cached there).
  const std::vector<std::string> with_key = {"Authorization: Bearer " + key};
  EXPECT_EQ(get("/v1/models", with_key).status, 200);
  EXPECT_EQ(get("/v1/models", with_key).status, 200);

  // An audit row of the key survives its revocation, detached.
  ASSERT_EQ(exec("INSERT INTO audit_logs (id, ts, model_id, server_id, api_key_id) VALUES "
                                      "(1, '2025-01-01T00:00:00+00:00', 'm', 's', '" + id + "')"),
            "");
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/keys/" + id}).status, 200);
  // The two requests above put the key into the auth cache. A 401 here shows that revocation also
  // takes effect for a cached key and does not wait for the entry to expire.
  EXPECT_EQ(get("/v1/models", with_key).status, 401);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/keys/" + id}).status, 404);
  // One audit row remains and its api_key_id is null, hence "1 1". MAX over a single row is just
  // that row's value.
  EXPECT_EQ(scalar("SELECT COUNT(*) || ' ' || (MAX(api_key_id) IS NULL) FROM audit_logs"), "1 1");

  // The Desktop chat key cannot be revoked.
  const std::string desktop(console::chat::DESKTOP_CHAT_API_KEY_ID);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/keys/" + desktop}).status, 403);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM api_keys WHERE id = '" + desktop + "'"), "1");

  EXPECT_EQ(logs().find(key), std::string::npos);
}

TEST_F(ConsoleAccounts, ApiKeyNames) {
  struct Case {
    std::string body;
    int status;
  };
  const std::string three_byte = "\xe2\x82\xac";  // one character, three bytes
  std::string name43;
  // 43 characters of 3 bytes make 129 bytes, one over the limit. The 422 below shows that the
  // limit of 128 counts bytes and not characters.
  for (int i = 0; i < 43; ++i) name43 += three_byte;
  // A name of blanks is accepted as it stands, and names need not be unique, as the two "twin"
  // rows show. A member given twice in one object is refused instead of the last one winning.
  const Case cases[] = {
      {json{{"name", std::string(128, 'n')}}.dump(), 200},
      {json{{"name", std::string(129, 'n')}}.dump(), 422},
      {json{{"name", name43}}.dump(), 422},
      {json{{"name", ""}}.dump(), 422},
      {json{{"name", "   "}}.dump(), 200},
      {json{{"name", "twin"}}.dump(), 200},
      {json{{"name", "twin"}}.dump(), 200},
      {"{}", 422},
      {R"({"name":5})", 422},
      {R"({"name":"a","name":"b"})", 422},
      {"[\"name\"]", 422},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call({.method = "POST", .path = "/api/keys", .body = c.body}).status, c.status) << c.body;
  }
  EXPECT_EQ(orvane_test::http(base_ + "/api/keys", {.method = "POST", .body = R"({"name":"x"})"}).status, 415);
  auto list = json::parse(get("/api/keys").body);
  // The four rows that ended in 200: the name of 128 characters, the blanks and the two twins. The
  // Desktop chat key is not listed.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT id) || ' ' || COUNT(DISTINCT key_hash) FROM api_keys WHERE name = 'twin'"),
            "2 2");
}

TEST_F(ConsoleAccounts, SettingsRoundTripWithSealedProviderKey) {
  EXPECT_EQ(get("/api/settings").body, "[]");
  const std::string secret = "sk-provider-secret-value";
  ASSERT_EQ(send("PUT", "/api/settings/providers.openai.api_key", {{"value", secret}}).status, 200);
  // Read from the table and not through the route, because the route would show true in place of
  // the value.
  const auto stored = json::parse(scalar("SELECT value FROM settings WHERE key = 'providers.openai.api_key'"));
  EXPECT_EQ(stored["alg"], "aes-256-gcm");
  EXPECT_EQ(master_key_of('1')->decrypt(stored).value(), secret);

  auto one = get("/api/settings/providers.openai.api_key");
  ASSERT_EQ(one.status, 200);
  auto row = json::parse(one.body);
  // A stored provider key is shown as true, meaning one is set; the text itself is not returned.
  // The "undecryptable" member appears only when it applies, so here it must be absent.
  EXPECT_EQ(row["value"], true);
  EXPECT_FALSE(row.contains("undecryptable"));
  EXPECT_TRUE(one.body.starts_with(R"({"key":"providers.openai.api_key","value":true,"updated_at":)")) << one.body;

  // Object members are stored and answered in name order.
  ASSERT_EQ(call({.method = "PUT", .path = "/api/settings/hw.system_info",
                  .body = R"({"value":{"total_ram_gb":64,"chip":"M3","gpu_cores":30}})"})
                .status,
            200);
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'hw.system_info'"),
            R"({"chip":"M3","gpu_cores":30,"total_ram_gb":64})");
  // An explicit null is a value and is stored as the JSON text null. Leaving "value" out is
  // refused with 422, as shown further down.
  ASSERT_EQ(send("PUT", "/api/settings/Zeta", {{"value", nullptr}}).status, 200);
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'Zeta'"), "null");
  // Inserted directly, since the route stores JSON. One unreadable row must not break the list,
  // which shows it as plain text.
  ASSERT_EQ(exec("INSERT INTO settings (key, value) VALUES ('raw', 'not json {')"), "");

  auto all = json::parse(get("/api/settings").body);
  std::vector<std::string> keys;
  for (const auto& r : all) keys.push_back(r["key"]);
  // Keys sort by byte value, so the capital Z comes before every lowercase key.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "hw.system_info", "providers.openai.api_key", "raw"}));
  EXPECT_EQ(all[1]["value"], (json{{"chip", "M3"}, {"gpu_cores", 30}, {"total_ram_gb", 64}}));
  EXPECT_EQ(all[3]["value"], "not json {");
  EXPECT_EQ(get("/api/settings").body.find(secret), std::string::npos);

  // Body refusals, missing keys, deletes.
  EXPECT_EQ(call({.method = "PUT", .path = "/api/settings/x", .body = "{}"}).status, 422);
  EXPECT_EQ(call({.method = "PUT", .path = "/api/settings/x", .body = "{oops"}).status, 400);
  EXPECT_EQ(get("/api/settings/missing").status, 404);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/settings/missing"}).status, 404);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/settings/raw"}).status, 200);
  EXPECT_EQ(call({.method = "DELETE", .path = "/api/settings/raw"}).status, 404);

  // A different master key cannot open the stored envelope; no key at all
  // cannot tell.
  start(master_key_of('2'));
  row = json::parse(get("/api/settings/providers.openai.api_key").body);
  EXPECT_EQ(row["value"], true);
  EXPECT_EQ(row["undecryptable"], true);
  start(nullptr);
  row = json::parse(get("/api/settings/providers.openai.api_key").body);
  EXPECT_EQ(row["value"], true);
  EXPECT_FALSE(row.contains("undecryptable"));

  // Without a master key a provider key is refused, and the old value stays.
  const auto before = scalar("SELECT value FROM settings WHERE key = 'providers.openai.api_key'");
  EXPECT_EQ(send("PUT", "/api/settings/providers.openai.api_key", {{"value", "another-secret"}}).status, 500);
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'providers.openai.api_key'"), before);
  EXPECT_NE(logs().find("ORVANE_MASTER_KEY env var is not set"), std::string::npos);
  // The empty string clears a provider key without encryption.
  EXPECT_EQ(send("PUT", "/api/settings/providers.openai.api_key", {{"value", ""}}).status, 200);
  // Clearing keeps the row and stores the JSON text of an empty string, two quote characters; the
  // route then shows false. This server has no master key, so a 200 means that nothing had to be
  // sealed.
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE key = 'providers.openai.api_key'"), "\"\"");
  EXPECT_EQ(json::parse(get("/api/settings/providers.openai.api_key").body)["value"], false);

  for (const auto& s : {secret, std::string("another-secret")}) EXPECT_EQ(logs().find(s), std::string::npos) << s;
}

TEST_F(ConsoleAccounts, MaskingTable) {
  const auto& st = *state_;
  auto envelope = st.master_key->encrypt("k").value();
  // The same text sealed under another key: a valid envelope that the server's key cannot open.
  auto foreign = master_key_of('9')->encrypt("k").value();
  struct Case {
    std::string key;
    json stored;
    json shown;
    bool undecryptable;
  };
  // A key is masked when it begins with "providers." and ends with ".api_key", in lowercase; in
  // "providers.api_key" both share one dot. An envelope or a non-empty string shows as true, while
  // an empty string, null, number, boolean, array or other object shows as false. Only an envelope
  // that fails to open is marked undecryptable. Other keys pass through unchanged.
  const Case cases[] = {
      {"providers.a.api_key", envelope, true, false},
      {"providers.a.api_key", foreign, true, true},
      {"providers.a.api_key", "plain-text-key", true, false},
      {"providers.a.api_key", "", false, false},
      {"providers.a.api_key", nullptr, false, false},
      {"providers.a.api_key", 5, false, false},
      {"providers.a.api_key", false, false, false},
      {"providers.a.api_key", json::array({"x"}), false, false},
      {"providers.a.api_key", json{{"alg", "other"}}, false, false},
      {"providers.api_key", "k", true, false},
      {"Providers.a.api_key", "k", "k", false},
      {"providers.a.API_KEY", "k", "k", false},
      {"providers.a.default_params", json{{"t", 1}}, json{{"t", 1}}, false},
      {"desktop.port", 8181, 8181, false},
  };
  for (const auto& c : cases) {
    auto m = console::settings::mask_if_sensitive(c.key, c.stored, st);
    EXPECT_EQ(m.value, c.shown) << c.key << " " << c.stored.dump();
    EXPECT_EQ(m.undecryptable, c.undecryptable) << c.key << " " << c.stored.dump();
  }
  EXPECT_EQ(console::settings::parse_stored("{\"a\":1}"), (json{{"a", 1}}));
  // Text that does not parse as JSON comes back as a string value instead of an error.
  EXPECT_EQ(console::settings::parse_stored("nope"), json("nope"));
}

TEST_F(ConsoleAccounts, SensitiveKeyFormsOnWrite) {
  struct Case {
    std::string key;
    json value;
    bool sealed;
  };
  // Sealing needs both a sensitive key and a string value. An object shaped like an envelope and
  // the number 42 are stored as sent, and "API_KEY" in capitals is not sensitive. Two rows share a
  // key, so the later PUT overwrites the earlier value.
  const Case cases[] = {
      {"providers.api_key", "k1", true},
      {"providers.a.api_key", json{{"alg", "aes-256-gcm"}, {"ct", "x"}, {"n", "y"}, {"v", 1}}, false},
      {"providers.a.API_KEY", "k2", false},
      {"providers.a.api_key", 42, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(send("PUT", "/api/settings/" + c.key, {{"value", c.value}}).status, 200) << c.key;
    auto stored = json::parse(scalar("SELECT value FROM settings WHERE key = '" + c.key + "'"));
    if (c.sealed) {
      EXPECT_EQ(stored["alg"], "aes-256-gcm") << c.key;
    } else {
      EXPECT_EQ(stored, c.value) << c.key;
    }
  }
}

TEST_F(ConsoleAccounts, CompanionUploadsWithoutCredentials) {
  // The companion calls from this machine without an Authorization header.
  auto r = call({.method = "PUT", .path = "/api/settings/hw.system_info",
                 .body = R"({"value":{"chip":"M2","eff_cores":4,"gpu_cores":10,"perf_cores":8,"total_ram_gb":16}})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(get("/api/me").body), (json{{"role", "admin"}, {"user_id", nullptr}, {"username", "desktop"}}));
  // From elsewhere the same request is refused.
  EXPECT_EQ(call({.method = "PUT", .path = "/api/settings/hw.system_info", .body = R"({"value":1})",
                  .headers = {"Host: gw.lan"}})
                .status,
            401);
}

// A database that fails under a route: a bare 500 after exactly one ERROR
// event naming the route's step, with SQLite's result code and text.
TEST_F(ConsoleAccounts, DatabaseFailuresAreBareStatusesWithOneErrorEvent) {
  const std::string user = seed_user("ann", "correct horse 1");
  // Renaming the tables makes each route's own statement fail with "no such table" while the
  // connection still works. The calls carry no token, so the gate admits them as the desktop
  // administrator and the failure is left to the route.
  ASSERT_EQ(exec("ALTER TABLE api_keys RENAME TO api_keys_gone; ALTER TABLE settings RENAME TO settings_gone; "
                 "ALTER TABLE console_users RENAME TO console_users_gone"),
            "");
  struct Case {
    Call call;
    std::string line;  // the ERROR event, up to the error text
    std::string table;
    std::string after;  // what follows the error text; empty: the line ends there
  };
  const std::vector<Case> cases = {
      {{.path = "/api/keys"}, "orvane_standalone::console::keys: /api/keys list failed", "api_keys", ""},
      {{.method = "POST", .path = "/api/keys", .body = R"({"name":"ci"})"},
       "orvane_standalone::console::keys: /api/keys create failed", "api_keys", ""},
      {{.method = "DELETE", .path = "/api/keys/k1"}, "orvane_standalone::console::keys: /api/keys delete failed",
       "api_keys", " id=k1"},
      {{.path = "/api/settings"}, "orvane_standalone::console::settings: /api/settings list failed", "settings", ""},
      {{.path = "/api/settings/a.b"}, "orvane_standalone::console::settings: /api/settings get failed", "settings",
       " key=a.b"},
      {{.method = "PUT", .path = "/api/settings/a.b", .body = R"({"value":1})"},
       "orvane_standalone::console::settings: /api/settings put failed", "settings", " key=a.b"},
      {{.method = "DELETE", .path = "/api/settings/a.b"},
       "orvane_standalone::console::settings: /api/settings delete failed", "settings", " key=a.b"},
      {{.path = "/api/setup-status"}, "orvane_standalone::console::users: /api/setup-status query failed",
       "console_users", ""},
      {{.path = "/api/users"}, "orvane_standalone::console::users_admin: /api/users list query failed",
       "console_users", ""},
      {{.method = "DELETE", .path = "/api/users/" + user},
       "orvane_standalone::console::users_admin: delete user failed", "console_users", " id=" + user},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because the check below expects exactly one ERROR event from this one
    // request.
    log_.clear();
    auto r = call(c.call);
    EXPECT_EQ(r.status, 500) << c.line;
    EXPECT_EQ(r.body, "") << c.line;
    const auto errors = log_.matching(" ERROR ");
    ASSERT_EQ(errors.size(), 1u) << c.line << "\n" << logs();
    const std::string expected =
        c.line + " error=error returned from database: (code: 1) no such table: " + c.table;
    const auto at = errors[0].find(expected);
    ASSERT_NE(at, std::string::npos) << errors[0];
    // What remains after the error text must match exactly. For DELETE /api/keys/k1 the line ends
    // in "no such table: api_keys id=k1"; for a list route nothing may follow the table name.
    EXPECT_EQ(errors[0].substr(at + expected.size()), c.after) << errors[0];
  }
}

TEST_F(ConsoleAccounts, EveryConsoleRouteIsGated) {
  // Enumerates the router's own tables, so a new route that forgets its gate
  // fails here. Only these console routes are public.
  const std::set<std::pair<std::string, std::string>> open = {{"GET", "/api/setup-status"}, {"POST", "/api/login"}};
  const std::vector<std::string> far = {"Host: gw.lan"};
  std::size_t gated = 0;
  // Each route is checked twice: the access it declares in its area, and for gated console routes
  // also the answer a remote request without credentials really gets.
  for (const auto& area : routes::areas(*state_)) {
    for (const auto& route : area.routes) {
      const std::string name = route.method + " " + route.pattern;
      if (route.pattern.starts_with("/v1/")) {
        EXPECT_EQ(route.access, routes::Access::api_key) << name;
        continue;
      }
      if (!route.pattern.starts_with("/api/")) continue;
      if (open.contains({route.method, route.pattern})) {
        EXPECT_EQ(route.access, routes::Access::open) << name;
        continue;
      }
      EXPECT_EQ(route.access, routes::Access::gate) << name;
      // And the router really refuses it: every parameter becomes "x".
      const std::string path = std::regex_replace(route.pattern, std::regex(":[a-z_]+"), "x");
      auto r = call({.method = route.method, .path = path, .body = "{}", .headers = far});
      EXPECT_EQ(r.status, 401) << name;
      EXPECT_EQ(r.body, "") << name;
      ++gated;
    }
  }
  // A minimum count, so the test cannot pass because the tables were empty or the prefixes no
  // longer matched.
  EXPECT_GE(gated, 20u);
  // The public ones stay public.
  EXPECT_EQ(call({.path = "/api/setup-status", .headers = far}).status, 200);
  EXPECT_EQ(call({.method = "POST", .path = "/api/login", .body = R"({"username":"x","password":"y"})", .headers = far})
                .status,
            401);
  // A method the path does not have is refused by the gate before its 405.
  EXPECT_EQ(call({.method = "PATCH", .path = "/api/users", .headers = far}).status, 401);
  EXPECT_EQ(call({.method = "PATCH", .path = "/api/users"}).status, 405);
}

// ---- The gate with session tokens, by direct calls -------------------------------

TEST_F(ConsoleAccounts, GateResolvesSessionTokens) {
  start(master_key_of('1'), "console-token-1");
  const auto viewer = seed_user("gina", "gina-password", "viewer");
  const auto admin = seed_user("hank", "hank-password", "admin");
  const auto vtoken = session_for(viewer);
  const auto atoken = session_for(admin);
  const auto stale = sessions::random_token();
  ASSERT_EQ(exec("INSERT INTO console_sessions (token_hash, user_id, expires_at) VALUES ('" +
                                          sessions::token_hash(stale) + "', '" + admin +
                                          "', '2000-01-01T00:00:00+00:00')"),
            "");

  auto request = [](std::string peer, std::string host, std::optional<std::string> authz) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/api/users";
    r.peer = http::Peer{std::move(peer), 4444};
    r.headers.add("Host", std::move(host));
    if (authz) r.headers.add("Authorization", *authz);
    return r;
  };
  struct Case {
    const char* name;
    http::Request req;
    int refused;  // 0: admitted
    std::optional<std::string> user_id;
    // Not read for refused rows, since the loop moves on when there is no principal; there the
    // value is just a filler.
    cauth::ConsoleRole role;
  };
  // A remote request needs a live session or the console token; everything else gets 401. A local
  // request with an unknown or expired token is still admitted as the desktop administrator. A
  // live session takes precedence over local admission, so the local viewer stays a viewer and is
  // not raised to administrator.
  Case cases[] = {
      {"remote viewer session", request("192.0.2.7", "gw.lan", "Bearer " + vtoken), 0, viewer, cauth::ConsoleRole::viewer},
      {"remote admin session", request("192.0.2.7", "gw.lan", "Bearer " + atoken), 0, admin, cauth::ConsoleRole::admin},
      {"session with trailing blank", request("192.0.2.7", "gw.lan", "Bearer " + atoken + " "), 0, admin,
       cauth::ConsoleRole::admin},
      {"local viewer session", request("127.0.0.1", "127.0.0.1", "Bearer " + vtoken), 0, viewer,
       cauth::ConsoleRole::viewer},
      {"remote expired session", request("192.0.2.7", "gw.lan", "Bearer " + stale), 401, std::nullopt,
       cauth::ConsoleRole::admin},
      {"remote unknown token", request("192.0.2.7", "gw.lan", "Bearer " + hex64('a')), 401, std::nullopt,
       cauth::ConsoleRole::admin},
      {"remote lowercase scheme", request("192.0.2.7", "gw.lan", "bearer " + vtoken), 401, std::nullopt,
       cauth::ConsoleRole::admin},
      {"remote hash as token", request("192.0.2.7", "gw.lan", "Bearer " + sessions::token_hash(vtoken)), 401,
       std::nullopt, cauth::ConsoleRole::admin},
      {"remote console token", request("192.0.2.7", "gw.lan", "Bearer console-token-1"), 0, std::nullopt,
       cauth::ConsoleRole::admin},
      {"remote nothing", request("192.0.2.7", "gw.lan", std::nullopt), 401, std::nullopt, cauth::ConsoleRole::admin},
      {"local unknown token", request("127.0.0.1", "localhost:8181", "Bearer " + hex64('b')), 0, std::nullopt,
       cauth::ConsoleRole::admin},
      {"local expired session", request("127.0.0.1", "localhost:8181", "Bearer " + stale), 0, std::nullopt,
       cauth::ConsoleRole::admin},
  };
  for (auto& c : cases) {
    const int refused = run_gate(c.req);
    EXPECT_EQ(refused, c.refused) << c.name;
    const auto* p = c.req.extensions.get<cauth::Principal>();
    // A principal must be present exactly when the gate admitted the request, so later handlers
    // can rely on finding one and a refused request never carries one.
    ASSERT_EQ(p != nullptr, c.refused == 0) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->user_id, c.user_id) << c.name;
    EXPECT_EQ(p->role, c.role) << c.name;
    // A session takes its account's name. Without a user id, which covers both the console token
    // and local admission, the name is "desktop".
    EXPECT_EQ(p->username, c.user_id == viewer ? "gina" : c.user_id == admin ? "hank" : "desktop") << c.name;
  }

  // A role changed in the table applies to the next request.
  ASSERT_EQ(exec("UPDATE console_users SET role = 'viewer' WHERE id = '" + admin + "'"), "");
  // A new request, because those in the table already carry the principal from their first pass.
  // The session token is unchanged, so the new role must have been read from console_users and not
  // from the session.
  auto r = request("192.0.2.7", "gw.lan", "Bearer " + atoken);
  EXPECT_EQ(run_gate(r), 0);
  EXPECT_EQ(r.extensions.get<cauth::Principal>()->role, cauth::ConsoleRole::viewer);

  for (const auto& t : {vtoken, atoken, stale}) EXPECT_EQ(logs().find(t), std::string::npos);
}
