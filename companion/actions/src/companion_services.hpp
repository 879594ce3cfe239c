#pragma once
// The console's services on the real companion: the model servers, the
// gateway's backend registration and port, the vault, the catalog store, the
// server-package manager, the hardware probe and the model ports.
#include "orvane/actions/services.hpp"

namespace orvane_actions {

// Local model servers through InferenceZozire and its supervisor registry.
class InferenceZozireServers : public ModelServers {
 public:
  std::expected<void, std::string> install(const ModelServerConfig& config) override;
  void uninstall(const std::string& model_id) override;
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

} // namespace orvane_actions
