// orvane://install-model end to end: a headless companion, the real gateway,
// the real model downloader over a loopback file server, the real model
// servers running the stand-in llama-server, and the real registration.
#include "harness.hpp"

#include "companion/actions/src/companion_services.hpp"
#include "companion/catalog/src/download_status_file.hpp"
#include "companion/lifecycle/src/zozire_control.hpp"
#include "companion/models/src/inference_zozire.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/files.hpp"
#include "tests/fixtures/fake_llama_server.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/support/http_client.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace {

using namespace orvane_actions_test;
using json = nlohmann::json;
namespace fs = std::filesystem;

// start_gateway stores only the SHA-256 of this text, while the chat request sends the text itself
// in x-api-key, so both must take it from this one constant.
constexpr const char* kApiKey = "sk-orvane-install-e2e";

// Runs the gateway as a child process and the console inside the test process. Both work in the
// harness's temporary home, and a test drives them through page() as a click in the web view
// would. Model servers are further child processes, which TearDown has to end.
struct InstallEndToEnd : Harness {
  orvane_test::FileServer files;
  std::unique_ptr<orvane_test::ChildProcess> gateway;
  std::string bind;
  std::shared_ptr<ConsoleWindow> console;
  // Empty means the server build counts as installed. It is looked up on each call, so a test can
  // swap it between two page() calls without a new console.
  std::function<std::expected<void, std::string>()> server_build;

  void page(const std::string& url) {
    auto v = ui->web_windows().at(0);
    ASSERT_EQ(on_main([&] { return v->navigate_from_page(url); }), orvane_ui::NavigationDecision::cancel);
  }
  // Joins the newest toast as "title / message", or gives an empty string when none was shown, so
  // a comparison fails plainly instead of reading past the end.
  std::string last_toast() {
    const auto t = ui->toasts();
    return t.empty() ? "" : t.back().title + " / " + t.back().message;
  }
  // An installed model whose weights are already in place.
  std::string put_model(orvane_catalog::CatalogModel model) {
    // The same models/llamacpp/<id>/model.gguf layout that an install produces, so a start finds
    // the weights without a download.
    const std::string folder = orvane_companion::Paths::appSupport() + "/models/llamacpp/" + model.id;
    fs::create_directories(folder);
    std::ofstream(folder + "/model.gguf") << "weights";
    // Replaces the whole list of installed ids. It reads model.id, so it has to come before the
    // move into add_model.
    orvane_companion::PreferencesStore::update([&](auto& p) { p.installedModelIds = {model.id}; });
    add_model(std::move(model));
    return folder + "/model.gguf";
  }

  // init and serve must get the same environment. With another database path, serve would not see
  // the tables from init or the key row inserted between them.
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
    // init runs to its end first, because the INSERT below needs the api_keys table to exist.
    const auto init = orvane_test::run_process(ORVANE_STANDALONE_BIN, gateway_options({"init"}));
    ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "gateway.db").c_str(), &db), SQLITE_OK);
    // The key goes straight into the database as a lower-case hex digest, with no admin request
    // needed.
    const std::string insert = "INSERT INTO api_keys (id, name, key_hash) VALUES ('0f0e0d0c-0b0a-4909-8807-060504030201', "
                               "'e2e', '" + orvane_core::crypto::sha256_hex(kApiKey) + "')";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The test's own connection is closed before serve opens the same file.
    sqlite3_close(db);
    gateway = std::make_unique<orvane_test::ChildProcess>(ORVANE_STANDALONE_BIN, gateway_options({"serve"}));
    // Without this wait the first requests could arrive before the socket listens and be refused.
    ASSERT_TRUE(gateway->wait_for_output("orvane-standalone listening")) << gateway->out() << gateway->err();
    const int port = std::stoi(bind.substr(bind.rfind(':') + 1));
    // Tells the registry where the gateway listens. No supervisor is passed, since this fixture
    // owns the process through the gateway member.
    orvane_lifecycle::ZozireRegistry::shared().registerSupervisor(nullptr, static_cast<std::uint16_t>(port), "127.0.0.1");
  }

  // The gateway comes up and is registered before the console is built, so the console has a live
  // address from its first page on.
  void SetUp() override {
    Harness::SetUp();
    start_gateway();
    // A fixed machine, so that the host running the test has no say in how a model server is set
    // up.
    hardware.arch = "arm64";
    hardware.cpuTier = orvane_companion::CPUTier::mid;
    orvane_models::InferenceZozireEnvironment env;
    env.main = main;
    env.alerts = ui;
    // Returns a copy taken under facts_mutex, so a caller on another thread never sees a
    // half-written value.
    env.hardware = [this] {
      std::lock_guard lock(facts_mutex);
      return hardware;
    };
    env.selectedPackageBinary = [] { return std::optional(orvane_test::fake_llama_server::program()); };
    env.resourcesDir = home / "resources";
    env.programDir = home / "program";
    // Hides a llama-server that the host may have on its PATH.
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
    // Captures the fixture, not the current server_build, so a function set later in a test takes
    // effect.
    services.local.ensure_server_installed = [this]() -> std::expected<void, std::string> {
      if (server_build) return server_build();
      return {};
    };
    console = std::make_shared<ConsoleWindow>(services);
    // The window is shown on the main loop; after this web_windows() has the entry that page()
    // takes with at(0).
    on_main([this] { console->show(); });
  }

  // The order matters: the console goes first, on its own loop, so that it starts nothing new.
  // Then the model server ends, the registry drops the gateway's address, and the gateway stops.
  // The harness comes last because the processes use its home folder.
  void TearDown() override {
    on_main([this] { console.reset(); });
    orvane_models::InferenceZozire::uninstall("e2e-model");
    orvane_lifecycle::ZozireRegistry::shared().reset();
    gateway.reset();
    Harness::TearDown();
  }
};

// Follows one click through download, server start and registration, then checks the result from
// outside: the gateway's server list and a chat request that has to pass through it to the model
// server.
TEST_F(InstallEndToEnd, InstallModelEndsWithARegisteredModelThatAnswers) {
  // 200,004 bytes. Size and digest below are computed from this same string, so the downloader's
  // checks pass.
  const std::string weights = "GGUF" + std::string(200000, 'w');
  files.add("/e2e.gguf", weights);
  auto model = catalog_model("e2e-model", "E2E Model");
  model.downloadURL = files.url("/e2e.gguf");
  model.downloadSizeBytes = weights.size();
  model.downloadSHA256 = orvane_core::crypto::sha256_hex(weights);
  model.contextDefault = 4096;
  add_model(model);

  // The window is kept here instead of calling page(), because its address is checked after the
  // install.
  auto v = ui->web_windows().at(0);
  ASSERT_EQ(on_main([&] { return v->navigate_from_page("orvane://install-model?id=e2e-model"); }),
            orvane_ui::NavigationDecision::cancel);
  // The click returns before the install is over. An empty installer list says only that it ended,
  // not how, hence the check of the task's status below.
  ASSERT_TRUE(eventually([&] { return console->activeInstallers().empty(); }));

  const auto t = task("install:e2e-model");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, BackgroundTaskStatus::done()) << t->status.message;
  EXPECT_EQ(t->detail, "Installed and ready");
  EXPECT_EQ(preferences().installedModelIds, std::vector<std::string>{"e2e-model"});
  // The download's status file must be gone after success, or the model would still look like a
  // download in progress.
  EXPECT_FALSE(fs::exists(orvane_catalog::DownloadStatusFile::url("e2e-model")));
  EXPECT_EQ(v->current_url(), "http://" + bind + "/providers");

  const auto servers = orvane_test::http("http://" + bind + "/api/servers");
  ASSERT_EQ(servers.status, 200) << servers.body;
  const json rows = json::parse(servers.body);
  bool found = false;
  // Searches by name, so the row's position and other servers in the list do not matter.
  for (const auto& row : rows)
    if (row.value("name", "") == "e2e-model") {
      found = true;
      EXPECT_EQ(row.value("type", ""), "llamacpp");
      EXPECT_EQ(row["default_model"], "e2e-model");
    }
  EXPECT_TRUE(found) << servers.body;

  // The stand-in becomes healthy after its start; then the gateway routes to it.
  orvane_test::HttpResult chat;
  // Registration does not wait for the model server to be ready, so early answers may be errors.
  // 600 tries with 100 ms between them give the 60 s, plus the time of the requests themselves.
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


namespace fake = orvane_test::fake_llama_server;

// Gives the argument after the first match: for {"--port", "8100"} and "--port" it is "8100". A
// missing flag, or one in last place, gives an empty string; the bound i + 1 also covers an empty
// list.
std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}
// Compares whole arguments, so a flag written as "--name=value" would not match "--name".
bool has_arg(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Starts the same model three times, by start, restart and a saved engine setting, and compares
// the recorded command lines. The port must stay the same, the context size must follow the saved
// setting, and the preset's flags must survive.
TEST_F(InstallEndToEnd, RestartsKeepThePortTheSavedSettingsAndTheModelsOwnFlags) {
  auto model = catalog_model("e2e-model", "E2E Model");
  // No file is added under this address, so an attempt to download would fail; the weights come
  // from put_model.
  model.downloadURL = files.url("/unused.gguf");
  model.downloadSizeBytes = 1;
  model.contextDefault = 4096;
  orvane_catalog::CatalogRuntimePreset preset;
  preset.jinja = true;
  preset.temperature = 0.6;
  model.runtimePreset = preset;
  const std::string weights = put_model(model);
  // The old server holds its port until the supervisor's SIGKILL, 3 s after
  // the SIGTERM.
  fake::Knobs knobs;
  // Must be written before the start, since the server process picks its knobs up from beside the
  // weights.
  knobs.ignore_sigterm = true;
  fake::write_knobs(weights, knobs);

  page("orvane://inference-control?action=start&model=e2e-model");
  // Read without waiting, so the start has to be finished and reported by the time page() returns.
  ASSERT_EQ(last_toast(), "Inference Server started / e2e-model is running.");
  const auto port = fake::wait_for_port(weights);
  ASSERT_TRUE(port);
  auto runs = fake::recorded_runs(weights);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(has_arg(runs[0], "--jinja"));
  // Nothing is saved in the engine settings yet, so the model's own contextDefault applies.
  EXPECT_EQ(arg_after(runs[0], "--ctx-size"), "4096");

  // Restart: the new server comes up on the same port once the old one left it.
  fake::clear_records(weights);
  page("orvane://inference-control?action=restart&model=e2e-model");
  ASSERT_EQ(last_toast(), "Inference Server restarted / e2e-model is running.");
  // The records were cleared before the restart, so this one run can only be the new server and
  // not the first start.
  ASSERT_TRUE(fake::wait_for_runs(weights, 1));
  EXPECT_EQ(arg_after(fake::recorded_runs(weights).at(0), "--port"), std::to_string(*port));
  // The flag shows what the server was told; this shows that it also came up there, although the
  // old process held the port for a while.
  EXPECT_EQ(fake::wait_for_port(weights), port);

  // Saving the engine restarts the running model with the saved settings;
  // the catalog's own flags stay on the preset path.
  fake::clear_records(weights);
  page("orvane://inference-engine?context=16000&parallel=1");
  ASSERT_EQ(last_toast(), "Inference Engine saved / Orvane downloaded the selected Inference Server if needed and "
                          "restarted any running local models.");
  ASSERT_TRUE(fake::wait_for_runs(weights, 1));
  runs = fake::recorded_runs(weights);
  // The saved 16000 now wins over the model's contextDefault of 4096.
  EXPECT_EQ(arg_after(runs[0], "--ctx-size"), "16000");
  EXPECT_EQ(arg_after(runs[0], "--port"), std::to_string(*port));
  EXPECT_TRUE(has_arg(runs[0], "--jinja"));
  EXPECT_EQ(arg_after(runs[0], "--temp"), "0.6");
  // Ends the server that ignores SIGTERM before the fixture lets go of it.
  orvane_models::InferenceZozire::uninstall("e2e-model", std::chrono::seconds(10));
}

// Separates two situations. A published package that cannot be used is an error, even though a
// working build exists. Only when no package is published for the machine may the existing build
// serve.
TEST_F(InstallEndToEnd, ARefusedServerPackageIsTheStartsErrorEvenWithABuildAtHand) {
  const std::string weights = put_model(catalog_model("e2e-model", "E2E Model"));
  orvane_test::TempDir work;
  orvane_test::TempDir root;
  // Runs the shell text in a fresh folder, packs what lies there and returns the archive's bytes.
  // The name must differ per call, because it names both the folder and the archive. flags go
  // before the file list and can add entries from outside the folder.
  auto archive = [&](const std::string& name, const std::string& fill, const std::string& flags = "") {
    const std::string src = work / ("src-" + name);
    fs::create_directories(src);
    EXPECT_EQ(std::system(("cd '" + src + "' && " + fill).c_str()), 0);
    const std::string out = work / (name + ".tar.gz");
    EXPECT_EQ(std::system(("cd '" + src + "' && tar -czf '" + out + "' " + flags + " * 2>/dev/null").c_str()), 0);
    return *orvane_core::files::read_file(out);
  };
  // Serves the bytes and a one-entry catalog that describes them. The archive is always served as
  // /p.tar.gz; another path only changes the address in the catalog, which is how the failed
  // download is made.
  auto publish = [&](const std::string& bytes, std::string sha, const std::string& path = "/p.tar.gz") {
    files.add("/p.tar.gz", bytes);
    files.add("/servers.xml",
              "<orvane-inference-servers><server id=\"mainline-rest\"><variant>mainline</variant><tier>rest</tier>"
              "<version>b2</version><download><url>" + files.url(path) + "</url><size-bytes>" +
                  std::to_string(bytes.size()) + "</size-bytes><sha256>" + sha +
                  "</sha256></download></server></orvane-inference-servers>");
  };
  int managers = 0;
  // Each with a data folder of its own: no cached package catalog between cases.
  auto manager = [&](std::string catalog_url) {
    orvane_catalog::InferenceServerManagerSettings s;
    s.data_root = root / std::to_string(++managers);
    s.catalog_url = std::move(catalog_url);
    // A mid-tier processor is matched to the "rest" package, so the published id mainline-rest is
    // the one chosen.
    s.hardware = [] {
      orvane_companion::HardwareInfo h;
      h.cpuTier = orvane_companion::CPUTier::mid;
      return h;
    };
    // The only fallback build is then the one handed to ensure_server_build.
    s.llama_server_on_path = [] { return std::nullopt; };
    return std::make_shared<orvane_catalog::InferenceServerManager>(s);
  };
  // The accepted shape: a single top folder, named after the server id, with llama-server inside.
  const std::string good_fill = "mkdir mainline-rest && printf '#!/bin/sh\\n' > mainline-rest/llama-server";
  const std::string good = archive("good", good_fill);
  std::string upper = orvane_core::crypto::sha256_hex(good);
  // The digest keeps its value and changes only its letters, which shows that the comparison is
  // case-sensitive. The cast matters because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string bytes;
    std::string sha;  // empty: the bytes' own
    std::string path = "/p.tar.gz";
    std::string error_begins;
  };
  // Each case breaks one thing. The digest and download cases use the good archive; the three bad
  // archives keep an empty sha, so their digest matches and the refusal comes from unpacking. In
  // the ".." case the fill writes ../evil beside the source folder, and -P stops tar from
  // stripping the "../" from the entry's name.
  const std::vector<Case> cases = {
      {"checksum mismatch", good, orvane_core::crypto::sha256_hex("other"), "/p.tar.gz",
       "Inference Server package checksum mismatch. Expected "},
      {"upper-case digest", good, upper, "/p.tar.gz", "Inference Server package checksum mismatch. Expected "},
      {"entry with ..",
       archive("dotdot", "mkdir -p mainline-rest inner && echo x > mainline-rest/llama-server && echo y > ../evil",
               "-P ../evil"),
       "", "/p.tar.gz", "Inference Server package could not be installed: "},
      {"escaping link",
       archive("link", "mkdir mainline-rest && echo x > mainline-rest/llama-server && ln -s /etc mainline-rest/up"), "",
       "/p.tar.gz", "Inference Server package could not be installed: "},
      {"two top folders", archive("two", "mkdir mainline-rest other && echo x > mainline-rest/llama-server"), "",
       "/p.tar.gz", "Inference Server package could not be installed: "},
      {"failed download", good, "", "/missing.tar.gz", "Inference Server download failed: "},
  };
  // A usable build is offered in every case, so a wrong fallback would start it and leave a
  // recorded run.
  const auto existing = [] { return std::optional<std::string>(fake::program()); };
  for (const auto& c : cases) {
    publish(c.bytes, c.sha.empty() ? orvane_core::crypto::sha256_hex(c.bytes) : c.sha, c.path);
    auto m = manager(files.url("/servers.xml"));
    // The lambda holds the manager by shared_ptr, so it lives on for as long as server_build can
    // be called.
    server_build = [m, existing] { return ensure_server_build(*m, existing); };
    fake::clear_records(weights);
    page("orvane://inference-control?action=start&model=e2e-model");
    const auto t = ui->toasts().back();
    EXPECT_EQ(t.title, "Inference Server action failed") << c.name;
    // A starts-with test: what follows the prefix, such as the two digests, varies.
    EXPECT_EQ(t.message.rfind(c.error_begins, 0), 0u) << c.name << ": " << t.message;
    EXPECT_TRUE(fake::recorded_runs(weights).empty()) << c.name;
  }

  // No package published for this machine (no catalog, or none for its id):
  // the build at hand serves.
  for (const std::string& url : {files.url("/no-catalog.xml"), files.url("/other-servers.xml")}) {
    // This catalog is readable but lists only turboquant-rest, which is not this machine's id. Its
    // size of 1 and digest "x" are therefore never compared with anything.
    files.add("/other-servers.xml",
              "<orvane-inference-servers><server id=\"turboquant-rest\"><variant>turboquant</variant><tier>rest</tier>"
              "<version>b2</version><download><url>" + files.url("/p.tar.gz") +
                  "</url><size-bytes>1</size-bytes><sha256>x</sha256></download></server></orvane-inference-servers>");
    auto m = manager(url);
    server_build = [m, existing] { return ensure_server_build(*m, existing); };
    fake::clear_records(weights);
    page("orvane://inference-control?action=start&model=e2e-model");
    EXPECT_EQ(last_toast(), "Inference Server started / e2e-model is running.") << url;
    // The server of the pass before may still be running, so the toast alone would prove little; a
    // fresh record shows that a new process was started.
    EXPECT_TRUE(fake::wait_for_runs(weights, 1)) << url;
  }
  // ... and with no build at hand that is the error.
  auto m = manager(files.url("/no-catalog.xml"));
  // Same missing catalog, but the fallback now returns nothing, so the reason why no package was
  // found becomes the start's error.
  server_build = [m] { return ensure_server_build(*m, [] { return std::optional<std::string>(); }); };
  page("orvane://inference-control?action=start&model=e2e-model");
  EXPECT_EQ(last_toast(), "Inference Server action failed / Inference Server catalog is unavailable.");
}

} // namespace
