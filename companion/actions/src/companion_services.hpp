#pragma once
// The console's services on the real companion: the model servers, the
// gateway's backend registration and port, the vault, the catalog store, the
// server-package manager, the hardware probe and the model ports.
#include "companion/actions/src/services.hpp"
#include "companion/catalog/src/inference_server_manager.hpp"

namespace orvane_actions {

// Local model servers through InferenceZozire and its supervisor registry.
class InferenceZozireServers : public ModelServers {
 public:
  std::expected<void, std::string> install(const ModelServerConfig& config) override;
  void uninstall(const std::string& model_id) override;
  void uninstall_and_wait(const std::string& model_id) override;
  std::expected<void, std::string> kickstart(const std::string& model_id) override;
  bool is_running(const std::string& model_id) override;
};

// Registration through the gateway's console API on 127.0.0.1.
class GatewayBackendRegistry : public BackendRegistry {
 public:
  std::expected<void, std::string> register_backend(const BackendRegistration& registration) override;
};

struct CompanionWiring {
  std::shared_ptr<orvane_platform::MainLoop> main;
  orvane_ui::Ui ui;
  ActivityCenter* activity = nullptr;  // ActivityCenter::shared() when none
  std::shared_ptr<AgentWindow> agent_window;
  std::function<void()> check_for_updates;
  std::function<void(const orvane_companion::HardwareInfo&)> show_local_model_setup;
};

// Everything wired to the real companion.
ConsoleServices companion_console_services(const CompanionWiring& wiring);

// Makes sure the selected server package is installed. A llama-server found
// outside the package manager (`existing_build`, none when there is none)
// serves only when no package is published for this machine: no package
// catalog anywhere, or none with this machine's package id. A package that
// was published but refused (failed download, checksum mismatch, an archive
// that may not be unpacked) is the error, whatever build exists.
std::expected<void, std::string> ensure_server_build(
    orvane_catalog::InferenceServerManager& manager,
    const std::function<std::optional<std::string>()>& existing_build);

} // namespace orvane_actions
