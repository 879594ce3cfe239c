#pragma once
// A headless companion for the action tests: HOME in a temporary folder, a
// main loop on its own thread, the recording UI, a small catalog and
// recording stand-ins for the model servers and backend registration.
#include "companion/actions/src/activity_center.hpp"
#include "companion/actions/src/agent_window.hpp"
#include "companion/actions/src/console_window.hpp"
#include "companion/actions/src/services.hpp"
#include "companion/app/src/paths.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/ui/testing/headless.hpp"
#include "core/src/files.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace orvane_actions_test {

using namespace orvane_actions;

// Keeps a set of running ids next to the call records, so restart logic sees a believable state.
// One mutex guards it all, because calls and checks can come from different threads.
class RecordingServers : public ModelServers {
 public:
  std::expected<void, std::string> install(const ModelServerConfig& config) override {
    std::lock_guard lock(mutex_);
    // The attempt is recorded before the failure is returned, so installs() counts tries and not
    // successes. Only a success marks the model as running.
    installs_.push_back(config);
    if (install_error_) return std::unexpected(*install_error_);
    running_.insert(config.modelId);
    return {};
  }
  void uninstall(const std::string& id) override {
    std::lock_guard lock(mutex_);
    uninstalls_.push_back(id);
    running_.erase(id);
  }
  // Recorded only; the running set is left alone, so a kickstart does not turn a stopped model
  // into a running one.
  std::expected<void, std::string> kickstart(const std::string& id) override {
    std::lock_guard lock(mutex_);
    kickstarts_.push_back(id);
    return {};
  }
  bool is_running(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return running_.contains(id);
  }
  // Once set, the error applies to each later install, as nothing here clears it.
  void fail_installs(std::string text) {
    std::lock_guard lock(mutex_);
    install_error_ = std::move(text);
  }
  void mark_running(const std::string& id) {
    std::lock_guard lock(mutex_);
    running_.insert(id);
  }
  // Returns a copy made under the lock, so a test can go through it while further calls are being
  // recorded.
  std::vector<ModelServerConfig> installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  std::vector<std::string> uninstalls() const {
    std::lock_guard lock(mutex_);
    return uninstalls_;
  }
  std::vector<std::string> kickstarts() const {
    std::lock_guard lock(mutex_);
    return kickstarts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> install_error_;
  std::vector<ModelServerConfig> installs_;
  std::vector<std::string> uninstalls_;
  std::vector<std::string> kickstarts_;
  std::set<std::string> running_;
};

class RecordingBackends : public BackendRegistry {
 public:
  std::expected<void, std::string> register_backend(const BackendRegistration& r) override {
    std::lock_guard lock(mutex_);
    // As with the servers, a call that is about to fail is still recorded.
    calls_.push_back(r);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
  }
  std::vector<BackendRegistration> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<BackendRegistration> calls_;
};

// Sets just the id, name, engine and context; tests fill in what they need. The engine name also
// appears as the folder in models/llamacpp.
inline orvane_catalog::CatalogModel catalog_model(std::string id, std::string name) {
  orvane_catalog::CatalogModel m;
  m.id = std::move(id);
  m.displayName = std::move(name);
  m.engine = "llamacpp";
  m.contextDefault = 32768;
  return m;
}

struct Harness : ::testing::Test {
  orvane_test::TempDir home;
  std::shared_ptr<orvane_platform::ThreadMainLoop> main = std::make_shared<orvane_platform::ThreadMainLoop>();
  std::thread main_thread;
  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<RecordingServers> servers = std::make_shared<RecordingServers>();
  std::shared_ptr<RecordingBackends> backends = std::make_shared<RecordingBackends>();
  ActivityCenter activity;
  // Taken by the hooks for hardware, catalog, port and server install, which may run on a
  // background thread while a test changes these values.
  std::mutex facts_mutex;
  orvane_companion::HardwareInfo hardware;
  // Starts as an empty catalog, not an absent one. add_model dereferences it, so a test that sets
  // it to nullopt cannot add models afterwards.
  std::optional<orvane_catalog::Catalog> catalog = orvane_catalog::Catalog{};
  std::optional<std::string> server_install_error;
  int server_installs = 0;
  std::optional<std::uint16_t> port = 8181;
  // A list of pairs instead of a map, so repeated writes and their order stay visible.
  std::vector<std::pair<std::string, std::string>> vault;
  int update_checks = 0;
  int setups = 0;

  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    // The defaults describe a 16 GB machine under normal pressure; expected messages and limits in
    // the tests depend on these numbers.
    hardware.arch = "arm64";
    hardware.totalRamGB = 16;
    hardware.memoryPressure = orvane_companion::MemoryPressureLevel::normal;
    hardware.supportsLocalInference = true;
    main_thread = std::thread([this] { main->run(); });
  }
  void TearDown() override {
    // Waits for an empty task to pass through the loop before quitting. The join is required,
    // since destroying a joinable thread ends the process.
    on_main([] {});
    main->quit();
    main_thread.join();
  }

  LocalModelServices local_services() {
    LocalModelServices s;
    s.main = main;
    s.background = orvane_platform::background_pool();
    s.hardware = [this] {
      std::lock_guard lock(facts_mutex);
      return hardware;
    };
    s.catalog = [this] {
      std::lock_guard lock(facts_mutex);
      return catalog;
    };
    s.ensure_server_installed = [this]() -> std::expected<void, std::string> {
      std::lock_guard lock(facts_mutex);
      // Counted before the error check, so failed attempts are included.
      ++server_installs;
      if (server_install_error) return std::unexpected(*server_install_error);
      return {};
    };
    s.model_port = [](const std::string&) -> std::uint16_t { return 8100; };
    s.model_servers = servers;
    s.backends = backends;
    s.make_downloader = real_downloader(main);
    s.activity = &activity;
    s.ui = orvane_ui::Ui::from(ui);
    return s;
  }

  ConsoleServices console_services() {
    ConsoleServices s;
    s.local = local_services();
    s.bound_port = [this] {
      std::lock_guard lock(facts_mutex);
      return port;
    };
    s.vault_set = [this](const std::string& k, const std::string& v) { vault.emplace_back(k, v); };
    s.check_for_updates = [this] { ++update_checks; };
    // Agent windows are created through the same recording UI and so share web_windows() with the
    // console.
    s.agent_window = std::make_shared<AgentWindow>(ui, ui);
    s.show_local_model_setup = [this](const orvane_companion::HardwareInfo&) { ++setups; };
    s.hermes_app_locations = {home / "Applications/Hermes.app"};
    return s;
  }

  void add_model(orvane_catalog::CatalogModel m) {
    std::lock_guard lock(facts_mutex);
    catalog->models.push_back(std::move(m));
  }

  // Runs `task` on the main loop and waits for it.
  template <typename F>
  auto on_main(F task) -> decltype(task()) {
    using R = decltype(task());
    // A packaged_task can only be moved, so it is held by a shared pointer that the posted lambda
    // can copy. The future carries the result back, or rethrows what the task threw. Calling this
    // from the main loop would block it for good.
    std::packaged_task<R()> packaged(std::move(task));
    auto future = packaged.get_future();
    auto shared = std::make_shared<std::packaged_task<R()>>(std::move(packaged));
    main->post([shared] { (*shared)(); });
    return future.get();
  }

  // Polls `done` on the main loop until it holds (at most 30 s).
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (on_main(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(orvane_companion::Paths::logsDir() + "/orvane.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // The tag with its two spaces is 13 characters long, so what remains is the bare message
      // without its timestamp. Lines without the tag are returned whole, and a missing file gives
      // an empty list.
      const std::size_t mark = line.find(" [companion] ");
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 13));
    }
    return lines;
  }

  orvane_companion::Preferences preferences() const { return orvane_companion::PreferencesStore::load(); }

  // Looks the task up on the main loop and returns a copy, or nullopt for an unknown id. It must
  // be called from the test thread.
  std::optional<BackgroundTask> task(const std::string& id) {
    return on_main([&]() -> std::optional<BackgroundTask> {
      for (const auto& t : activity.tasks())
        if (t.id == id) return t;
      return std::nullopt;
    });
  }
};

} // namespace orvane_actions_test
