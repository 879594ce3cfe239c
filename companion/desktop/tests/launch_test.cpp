// The companion launched end to end on the headless front end: the real
// gateway, the vault and its desktop password, the stand-in llama-server,
// termination by signal, and the sweep of leftover gateways.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "companion/app/src/preferences.hpp"
#include "tests/fixtures/fake_llama_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> setting(const std::string& db, const std::string& key) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return std::nullopt;
  }
  std::optional<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT value FROM settings WHERE key = ?1", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

bool healthy(int port) {
  orvane_test::HttpOptions o;
  o.timeout_ms = 1000;
  return orvane_test::http("http://127.0.0.1:" + std::to_string(port) + "/health", o).status == 200;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// True when a file in `dir` carries the name of a vault set aside.
bool any_archived_vault(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().find(".pre-authless-") != std::string::npos) return true;
  }
  return false;
}

// A port nothing listens on at this moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Still running: present and not a zombie.
bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  return !alive(pid);
}

// The companion's gateway: its child started with the gateway's command line.
std::optional<pid_t> gateway_child(pid_t companion) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(companion) + "/task", ec)) {
    std::istringstream in(slurp(task.path() / "children"));
    for (pid_t child = 0; in >> child;) {
      std::string command = slurp("/proc/" + std::to_string(child) + "/cmdline");
      for (char& c : command) {
        if (c == '\0') c = ' ';
      }
      // The headless companion runs the gateway through a link of its own
      // name ("orvane-standalone-under-test").
      if (command.find("orvane-standalone") != std::string::npos &&
          command.find(" --secrets-from-stdin serve") != std::string::npos) {
        return child;
      }
    }
  }
  return std::nullopt;
}

class LaunchTest : public ::testing::Test {
 protected:
  // With the development password, or in desktop mode (the generated
  // desktop vault password) when `dev_password` is false.
  std::unique_ptr<orvane_test::ChildProcess> launch(std::map<std::string, std::string> env = {},
                                                    bool dev_password = true) {
    orvane_test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"ORVANE_LOG", "warn"}};
    if (dev_password) o.env["ORVANE_VAULT_DEV_PASSWORD"] = "Launch-Test-Passw0rd!";
    for (auto& [name, value] : env) o.env[name] = value;
    o.timeout = 5min;
    return std::make_unique<orvane_test::ChildProcess>(ORVANE_HEADLESS_COMPANION_BIN, o);
  }
  // Launches, waits until the interface is built, then ends the companion by
  // SIGTERM; its standard output.
  std::string launch_and_stop(std::map<std::string, std::string> env = {}, bool dev_password = true) {
    auto child = launch(std::move(env), dev_password);
    EXPECT_TRUE(child->wait_for_output("ready\n", 60s)) << child->out() << child->err();
    child->signal(SIGTERM);
    child->wait(30s);
    return child->out();
  }
  // The gateway's port: the preferences keep the chosen port whenever it
  // differs from the one asked for (8181 by default), so other programs on
  // 8181 to 8184 cannot mislead the test.
  int gateway_port() const {
    ::setenv("HOME", home.path().c_str(), 1);
    return orvane_companion::PreferencesStore::load().port;
  }
  std::string data() const { return home / ".local/share/orvane"; }
  orvane_test::TempDir home;
};

TEST_F(LaunchTest, FirstLaunchThenSecondLaunchThenSignal) {
  // The gateway's default port 8181 is always free in a private network
  // namespace.
  if (orvane_test::ran_in_private_network()) return;
  // First launch on a clean home folder.
  {
    auto child = launch();
    ASSERT_TRUE(child->wait_for_output("ready\n", 60s)) << child->out() << child->err();
    ASSERT_TRUE(child->wait_for_output("form: Welcome to Orvane", 60s)) << child->out();
    EXPECT_EQ(child->out().find("web: "), std::string::npos) << child->out();
    EXPECT_EQ(child->out().find("alert: "), std::string::npos) << child->out();
    EXPECT_TRUE(fs::exists(data() + "/vault.seal"));
    EXPECT_TRUE(fs::exists(data() + "/vault.enc"));
    const int port = gateway_port();
    ASSERT_NE(port, 0);
    std::optional<std::string> hw;
    for (const auto until = std::chrono::steady_clock::now() + 60s; !hw && std::chrono::steady_clock::now() < until;) {
      hw = setting(data() + "/orvane.db", "hw.system_info");
      if (!hw) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(hw);
    const auto value = nlohmann::json::parse(*hw);
    EXPECT_TRUE(value.contains("chip"));
    EXPECT_TRUE(value.contains("total_ram_gb"));
    child->signal(SIGTERM);
    const auto result = child->wait(30s);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_FALSE(healthy(port));
  }

  // An installed model marked to start on launch, with its file and the
  // catalog cached.
  std::ifstream catalog_in(ORVANE_CATALOG_XML);
  std::stringstream catalog;
  catalog << catalog_in.rdbuf();
  std::ofstream(data() + "/models-catalog.xml") << catalog.str();
  std::smatch m;
  const std::string text = catalog.str();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(<model[^>]*\bid="([^"]+)")re")));
  const std::string id = m[1];
  const std::string model_dir = data() + "/models/llamacpp/" + id;
  fs::create_directories(model_dir);
  std::ofstream(model_dir + "/model.gguf") << "weights";
  ::setenv("HOME", home.path().c_str(), 1);
  orvane_companion::PreferencesStore::update([&](orvane_companion::Preferences& p) {
    p.firstRunComplete = true;
    p.installedModelIds = {id};
    p.startOnLaunchByModel[id] = true;
  });

  auto child = launch();
  ASSERT_TRUE(child->wait_for_output("ready\n", 60s)) << child->out() << child->err();
  const int port = gateway_port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(child->wait_for_output("web: Orvane http://127.0.0.1:" + std::to_string(port) + "/", 60s)) << child->out();
  EXPECT_EQ(child->out().find("form: Welcome to Orvane"), std::string::npos);
  ASSERT_TRUE(orvane_test::fake_llama_server::wait_for_runs(model_dir + "/model.gguf", 1, 60s)) << child->out();
  ASSERT_TRUE(child->wait_for_output("toast: Inference Server started", 60s)) << child->out();
  // The toast comes once the server was started, not once it listens.
  const int model_port = orvane_test::fake_llama_server::wait_for_port(model_dir + "/model.gguf").value_or(0);
  ASSERT_GT(model_port, 0);
  EXPECT_TRUE(healthy(model_port));

  // SIGTERM to the companion ends both children.
  child->signal(SIGTERM);
  child->wait(30s);
  EXPECT_FALSE(healthy(port));
  EXPECT_FALSE(healthy(model_port));
}

// The desktop vault password lives beside the vault: a session with another
// XDG_CONFIG_HOME opens the same vault instead of setting it aside.
TEST_F(LaunchTest, DesktopVaultPasswordStaysWithTheVault) {
  const std::string first = launch_and_stop({{"XDG_CONFIG_HOME", home / "config-a"}}, false);
  EXPECT_EQ(first.find("alert: "), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(data() + "/vault.seal"));
  EXPECT_TRUE(fs::exists(data() + "/desktop-vault-password"));
  EXPECT_FALSE(fs::exists(home / "config-a/orvane"));
  const std::string seal = slurp(data() + "/vault.seal");

  const std::string second = launch_and_stop({{"XDG_CONFIG_HOME", home / "config-b"}}, false);
  EXPECT_EQ(second.find("alert: "), std::string::npos) << second;
  EXPECT_EQ(slurp(data() + "/vault.seal"), seal);
  EXPECT_FALSE(any_archived_vault(data()));
}

// A vault whose password file is gone is never set aside: the start-up alert
// says how to get back in, and both vault files stay as they were.
TEST_F(LaunchTest, LostDesktopVaultPasswordLeavesTheVaultAndSaysSo) {
  const std::string first = launch_and_stop({}, false);
  ASSERT_TRUE(fs::exists(data() + "/vault.seal"));
  // Wherever it was kept.
  fs::remove(data() + "/desktop-vault-password");
  fs::remove(home / ".config/orvane/desktop-vault-password");
  const std::string seal = slurp(data() + "/vault.seal"), enc = slurp(data() + "/vault.enc");

  auto child = launch({}, false);
  ASSERT_TRUE(child->wait_for_output("ready\n", 60s)) << child->out() << child->err();
  const std::string out = child->out();
  EXPECT_NE(out.find("alert: Orvane couldn't start the background service / Details: Bootstrap vault step: "
                     "VaultBoot: vault password missing \u2014 the vault in " +
                     data() + " opens with the desktop vault password file " + data() +
                     "/desktop-vault-password, which is gone. The vault was left untouched: put that file back "
                     "(from a backup), or start afresh with `orvane-companion --uninstall`, which deletes the vault and "
                     "with it the stored provider keys."),
            std::string::npos)
      << out;
  child->signal(SIGTERM);
  child->wait(30s);
  EXPECT_EQ(slurp(data() + "/vault.seal"), seal);
  EXPECT_EQ(slurp(data() + "/vault.enc"), enc);
  EXPECT_FALSE(any_archived_vault(data()));
  EXPECT_FALSE(fs::exists(data() + "/desktop-vault-password"));
  EXPECT_FALSE(fs::exists(home / ".config/orvane/desktop-vault-password"));
}

// The data root follows XDG_DATA_HOME, the password with it, and a password
// file an earlier version kept under ~/.config moves beside the vault.
TEST_F(LaunchTest, PasswordFileOfAnEarlierVersionMovesBesideTheVaultInTheDataRoot) {
  const std::string root = home / "data-home/orvane";
  const std::map<std::string, std::string> env{{"XDG_DATA_HOME", home / "data-home"}};
  const std::string first = launch_and_stop(env, false);
  EXPECT_EQ(first.find("alert: "), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(root + "/vault.seal"));
  ASSERT_TRUE(fs::exists(root + "/desktop-vault-password"));
  EXPECT_FALSE(fs::exists(data()));
  const std::string seal = slurp(root + "/vault.seal"), password = slurp(root + "/desktop-vault-password");

  // As an earlier version left it.
  fs::create_directories(home / ".config/orvane");
  fs::rename(root + "/desktop-vault-password", home / ".config/orvane/desktop-vault-password");
  const std::string second = launch_and_stop(env, false);
  EXPECT_EQ(second.find("alert: "), std::string::npos) << second;
  EXPECT_EQ(slurp(root + "/desktop-vault-password"), password);
  EXPECT_FALSE(fs::exists(home / ".config/orvane/desktop-vault-password"));
  EXPECT_EQ(slurp(root + "/vault.seal"), seal);
  EXPECT_FALSE(any_archived_vault(root));
}

// The leftover sweep ends the gateway this companion left behind, and no
// gateway it did not start.
TEST_F(LaunchTest, LeftoverSweepEndsItsOwnGatewayAndSparesOthers) {
  // A gateway the user runs by hand, with the companion's command line, on a
  // port of its own.
  orvane_test::TempDir other_home;
  const int other_port = free_port();
  orvane_test::ProcessOptions o;
  o.args = {"--secrets-from-stdin", "serve"};
  o.stdin_data = "{\"bind\":\"127.0.0.1:" + std::to_string(other_port) + "\"}\n";
  o.env = {{"HOME", other_home.path()}, {"NO_COLOR", "1"}};
  // Under the name the companion's sweep looks for, so only the sweep's own
  // choice spares it.
  const std::string gateway_link = home / "bin/orvane-standalone-under-test";
  fs::create_directories(home / "bin");
  std::error_code kept;
  fs::create_symlink(ORVANE_STANDALONE_BIN, gateway_link, kept);
  orvane_test::ChildProcess by_hand(gateway_link, o);
  ASSERT_TRUE(by_hand.wait_for_output("listening")) << by_hand.out() << by_hand.err();

  // A companion that dies at once leaves its gateway running.
  auto crashed = launch();
  ASSERT_TRUE(crashed->wait_for_output("ready\n", 60s)) << crashed->out() << crashed->err();
  const auto leftover = gateway_child(crashed->pid());
  ASSERT_TRUE(leftover);
  EXPECT_TRUE(healthy(other_port));
  crashed->signal(SIGKILL);
  crashed->wait(30s);
  ASSERT_TRUE(alive(*leftover));

  // The next start asks for another port: only the record names the leftover.
  const int next_port = free_port();
  ::setenv("HOME", home.path().c_str(), 1);
  orvane_companion::PreferencesStore::update([&](orvane_companion::Preferences& p) {
    p.port = static_cast<std::uint16_t>(next_port);
  });
  auto child = launch();
  ASSERT_TRUE(child->wait_for_output("ready\n", 60s)) << child->out() << child->err();
  EXPECT_TRUE(ends_within(*leftover, 10s));
  EXPECT_TRUE(healthy(other_port));
  EXPECT_TRUE(alive(by_hand.pid()));
  child->signal(SIGTERM);
  child->wait(30s);
  if (alive(*leftover)) ::kill(*leftover, SIGKILL);
}

} // namespace
