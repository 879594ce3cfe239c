// orvane://install-model end to end: a headless companion, the real gateway,
// the real model downloader over a loopback file server, the real model
// servers running the stand-in llama-server, and the real registration.
#include "harness.hpp"

#include "orvane/actions/companion_services.hpp"
#include "orvane/catalog/download_status_file.hpp"
#include "orvane/core/crypto/digest.hpp"
#include "orvane/fixtures/fake_llama_server.hpp"
#include "orvane/fixtures/file_server.hpp"
#include "orvane/lifecycle/zozire_control.hpp"
#include "orvane/models/inference_zozire.hpp"
#include "orvane/testing/http_client.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>

namespace {

using namespace orvane_actions_test;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kApiKey = "sk-orvane-install-e2e";

struct InstallEndToEnd : Harness {
  orvane_test::FileServer files;
  std::unique_ptr<orvane_test::ChildProcess> gateway;
  std::string bind;
  std::shared_ptr<ConsoleWindow> console;

  orvane_test::ProcessOptions gateway_options(std::vector<std::string> args) {
    orvane_test::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"ORVANE_DB_PATH", home / "gateway.db"},
             {"HOME", home.path()},
             {"NO_COLOR", "1"},
             {"ORVANE_BIND", bind},
             {"ORVANE_MASTER_KEY", std::string(64, 'a')}};
    return o;
  }

  void start_gateway() {
    bind = "127.0.0.1:" + std::to_string(orvane_test::free_port());
    const auto init = orvane_test::run_process(ORVANE_STANDALONE_BIN, gateway_options({"init"}));
    ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "gateway.db").c_str(), &db), SQLITE_OK);
    const std::string insert = "INSERT INTO api_keys (id, name, key_hash) VALUES ('0f0e0d0c-0b0a-4909-8807-060504030201', "
                               "'e2e', '" + orvane_core::crypto::sha256_hex(kApiKey) + "')";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    gateway = std::make_unique<orvane_test::ChildProcess>(ORVANE_STANDALONE_BIN, gateway_options({"serve"}));
    ASSERT_TRUE(gateway->wait_for_output("orvane-standalone listening")) << gateway->out() << gateway->err();
    const int port = std::stoi(bind.substr(bind.rfind(':') + 1));
    orvane_lifecycle::ZozireRegistry::shared().registerSupervisor(nullptr, static_cast<std::uint16_t>(port), "127.0.0.1");
  }

  void SetUp() override {
    Harness::SetUp();
    start_gateway();
    hardware.arch = "arm64";
    hardware.cpuTier = orvane_companion::CPUTier::mid;
    orvane_models::InferenceZozireEnvironment env;
    env.main = main;
    env.alerts = ui;
    env.hardware = [this] {
      std::lock_guard lock(facts_mutex);
      return hardware;
    };
    env.selectedPackageBinary = [] { return std::optional(orvane_test::fake_llama_server::program()); };
    env.resourcesDir = home / "resources";
    env.programDir = home / "program";
    env.llamaServerOnPath = [] { return std::nullopt; };
    orvane_models::InferenceZozire::setEnvironment(env);

    CompanionWiring wiring;
    wiring.main = main;
    wiring.ui = orvane_ui::Ui::from(ui);
    wiring.activity = &activity;
    ConsoleServices services = companion_console_services(wiring);
    // The machine and the catalog are this test's; the server build counts
    // as installed (the stand-in above).
    services.local.hardware = local_services().hardware;
    services.local.catalog = local_services().catalog;
    services.local.ensure_server_installed = []() -> std::expected<void, std::string> { return {}; };
    console = std::make_shared<ConsoleWindow>(services);
    on_main([this] { console->show(); });
  }

  void TearDown() override {
    on_main([this] { console.reset(); });
    orvane_models::InferenceZozire::uninstall("e2e-model");
    orvane_lifecycle::ZozireRegistry::shared().reset();
    gateway.reset();
    Harness::TearDown();
  }
};

TEST_F(InstallEndToEnd, InstallModelEndsWithARegisteredModelThatAnswers) {
  const std::string weights = "GGUF" + std::string(200000, 'w');
  files.add("/e2e.gguf", weights);
  auto model = catalog_model("e2e-model", "E2E Model");
  model.downloadURL = files.url("/e2e.gguf");
  model.downloadSizeBytes = weights.size();
  model.downloadSHA256 = orvane_core::crypto::sha256_hex(weights);
  model.contextDefault = 4096;
  add_model(model);

  auto v = ui->web_windows().at(0);
  ASSERT_EQ(on_main([&] { return v->navigate_from_page("orvane://install-model?id=e2e-model"); }),
            orvane_ui::NavigationDecision::cancel);
  ASSERT_TRUE(eventually([&] { return console->activeInstallers().empty(); }));

  const auto t = task("install:e2e-model");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, BackgroundTaskStatus::done()) << t->status.message;
  EXPECT_EQ(t->detail, "Installed and ready");
  EXPECT_EQ(preferences().installedModelIds, std::vector<std::string>{"e2e-model"});
  EXPECT_FALSE(fs::exists(orvane_catalog::DownloadStatusFile::url("e2e-model")));
  EXPECT_EQ(v->current_url(), "http://" + bind + "/providers");

  const auto servers = orvane_test::http("http://" + bind + "/api/servers");
  ASSERT_EQ(servers.status, 200) << servers.body;
  const json rows = json::parse(servers.body);
  bool found = false;
  for (const auto& row : rows)
    if (row.value("name", "") == "e2e-model") {
      found = true;
      EXPECT_EQ(row.value("type", ""), "llamacpp");
      EXPECT_EQ(row["default_model"], "e2e-model");
    }
  EXPECT_TRUE(found) << servers.body;

  // The stand-in becomes healthy after its start; then the gateway routes to it.
  orvane_test::HttpResult chat;
  for (int i = 0; i < 600; ++i) {  // 60 s at most
    chat = orvane_test::http("http://" + bind + "/v1/chat/completions",
                             {.method = "POST",
                              .headers = {"Content-Type: application/json", std::string("x-api-key: ") + kApiKey},
                              .body = R"({"model":"e2e-model","messages":[{"role":"user","content":"hi"}]})"});
    if (chat.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(json::parse(chat.body)["choices"][0]["message"]["content"], "Hello from the local model.");
}

} // namespace
