// The companion launched end to end on the headless front end: the real
// gateway, the vault, the stand-in llama-server, termination by signal.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "orvane/companion/preferences.hpp"
#include "orvane/fixtures/fake_llama_server.hpp"
#include "orvane/testing/http_client.hpp"
#include "orvane/testing/private_network.hpp"
#include "orvane/testing/process.hpp"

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

class LaunchTest : public ::testing::Test {
 protected:
  std::unique_ptr<orvane_test::ChildProcess> launch() {
    orvane_test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"ORVANE_VAULT_DEV_PASSWORD", "Launch-Test-Passw0rd!"}, {"ORVANE_LOG", "warn"}};
    o.timeout = 5min;
    return std::make_unique<orvane_test::ChildProcess>(ORVANE_HEADLESS_COMPANION_BIN, o);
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

} // namespace
