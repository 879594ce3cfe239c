#pragma once
// What the console's actions and the model installer use of the rest of the
// companion, as small interfaces: the lifecycle's model servers, backend
// registration and gateway port, the catalog, the hardware probe and the
// server-package manager. The application wires the real ones; tests put in
// their own.
#include "companion/actions/src/download_progress.hpp"
#include "companion/app/src/hardware_probe.hpp"
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/catalog/src/package_catalog.hpp"
#include "companion/lifecycle/src/backend_registry.hpp"
#include "companion/models/src/inference_config.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/ui/src/ui.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_actions {

class ActivityCenter;
class AgentWindow;

// Everything one llama-server start needs.
using ModelServerConfig = orvane_models::InferenceConfig;

// The catalog preset's sampling and thread settings onto a configuration.
inline void apply_runtime_preset(ModelServerConfig& c, const orvane_catalog::CatalogRuntimePreset& p) {
  c.threads = p.threads;
  c.jinja = p.jinja;
  c.metrics = p.metrics;
  c.temperature = p.temperature;
  c.topP = p.topP;
  c.topK = p.topK;
  c.minP = p.minP;
  c.repeatPenalty = p.repeatPenalty;
}

// The local model servers (one llama-server per model, one running at a
// time). Errors are their text descriptions.
class ModelServers {
 public:
  virtual ~ModelServers() = default;
  // Starts the model's server (stopping the others); returns once launched.
  virtual std::expected<void, std::string> install(const ModelServerConfig& config) = 0;
  // Stops and forgets the model's server; never fails.
  virtual void uninstall(const std::string& model_id) = 0;
  // The same, returning once the old process has ended (bounded), so that a
  // start right after finds the model's port free again.
  virtual void uninstall_and_wait(const std::string& model_id) { uninstall(model_id); }
  // Restarts a running model's server with its previous command line.
  virtual std::expected<void, std::string> kickstart(const std::string& model_id) = 0;
  // A supervisor exists for the model and its child runs.
  virtual bool is_running(const std::string& model_id) = 0;
};

// What the gateway is told about a model's server.
using BackendRegistration = orvane_lifecycle::BackendRegistration;

// Makes the gateway route a model to its server.
class BackendRegistry {
 public:
  virtual ~BackendRegistry() = default;
  virtual std::expected<void, std::string> register_backend(const BackendRegistration& registration) = 0;
};

// What installing and starting a local model uses.
struct LocalModelServices {
  std::shared_ptr<orvane_platform::MainLoop> main;
  std::shared_ptr<orvane_platform::Executor> background;
  std::function<orvane_companion::HardwareInfo()> hardware;
  // The current model catalog, none when no source has one.
  std::function<std::optional<orvane_catalog::Catalog>()> catalog;
  // Installs the selected server build when missing; the error's text.
  std::function<std::expected<void, std::string>()> ensure_server_installed;
  // The model's port (remembered, else a free one).
  std::function<std::uint16_t(const std::string& model_id)> model_port;
  std::shared_ptr<ModelServers> model_servers;
  std::shared_ptr<BackendRegistry> backends;
  // Starts a model-file download whose callbacks run on `main`.
  DownloaderMaker make_downloader;
  ActivityCenter* activity = nullptr;
  orvane_ui::Ui ui;
};

// The rest of what the console window uses.
struct ConsoleServices {
  LocalModelServices local;
  // The running gateway's port, none when no gateway is known.
  std::function<std::optional<std::uint16_t>()> bound_port;
  // Stores a vault item (bind_host, port, bind).
  std::function<void(const std::string& key, const std::string& value)> vault_set;
  // The application delegate's update check; empty when there is none.
  std::function<void()> check_for_updates;
  // The application's agent window; none when there is none.
  std::shared_ptr<AgentWindow> agent_window;
  // Opens the first-run wizard for these hardware facts (replacing an
  // earlier one); empty when the application has none.
  std::function<void(const orvane_companion::HardwareInfo&)> show_local_model_setup;
  // Where an installed Hermes Agent application is looked for, in order.
  std::vector<std::string> hermes_app_locations;
};

// The real model downloader, its callbacks on `main`.
DownloaderMaker real_downloader(std::shared_ptr<orvane_platform::Executor> main);

} // namespace orvane_actions
