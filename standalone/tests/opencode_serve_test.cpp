// The OpenCode agent server: executable lookup, model list, session address,
// the agent's key, and start/status/stop against a stand-in `opencode` that
// records what it was given.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_fixture.hpp"
#include "core/src/auth/auth.hpp"
#include "core/src/crypto/base64.hpp"
#include "db_fixture.hpp"
#include "standalone/src/console/agents/opencode_serve.hpp"

namespace serve = orvane_standalone::console::opencode_serve;
namespace fs = std::filesystem;
using nlohmann::json;
using orvane_test::read_file;
using orvane_test::write_file;
using namespace std::chrono_literals;

namespace {

// Views the string's bytes as unsigned 8-bit values without copying them, which is the form the
// encoder takes. The tests use it to build the workspace part of an expected session address.
std::string b64(const std::string& s) {
  return orvane_core::crypto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Holds 127.0.0.1:19881, waiting while another test holds it. Every test
// that starts an agent does, so no agent under test is ever given the
// preferred port: one agent's reservation closes before its child binds, and
// a test in another process taking the port in between would make the child
// fail.
class PreferredPortHold {
 public:
  // Tries again every 20 ms for up to 120 seconds. On success it returns with fd_ open, and that
  // open descriptor is what holds the port. A failed attempt closes its socket and sets fd_ back
  // to -1, so the destructor cannot close a stale number.
  PreferredPortHold() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Close-on-exec keeps this socket out of the agent that the test process starts. Without it
      // the held port would pass to the child and appear among the descriptors that
      // StartStatusStop checks.
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(serve::kPreferredPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(20ms);
    }
    // This failure is not fatal: the test is marked as failed but its body still runs, without the
    // port being held.
    ADD_FAILURE() << "port " << serve::kPreferredPort << " stayed taken";
  }
  ~PreferredPortHold() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
// counts as existing, so a false result means that an ended child was also reaped.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

} // namespace

TEST(OpenCodeServe, LastPathLine) {
  struct Case {
    std::string out;
    std::optional<std::string> line;
  };
  // In the second case the last two lines hold nothing but blanks, so the choice moves back to the
  // indented path and both of its ends are trimmed. Text made up of blank lines gives no value
  // rather than an empty string, and the last line needs no line feed, as "a\nb" shows.
  const Case cases[] = {
      {"/usr/bin/opencode\n", "/usr/bin/opencode"},
      {"Welcome!\r\nmotd\n  /opt/oc/opencode  \n\n  \n", "/opt/oc/opencode"},
      {"", std::nullopt},
      {"\n \n\t\n", std::nullopt},
      {"a\nb", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve::last_path_line(c.out), c.line) << c.out;
}

TEST(OpenCodeServe, SessionAddress) {
  const std::string dir = "/home/u/.local/share/orvane/workspace";
  // The directory comes from the reply, is base64-encoded and stands between the port and the
  // session id. The additional "extra" member must not disturb the reading.
  EXPECT_EQ(serve::session_url_from_reply(4242, R"({"data":{"id":"ses_1","location":{"directory":")" + dir +
                                                     R"("},"extra":1}})"),
            "http://127.0.0.1:4242/" + b64(dir) + "/session/ses_1");
  // Each of these must give no value instead of throwing: text that is not JSON, a top level that
  // is not an object, a missing location or directory, and an id or directory that is a number.
  for (const std::string bad : {"", "<html>", "[]", R"({"data":{"id":"s"}})", R"({"data":{"id":"s","location":{}}})",
                                R"({"data":{"id":1,"location":{"directory":"/"}}})",
                                R"({"data":{"id":"s","location":{"directory":7}}})"}) {
    EXPECT_EQ(serve::session_url_from_reply(1, bad), std::nullopt) << bad;
  }
}

TEST(OpenCodeServe, ExecutableLookup) {
  orvane_test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // The two copies lie in different folders, so the returned path tells which source supplied it.
  write_file(home / "onpath/opencode", "", true);
  write_file(home / "fromshell/opencode", "", true);
  ::setenv("PATH", (home.path() + "/nothing:" + home.path() + "/onpath").c_str(), 1);

  // The shell's last non-empty line names the executable, after noise.
  write_file(home / "noisy-sh",
             "#!/bin/sh\necho \"$@\" > \"$HOME/shell-args\"\necho 'Welcome back'\necho '" + home.path() +
                 "/fromshell/opencode'\necho ''\n",
             true);
  ::setenv("SHELL", (home / "noisy-sh").c_str(), 1);
  // PATH also leads to a usable copy at this point, so this result shows that the shell's answer
  // ranks above PATH.
  EXPECT_EQ(serve::find_opencode(), home.path() + "/fromshell/opencode");
  // The script records its arguments joined by blanks. The shell is asked as a login and
  // interactive shell, so that the user's own startup files can extend the path before the lookup
  // runs.
  EXPECT_EQ(read_file(home / "shell-args"), "-l -i -c command -v opencode\n");

  // A last line naming nothing falls through to PATH, earlier lines unused.
  write_file(home / "stale-sh",
             "#!/bin/sh\necho '" + home.path() + "/fromshell/opencode'\necho /nonexistent/opencode\n", true);
  ::setenv("SHELL", (home / "stale-sh").c_str(), 1);
  // The script prints a usable path first and a missing one last. Getting the PATH copy shows that
  // the lookup does not go back to earlier lines.
  EXPECT_EQ(serve::find_opencode(), home.path() + "/onpath/opencode");

  // A shell that fails, or hangs past the limit, falls through as well.
  write_file(home / "fail-sh", "#!/bin/sh\necho " + home.path() + "/fromshell/opencode\nexit 1\n", true);
  ::setenv("SHELL", (home / "fail-sh").c_str(), 1);
  // The script prints a usable path but exits with 1, so the exit status decides and the output is
  // dropped.
  EXPECT_EQ(serve::find_opencode(), home.path() + "/onpath/opencode");
  write_file(home / "hang-sh", "#!/bin/sh\nsleep 30\n", true);
  ::setenv("SHELL", (home / "hang-sh").c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // The limit is 300 ms while the script sleeps for 30 seconds. The 10 second bound below leaves
  // room for a slow machine, yet still fails if the lookup waits for the script to finish.
  EXPECT_EQ(serve::find_opencode(300ms), home.path() + "/onpath/opencode");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // The companion's copy wins over everything.
  write_file(home / ".local/share/orvane/companions/opencode", "", true);
  // SHELL still names the hanging script and PATH still holds a copy, yet the companion's path is
  // the one returned.
  EXPECT_EQ(serve::find_opencode(), home.path() + "/.local/share/orvane/companions/opencode");
  // Removed so that the last check has no source left. A shell that cannot be run must then end in
  // no value, not in an error.
  fs::remove(home / ".local/share/orvane/companions/opencode");

  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("SHELL", "/nonexistent/shell", 1);
  EXPECT_EQ(serve::find_opencode(), std::nullopt);
}

class OpenCodeAgent : public orvane_test::AgentServer {
 protected:
  void SetUp() override {
    orvane_test::AgentServer::SetUp();
    ::setenv("ORVANE_MASTER_KEY", std::string(64, 'a').c_str(), 1);
    ::setenv("ORVANE_CONSOLE_TOKEN", std::string(64, 'b').c_str(), 1);
    ::setenv("ORVANE_VAULT_DEV_PASSWORD", "vault-pw", 1);
    ::setenv("FAKE_OPENCODE_RECORD", (home() / "record.json").c_str(), 1);
    ::setenv("FAKE_OPENCODE_MODE", "normal", 1);
  }
  void TearDown() override {
    // Stops the agent before the base class tears down, while the server can still answer, so that
    // no child outlives its test. This is harmless after a test that already stopped it, because a
    // stop with nothing running also answers 200.
    post("/api/opencode-agent/stop");
    orvane_test::AgentServer::TearDown();
  }

  void install_fake() {
    const fs::path copy = data_root() / "companions/opencode";
    fs::create_directories(copy.parent_path());
    fs::create_symlink(ORVANE_FAKE_OPENCODE, copy);
  }
  // Reads the file again on each call. A new child writes its own record over the old one, so keep
  // the result if the earlier pid is needed later.
  json record() { return json::parse(read_file(home() / "record.json")); }
  void set_models(std::map<std::string, orvane_standalone::health::ProviderConfig> configs) {
    state_->provider_configs->store(std::move(configs));
  }
  std::string workspace() const { return (data_root() / "workspace").string(); }

  // As a member it is built before SetUp and destroyed after TearDown, so the port stays held
  // until the agent has been stopped.
  PreferredPortHold hold_;
};

TEST_F(OpenCodeAgent, ModelsOfferedUnderTheirRoutedNames) {
  orvane_standalone::health::ProviderConfig local;
  local.available_models = {"qwen-7b"};
  local.default_model = "qwen-7b";
  orvane_standalone::health::ProviderConfig cloud;
  // One model of each kind: an ordinary one, the default, one named like its provider, and a
  // disabled one.
  cloud.available_models = {"gpt-4o", "gpt-4o-mini", "openai", "o3"};
  cloud.disabled_models = {"o3"};
  cloud.default_model = "gpt-4o-mini";
  set_models({{"qwen-7b", local}, {"openai", cloud}});
  const auto models = serve::collect_models(*state_);
  std::vector<std::string> ids;
  for (const auto& m : models) {
    ids.push_back(m.id);
    EXPECT_EQ(m.name, m.id);
  }
  // The disabled o3 is left out. The default gpt-4o-mini and the model called openai get no
  // prefixed id of their own and leave a single "openai", while gpt-4o becomes "openai__gpt-4o".
  // The local provider's default is offered under the provider's name, "qwen-7b".
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "openai__gpt-4o", "qwen-7b"}));
}

// The table keeps a hash of the key, so the readable key can be had again only from the managed
// file. Reuse therefore needs both: the key in the file and its row in the table.
TEST_F(OpenCodeAgent, OneKeyRowForTheAgentReusedWhileItWorks) {
  auto first = serve::agent_key(*state_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("sk-orvane-"));
  auto count = [&] { return scalar("SELECT count(*) FROM api_keys WHERE name = 'OpenCode Agent'"); };
  EXPECT_EQ(count(), "1");
  // Not in the managed file yet: a new one replaces the row.
  auto second = serve::agent_key(*state_);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(count(), "1");
  // Once the managed file holds it, it is reused.
  write_file(data_root() / "opencode/opencode.jsonc",
             R"({"provider": {"orvane": {"options": {"apiKey": ")" + *second + R"("}}}})");
  EXPECT_EQ(serve::agent_key(*state_), *second);
  // The row still carries the hash of the second key, so the reusing call did not replace it.
  EXPECT_EQ(scalar("SELECT key_hash FROM api_keys WHERE name = 'OpenCode Agent'"),
            orvane_core::auth::sha256_hex(*second));
  // Revoked: replaced.
  exec("DELETE FROM api_keys WHERE name = 'OpenCode Agent'");
  // The managed file still holds the second key here, but its row is gone. A key found in the file
  // alone is not enough.
  auto third = serve::agent_key(*state_);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  EXPECT_EQ(count(), "1");
}

TEST_F(OpenCodeAgent, StartStatusStop) {
  auto none = json_of(get("/api/opencode-agent/status"));
  EXPECT_EQ(none, (json{{"running", false}, {"ready", false}, {"port", nullptr}, {"installed", false},
                        {"workspace", workspace()}, {"session_url", nullptr}}));
  EXPECT_EQ(post("/api/opencode-agent/start").status, 404);
  // The missing executable is noticed before the managed folder is created, so a refused start
  // leaves nothing behind.
  EXPECT_FALSE(fs::exists(data_root() / "opencode"));

  install_fake();
  orvane_standalone::health::ProviderConfig local;
  local.available_models = {"qwen-7b"};
  local.default_model = "qwen-7b";
  set_models({{"qwen-7b", local}});

  auto started = post("/api/opencode-agent/start");
  ASSERT_EQ(started.status, 200) << started.body << logs();
  const auto s = json_of(started);
  const int port = s["port"];
  EXPECT_NE(port, serve::kPreferredPort);  // held by this test
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["workspace"], workspace());
  EXPECT_EQ(s["session_url"], "http://127.0.0.1:" + std::to_string(port) + "/" + b64(workspace()) + "/session/ses_fake1");
  // Compares the raw text because parsing loses the order of the members, which the reply is
  // expected to keep.
  EXPECT_TRUE(started.body.starts_with(R"({"running":true,"ready":true,"port":)")) << started.body;

  const auto rec = record();
  EXPECT_EQ(rec["argv"], (json{"serve", "--port", std::to_string(port), "--hostname", "127.0.0.1"}));
  EXPECT_EQ(rec["cwd"], workspace());
  EXPECT_EQ(rec["env"]["HOME"], home().string());
  // The child is pointed at the gateway's managed folder, not at the user's own OpenCode
  // configuration.
  EXPECT_EQ(rec["env"]["OPENCODE_CONFIG_DIR"], (data_root() / "opencode").string());
  // SetUp put all three into this process, so their absence from the child's record shows that
  // they were removed on the way.
  for (const char* secret : {"ORVANE_MASTER_KEY", "ORVANE_CONSOLE_TOKEN", "ORVANE_VAULT_DEV_PASSWORD"}) {
    EXPECT_FALSE(rec["env"].contains(secret)) << secret;
  }
  // Only the standard descriptors, all on /dev/null (the listing's own
  // descriptor aside): no socket and no database file of the gateway.
  for (const auto& [fd, target] : rec["fds"].items()) {
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else {
      EXPECT_TRUE(target.get<std::string>().starts_with("/proc/")) << fd << " -> " << target;
    }
  }
  // The session is created by posting an empty JSON object with a JSON content type.
  EXPECT_EQ(rec["session"], (json{{"content_type", "application/json"}, {"body", "{}"}}));

  // The managed configuration points at the gateway with a working key, and
  // holds neither the master key nor the console token.
  const std::string managed = read_file(data_root() / "opencode/opencode.jsonc");
  const auto doc = json::parse(managed);
  EXPECT_EQ(doc["provider"]["orvane"]["options"]["baseURL"], "http://127.0.0.1:8181/v1");
  EXPECT_EQ(doc["model"], "orvane/qwen-7b");
  // Hashes the key found in the file and looks for an active row with that hash, which ties the
  // written configuration to the database.
  EXPECT_EQ(scalar("SELECT count(*) FROM api_keys WHERE is_active = 1 AND key_hash = '" +
                                            orvane_core::auth::sha256_hex(doc["provider"]["orvane"]["options"]["apiKey"].get<std::string>()) +
                                            "'"),
            "1");
  // Searches the raw text, so a secret would be found under whatever member it was written.
  EXPECT_EQ(managed.find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(managed.find(std::string(64, 'b')), std::string::npos);
  EXPECT_NE(logs().find("opencode serve started on port " + std::to_string(port) + ", workspace " + workspace() +
                        ", session_url=http://127.0.0.1:"),
            std::string::npos);

  // A second start answers with the running agent and starts nothing.
  const int pid = rec["pid"];
  auto again = post("/api/opencode-agent/start");
  EXPECT_EQ(again.body, started.body);
  // A second child would have written its own pid into the record.
  EXPECT_EQ(record()["pid"], pid);
  EXPECT_EQ(get("/api/opencode-agent/status").body, started.body);

  auto stopped = post("/api/opencode-agent/stop");
  ASSERT_EQ(stopped.status, 200);
  // "installed" stays true after the stop, because it tells of the executable and not of the
  // process.
  EXPECT_EQ(json_of(stopped), (json{{"running", false}, {"ready", false}, {"port", nullptr}, {"installed", true},
                                    {"workspace", workspace()}, {"session_url", nullptr}}));
  EXPECT_FALSE(alive(pid));  // killed and reaped
  EXPECT_NE(logs().find("opencode serve stopped"), std::string::npos);
  EXPECT_EQ(post("/api/opencode-agent/stop").status, 200);
}

TEST_F(OpenCodeAgent, BodilessPostsFromAnotherOriginAreRefused) {
  install_fake();
  EXPECT_EQ(post("/api/opencode-agent/start", std::nullopt, {"Origin: http://evil.example"}).status, 401);
  EXPECT_FALSE(fs::exists(home() / "record.json"));
}

TEST_F(OpenCodeAgent, SessionReplyThatIsNotJson) {
  install_fake();
  ::setenv("FAKE_OPENCODE_MODE", "not-json", 1);
  auto started = post("/api/opencode-agent/start");
  // A failed session does not fail the start: the agent runs and only the session address is
  // missing.
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(json_of(started)["session_url"], nullptr);
  EXPECT_NE(logs().find("opencode: session creation failed — UI will show project picker"), std::string::npos);
  EXPECT_NE(logs().find("session_url=none"), std::string::npos);
  // No models: the managed file has none and no default.
  const auto doc = json::parse(read_file(data_root() / "opencode/opencode.jsonc"));
  EXPECT_EQ(doc["provider"]["orvane"]["models"], json::object());
  EXPECT_FALSE(doc.contains("model"));
}

TEST_F(OpenCodeAgent, ASessionCallLeftUnansweredIsMadeOnceMore) {
  install_fake();
  ::setenv("FAKE_OPENCODE_MODE", "hang-first-session", 1);
  auto started = post("/api/opencode-agent/start");
  ASSERT_EQ(started.status, 200);
  EXPECT_TRUE(json_of(started)["session_url"].is_string()) << started.body;
  EXPECT_EQ(record()["sessions"], 2);
}

TEST_F(OpenCodeAgent, AnAgentThatExitsIsCleared) {
  install_fake();
  ::setenv("FAKE_OPENCODE_MODE", "exit-after-session", 1);
  auto started = post("/api/opencode-agent/start");
  ASSERT_EQ(started.status, 200) << logs();
  // Read now, because the later start overwrites the record with the new child's pid.
  const int pid = record()["pid"];
  bool cleared = false;
  for (int i = 0; i < 600 && !cleared; ++i) {  // 60 s at most
    std::this_thread::sleep_for(100ms);
    cleared = json_of(get("/api/opencode-agent/status"))["running"] == false;
  }
  EXPECT_TRUE(cleared);
  EXPECT_FALSE(alive(pid));  // reaped, no zombie left
  EXPECT_NE(logs().find("has exited"), std::string::npos);

  // A start now runs a new agent.
  ::setenv("FAKE_OPENCODE_MODE", "normal", 1);
  auto next = post("/api/opencode-agent/start");
  ASSERT_EQ(next.status, 200);
  EXPECT_NE(record()["pid"], pid);
}

TEST_F(OpenCodeAgent, AChildThatExitsAtOnceNeverBecomesReady) {
  install_fake();
  ::setenv("FAKE_OPENCODE_MODE", "exit-now", 1);
  EXPECT_EQ(post("/api/opencode-agent/start").status, 504);
  // The log line tells this case from the timeout below, since both answer 504.
  EXPECT_NE(logs().find("exited before it became ready"), std::string::npos);
  EXPECT_EQ(json_of(get("/api/opencode-agent/status"))["running"], false);
}

TEST_F(OpenCodeAgent, AChildThatNeverListensIsKilledAfterFifteenSeconds) {
  install_fake();
  ::setenv("FAKE_OPENCODE_MODE", "never-listen", 1);
  // This call blocks for the whole waiting time, so the test takes about fifteen seconds.
  auto r = post("/api/opencode-agent/start");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "");
  const int pid = record()["pid"];
  // The child is already gone when the reply arrives, so a failed start leaves no process behind.
  EXPECT_FALSE(alive(pid));
  EXPECT_NE(logs().find("did not become ready in 15s"), std::string::npos);
  EXPECT_EQ(json_of(get("/api/opencode-agent/status"))["running"], false);
}

TEST_F(OpenCodeAgent, WithoutHomeTheChildGetsAnEmptyHomeAndAbsoluteFolders) {
  // The data root is then relative to the gateway's working folder.
  orvane_test::TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  ::unsetenv("HOME");
  // Built from the temporary folder as an absolute path, so the checks below fail if the gateway
  // reports or passes on a relative one.
  const fs::path root = fs::path(cwd.path()) / ".local/share/orvane";
  fs::create_directories(root / "companions");
  fs::create_symlink(ORVANE_FAKE_OPENCODE, root / "companions/opencode");
  auto started = post("/api/opencode-agent/start");
  // Put back before the first ASSERT, which leaves the test at once on failure and would otherwise
  // keep the whole process in a folder that is about to be removed.
  fs::current_path(before);
  ASSERT_EQ(started.status, 200) << logs();
  EXPECT_EQ(json_of(started)["workspace"], (root / "workspace").string());
  const auto rec = record();
  // HOME is present but empty in the child, which differs from not being set.
  EXPECT_EQ(rec["env"]["HOME"], "");
  EXPECT_EQ(rec["env"]["OPENCODE_CONFIG_DIR"], (root / "opencode").string());
  EXPECT_EQ(rec["cwd"], (root / "workspace").string());
  EXPECT_TRUE(fs::exists(root / "opencode/opencode.jsonc"));
}

TEST_F(OpenCodeAgent, AddToUserConfig) {
  // With no models configured there is nothing to add: the answer is 404 and the user's folder is
  // not created.
  EXPECT_EQ(post("/api/opencode-agent/add-to-user-config", json{{"base_url", "u"}, {"api_key", "k"}}).status, 404);
  EXPECT_FALSE(fs::exists(home() / ".config/opencode"));
  // There are still no models, yet a missing api_key gives 422, so the body is checked before the
  // models are.
  EXPECT_EQ(post("/api/opencode-agent/add-to-user-config", json{{"base_url", "u"}}).status, 422);

  orvane_standalone::health::ProviderConfig local;
  local.available_models = {"m1", "m2"};
  set_models({{"gw", local}});
  auto r = post("/api/opencode-agent/add-to-user-config", json{{"base_url", "http://127.0.0.1:8181/v1"}, {"api_key", "k"}});
  ASSERT_EQ(r.status, 200) << logs();
  const std::string path = (home() / ".config/opencode/opencode.jsonc").string();
  EXPECT_EQ(r.body, R"({"ok":true,"action":"created","configPath":")" + path + R"(","backupPath":null,"modelsAdded":2})");
  EXPECT_NE(logs().find("opencode: user config created at " + path + " (2 models, backup=none)"), std::string::npos);
  const auto doc = json::parse(read_file(path));
  // The provider has no default model here, so m1 is listed under its prefixed name.
  EXPECT_TRUE(doc["provider"]["orvane"]["models"].contains("gw__m1"));

  write_file(path, "[]");
  // An array is valid JSON but cannot take a provider entry, so the failure arises in the merge
  // and comes back as 500.
  EXPECT_EQ(post("/api/opencode-agent/add-to-user-config", json{{"base_url", "u"}, {"api_key", "k"}}).status, 500);
  EXPECT_NE(logs().find("opencode: add-to-user-config failed: config is not an object"), std::string::npos);
}
