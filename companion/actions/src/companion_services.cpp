/*
 * Connects the console's service interfaces to the companion's own components. The adapter classes
 * turn exceptions from installing, kickstarting and registering into std::expected errors, so
 * callers handle those failures as values. companion_console_services() gathers the adapters, some
 * lambdas and the caller's wiring into one bundle; the lambdas reach their shared components when
 * they are called, not when the bundle is built. ensure_server_build() stands apart from that
 * bundle and adds a fallback to an existing build.
 */
#include "companion/actions/src/companion_services.hpp"

#include "companion/actions/src/activity_center.hpp"
#include "companion/app/src/port_discovery.hpp"
#include "companion/catalog/src/catalog_store.hpp"
#include "companion/catalog/src/inference_server_manager.hpp"
#include "companion/lifecycle/src/backend_registry.hpp"
#include "companion/lifecycle/src/zozire_control.hpp"
#include "companion/models/src/inference_zozire.hpp"
#include "companion/models/src/model_supervisor_registry.hpp"
#include "companion/platform/src/folders.hpp"
#include "companion/platform/src/system_log.hpp"
#include "companion/vault/src/vault_boot.hpp"

#include <exception>

namespace orvane_actions {

std::expected<void, std::string> InferenceZozireServers::install(const ModelServerConfig& config) {
  try {
    orvane_models::InferenceZozire::install(config);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void InferenceZozireServers::uninstall(const std::string& model_id) { orvane_models::InferenceZozire::uninstall(model_id); }

void InferenceZozireServers::uninstall_and_wait(const std::string& model_id) {
  // SIGKILL follows SIGTERM after 3 s: ten seconds only bound a hang.
  orvane_models::InferenceZozire::uninstall(model_id, std::chrono::seconds(10));
}

std::expected<void, std::string> InferenceZozireServers::kickstart(const std::string& model_id) {
  try {
    orvane_models::InferenceZozire::kickstart(model_id);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool InferenceZozireServers::is_running(const std::string& model_id) {
  const auto supervisor = orvane_models::ModelSupervisorRegistry::shared().supervisor(model_id);
  // The pointer is tested first: a model with no supervisor in the registry counts as not running.
  return supervisor && supervisor->isRunning();
}

std::expected<void, std::string> GatewayBackendRegistry::register_backend(const BackendRegistration& r) {
  try {
    orvane_lifecycle::OrvaneBackendRegistry::registerBackend(r);
    return {};
  } catch (const orvane_lifecycle::BackendRegistrationError& e) {
    // This handler stands before the general one so that the text comes from description() and not
    // from what().
    return std::unexpected(e.description());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> ensure_server_build(
    orvane_catalog::InferenceServerManager& manager,
    const std::function<std::optional<std::string>()>& existing_build) {
  auto installed = manager.ensureSelectedInstalled();
  if (installed) return {};
  using Kind = orvane_catalog::InferenceServerManagerError::Kind;
  const Kind kind = installed.error().kind;
  // Only these two kinds may fall back to an existing build; every other kind goes on to the error
  // return at the end.
  if (kind == Kind::catalogUnavailable || kind == Kind::packageUnavailable) {
    // An empty function counts as no build. The lookup runs only after the install has failed, so
    // a working package costs no search.
    if (auto build = existing_build ? existing_build() : std::nullopt) {
      // The caller sees plain success from here on, so this notice is what tells that another
      // build is in use and why.
      orvane_platform::system_log().write(orvane_platform::SystemLogLevel::notice,
                                          "inference server package unavailable (" +
                                              installed.error().description() + "); using " + *build);
      return {};
    }
  }
  return std::unexpected(installed.error().description());
}

// No lambda here captures `wiring`, so none of them depends on the caller's struct after the call
// returns.
ConsoleServices companion_console_services(const CompanionWiring& wiring) {
  ConsoleServices s;
  LocalModelServices& local = s.local;
  local.main = wiring.main;
  local.background = orvane_platform::background_pool();
  local.hardware = [] { return orvane_companion::HardwareProbe::probe(); };
  local.catalog = []() -> std::optional<orvane_catalog::Catalog> {
    // The reason for a failed load is dropped: callers learn only that there is no catalog.
    auto loaded = orvane_catalog::CatalogStore::shared().load();
    if (!loaded) return std::nullopt;
    return loaded->catalog;
  };
  // Unlike ensure_server_build(), this has no fallback: any install failure becomes the error
  // text.
  local.ensure_server_installed = []() -> std::expected<void, std::string> {
    auto installed = orvane_catalog::InferenceServerManager::shared().ensureSelectedInstalled();
    if (!installed) return std::unexpected(installed.error().description());
    return {};
  };
  local.model_port = [](const std::string& id) { return orvane_companion::ModelPortAllocator::port(id); };
  local.model_servers = std::make_shared<InferenceZozireServers>();
  local.backends = std::make_shared<GatewayBackendRegistry>();
  local.make_downloader = real_downloader(wiring.main);
  // The wiring holds a plain pointer, so an activity center passed there must outlive the services
  // that use it.
  local.activity = wiring.activity ? wiring.activity : &ActivityCenter::shared();
  local.ui = wiring.ui;
  s.bound_port = [] { return orvane_lifecycle::ZozireControl::boundPort(); };
  s.vault_set = [](const std::string& key, const std::string& value) {
    (void)orvane_vault::VaultBoot::shared().set(key, value);
  };
  s.check_for_updates = wiring.check_for_updates;
  s.agent_window = wiring.agent_window;
  s.show_local_model_setup = wiring.show_local_model_setup;
  // The home folder is read once, while the bundle is built.
  const std::string home = orvane_platform::folders::home_dir();
  s.hermes_app_locations = {"/Applications/Hermes.app", home + "/Applications/Hermes.app"};
  return s;
}

} // namespace orvane_actions
