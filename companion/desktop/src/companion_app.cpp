/*
 * Builds the service tables that connect the delegate, console, menu bar, preferences, wizards and
 * activity tray to the shared registries and the front end. The constructor sets the supervisor
 * environments and creates the delegate; launch then starts it, and the delegate calls back into
 * createInterface for the windows. Until then the window members are null, so the callbacks that
 * use them test them first. Activity reaches the tray and the menu bar badge through one observer,
 * and terminate takes the whole application down once.
 */
#include "companion/desktop/src/companion_app.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "companion/actions/src/activity_center.hpp"
#include "companion/actions/src/agent_window.hpp"
#include "companion/actions/src/companion_services.hpp"
#include "companion/actions/src/console_window.hpp"
#include "companion/actions/src/model_installer.hpp"
#include "companion/actions/src/services.hpp"
#include "companion/app/src/paths.hpp"
#include "companion/app/src/port_discovery.hpp"
#include "companion/catalog/src/catalog_store.hpp"
#include "companion/catalog/src/inference_server_manager.hpp"
#include "companion/lifecycle/src/app_update.hpp"
#include "companion/lifecycle/src/bootstrap.hpp"
#include "companion/lifecycle/src/environment.hpp"
#include "companion/lifecycle/src/legacy.hpp"
#include "companion/lifecycle/src/zozire_control.hpp"
#include "companion/models/src/inference_zozire.hpp"
#include "companion/models/src/model_supervisor_registry.hpp"
#include "companion/platform/src/signals.hpp"
#include "companion/platform/src/system_log.hpp"
#include "companion/vault/src/vault_boot.hpp"

namespace orvane_desktop {

namespace {

// The port goes along only with running and the message only with errored. A kind outside the four
// listed falls through to stopped.
GatewayState to_gateway_state(const orvane_lifecycle::ZozireState& s) {
  using K = orvane_lifecycle::ZozireState::Kind;
  switch (s.kind) {
    case K::running: return GatewayState::running(s.port);
    case K::errored: return GatewayState::errored(s.message);
    case K::starting: return GatewayState::starting();
    case K::stopped: return GatewayState::stopped();
  }
  return GatewayState::stopped();
}

// A failed load becomes nullopt and its error is dropped, so callers learn only that there is no
// catalogue.
std::optional<orvane_catalog::Catalog> load_catalog() {
  auto result = orvane_catalog::CatalogStore::shared().load();
  if (!result) return std::nullopt;
  return result->catalog;
}

TrayTaskStatus tray_status(orvane_actions::BackgroundTaskStatus::Kind kind) {
  using K = orvane_actions::BackgroundTaskStatus::Kind;
  switch (kind) {
    case K::queued: return TrayTaskStatus::queued;
    case K::running: return TrayTaskStatus::running;
    case K::done: return TrayTaskStatus::done;
    case K::cancelled: return TrayTaskStatus::cancelled;
    case K::failed: return TrayTaskStatus::failed;
  }
  return TrayTaskStatus::queued;
}

} // namespace

CompanionApp::CompanionApp(FrontEnd frontEnd) : fe_(std::move(frontEnd)), background_(orvane_platform::background_pool()) {
  // Every supervisor reports on the main loop and its signal handling runs there.
  orvane_lifecycle::LifecycleEnvironment lifecycle = orvane_lifecycle::current_environment();
  // Starts from a copy of the current environment and replaces just the runtime, which keeps the
  // other settings. This has to precede the bootstrap, so that the gateway's supervisor is created
  // with the front end's main loop.
  lifecycle.runtime = orvane_supervisor::SupervisorRuntime::with_main(fe_.main);
  orvane_lifecycle::set_environment(lifecycle);
  orvane_models::InferenceZozireEnvironment models;
  models.main = fe_.main;
  models.alerts = fe_.ui.alerts;
  orvane_models::InferenceZozire::setEnvironment(models);

  AppDelegateServices s;
  s.main = fe_.main;
  s.background = background_;
  s.alerts = fe_.ui.alerts;
  s.notifications = fe_.ui.notifications;
  s.http = orvane_platform::loopback_http_client();
  s.legacyFound = [] { return !orvane_lifecycle::LegacyDetector::detect().empty(); };
  auto alerts = fe_.ui.alerts;
  // Detection runs again for the prompt and once more for the wipe, so each works on what is
  // present at that moment. alerts is captured by value, so the callback does not depend on this
  // object.
  s.legacyConfirm = [alerts] {
    return orvane_lifecycle::LegacyWipePrompt::runModal(orvane_lifecycle::LegacyDetector::detect(), *alerts);
  };
  s.legacyWipe = [] { return orvane_lifecycle::LegacyDetector::wipe(orvane_lifecycle::LegacyDetector::detect()); };
  // Runs on the background executor, so it captures nothing from this object. Exceptions are
  // turned into the error text that the delegate shows in its alert.
  s.bootstrap = []() -> std::expected<LaunchResult, std::string> {
    try {
      orvane_lifecycle::BootstrapResult r = orvane_lifecycle::Bootstrap::run();
      return LaunchResult{r.port, r.recoveryMnemonic, r.supervisor};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  s.registerGateway = [](std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> supervisor, std::uint16_t port) {
    orvane_lifecycle::ZozireRegistry::shared().registerSupervisor(std::move(supervisor), port,
                                                                  orvane_lifecycle::ZozireControl::boundHost());
  };
  s.probeHardware = [] { return orvane_companion::HardwareProbe::probe(); };
  // This callback and the others that capture this hold a plain pointer, so they must not be
  // called after the CompanionApp is destroyed.
  s.createInterface = [this](bool firstRun) { createInterface(firstRun); };
  s.startUpdater = [this] {
    if (updates_) updates_->startUpdater();
  };
  s.showConsole = [this] {
    if (console_) console_->show();
  };
  s.showWizard = [this](const orvane_companion::HardwareInfo& hw, std::function<void()> onFinish) {
    // The member keeps the wizard alive after this call returns; showing another one destroys the
    // one before it.
    wizard_ = std::make_unique<WelcomeWizard>(hw, std::move(onFinish), wizardServices());
    wizard_->show();
  };
  s.runInferenceControl = [this](const std::string& action, const std::string& id) {
    if (console_) console_->runInferenceControl(action, id);
  };
  s.hasUpdateManager = [this] { return updates_ != nullptr; };
  s.hasUpdaterController = [] { return false; };
  s.checkWithUpdater = [this] {
    if (updates_) updates_->checkForUpdates();
  };
  s.modelIdsWithSupervisor = [] {
    std::vector<std::string> ids;
    for (const auto& [id, sup] : orvane_models::ModelSupervisorRegistry::shared().supervisors()) ids.push_back(id);
    return ids;
  };
  s.removeAndKillModel = [](const std::string& id) {
    auto& registry = orvane_models::ModelSupervisorRegistry::shared();
    std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> removed;
    {
      // Both map entries go under the registry's lock, but the kill happens after it is released,
      // so the registry is not blocked meanwhile. removed keeps the supervisor alive once its
      // entry is gone. An id without a supervisor only loses its delegate entry.
      std::lock_guard lock(registry.lock);
      registry.delegateMap.erase(id);
      const auto it = registry.map.find(id);
      if (it != registry.map.end()) {
        removed = it->second;
        registry.map.erase(it);
      }
    }
    if (removed) removed->forceKill();
  };
  s.terminate = [this] { terminate(); };
  // Must be a shared_ptr: the delegate takes weak references to itself for its posted tasks and
  // for the supervisor's callbacks.
  delegate_ = std::make_shared<AppDelegate>(std::move(s));
}

CompanionApp::~CompanionApp() {
  // The observer captures this, so it has to be removed before the members go away. An empty token
  // means createInterface never registered one.
  if (!activityToken_.empty()) orvane_actions::ActivityCenter::shared().unobserve(activityToken_);
}

void CompanionApp::launch() {
  // SIGHUP, SIGTERM and SIGINT: every supervisor stops its child, then the
  // signal ends the process (installed by the supervisors; this covers the
  // time before the first one exists).
  orvane_platform::signals::install_termination_handler(fe_.main, [](int signal) {
    orvane_supervisor::VuzuvaDavevozoro::terminateAllInstances();
    orvane_platform::signals::raise_with_default_action(signal);
  });
  // Follows the handler's installation, because this call can already start the bootstrap and with
  // it a child process.
  delegate_->applicationDidFinishLaunching();
}

void CompanionApp::terminate() {
  if (terminated_) return;
  // Set before the teardown, so a second request, even one made during it, returns at once.
  // Children are killed first, then the termination notice goes out, and the loop is asked to quit
  // last.
  terminated_ = true;
  delegate_->applicationWillTerminate();
  orvane_platform::signals::notify_will_terminate();
  if (fe_.quitLoop) fe_.quitLoop();
}

// Builds a new set on each call from the members as they are at that moment. agent_ must already
// be set for the console to receive the agent window.
orvane_actions::ConsoleServices CompanionApp::consoleServices() {
  orvane_actions::CompanionWiring w;
  w.main = fe_.main;
  w.ui = fe_.ui;
  w.agent_window = agent_;
  // The update check may be asked for by a console service that outlives the delegate; the weak
  // reference then makes it do nothing.
  std::weak_ptr<AppDelegate> weak = delegate_;
  w.check_for_updates = [weak] {
    if (auto d = weak.lock()) d->checkForUpdates();
  };
  w.show_local_model_setup = [this](const orvane_companion::HardwareInfo& hw) {
    // Kept apart from wizard_, so opening the local model setup does not destroy a first-run
    // wizard. Its finish callback is empty because there is no console to open afterwards.
    setupWizard_ = std::make_unique<WelcomeWizard>(hw, [] {}, wizardServices());
    setupWizard_->show();
  };
  orvane_actions::ConsoleServices c = orvane_actions::companion_console_services(w);
  // A build that names no package feed still runs a llama-server found
  // among the resources, beside the program or on PATH; a refused package
  // never falls back to it.
  c.local.ensure_server_installed = []() -> std::expected<void, std::string> {
    return orvane_actions::ensure_server_build(orvane_catalog::InferenceServerManager::shared(),
                                               []() -> std::optional<std::string> {
                                                 std::error_code ec;
                                                 const std::string build = orvane_models::InferenceZozire::executableFor(
                                                     orvane_companion::HardwareProbe::probe().cpuTier);
                                                 // Both tests are needed: a directory can pass the
                                                 // execute check, and a regular file may lack the
                                                 // permission. The error_code overload makes a
                                                 // missing path count as false instead of throwing.
                                                 if (std::filesystem::is_regular_file(build, ec) &&
                                                     ::access(build.c_str(), X_OK) == 0)
                                                   return build;
                                                 return std::nullopt;
                                               });
  };
  return c;
}

orvane_actions::LocalModelServices CompanionApp::localServices() { return consoleServices().local; }

WizardServices CompanionApp::wizardServices() {
  WizardServices w;
  w.alerts = fe_.ui.alerts;
  w.windows = fe_.forms;
  w.loadCatalog = load_catalog;
  w.appSupport = orvane_companion::Paths::appSupport();
  // localServices is called when the installation starts, not when this table is built. The result
  // is reduced to success or failure for done, and a later installation replaces the reference
  // held in wizardInstaller_.
  w.install = [this](const orvane_catalog::CatalogModel& model, bool mtpOn, std::function<void(bool)> done) {
    // The installer lives until its result arrives.
    auto installer = std::make_shared<orvane_actions::ModelInstaller>(
        model, mtpOn, true, [done](const orvane_actions::InstallResult& r) { done(r.has_value()); }, localServices());
    wizardInstaller_ = installer;
    installer->install();
  };
  return w;
}

MenubarServices CompanionApp::menubarServices() {
  MenubarServices m;
  m.currentState = [] { return to_gateway_state(orvane_lifecycle::ZozireControl::currentState()); };
  m.boundPort = [] { return orvane_lifecycle::ZozireControl::boundPort(); };
  m.registryHoldsSupervisor = [] { return orvane_lifecycle::ZozireRegistry::shared().supervisor() != nullptr; };
  // Start and restart go through ZozireControl and hand an exception's text back as the error, so
  // the menu bar code needs no exception handling of its own.
  m.startGateway = []() -> std::expected<void, std::string> {
    try {
      orvane_lifecycle::ZozireControl::start();
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  m.stopGateway = [] {
    // The local s holds a reference for the length of the call, so the supervisor survives even if
    // the registry drops it while stop runs.
    if (auto s = orvane_lifecycle::ZozireRegistry::shared().supervisor()) {
      try {
        s->stop();
      } catch (const std::exception&) {
        // Not running: nothing to stop.
      }
    }
  };
  m.restartGateway = []() -> std::expected<void, std::string> {
    try {
      orvane_lifecycle::ZozireControl::restart();
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  m.probeHardware = [] { return orvane_companion::HardwareProbe::probe(); };
  m.loadCatalog = load_catalog;
  m.showConsole = [this] {
    if (console_) console_->show();
  };
  m.showProviders = [this] {
    if (console_) console_->showProviders();
  };
  m.followGateway = [this] {
    if (console_) console_->followGateway();
  };
  m.runInferenceControl = [this](const std::string& a, const std::string& id) {
    if (console_) console_->runInferenceControl(a, id);
  };
  m.showPreferences = [this] {
    if (preferences_) preferences_->show();
  };
  m.updatesConfigured = [this] { return updates_ && updates_->isConfigured(); };
  m.hasUpdaterController = [] { return false; };
  m.terminate = [this] { terminate(); };
  m.alerts = fe_.ui.alerts;
  m.notifications = fe_.ui.notifications;
  m.clipboard = fe_.ui.clipboard;
  m.main = fe_.main;
  m.background = background_;
  return m;
}

PreferencesServices CompanionApp::preferencesServices() {
  PreferencesServices p;
  p.alerts = fe_.ui.alerts;
  p.clipboard = fe_.ui.clipboard;
  p.windows = fe_.forms;
  p.boundPort = [] { return orvane_lifecycle::ZozireControl::boundPort(); };
  p.probeHardware = [] { return orvane_companion::HardwareProbe::probe(); };
  // A model with no registered supervisor counts as not running, and stopModel and startModel do
  // nothing for it.
  p.modelRunning = [](const std::string& id) {
    const auto s = orvane_models::ModelSupervisorRegistry::shared().supervisor(id);
    return s && s->isRunning();
  };
  p.stopModel = [](const std::string& id) {
    if (auto s = orvane_models::ModelSupervisorRegistry::shared().supervisor(id)) {
      try {
        s->stop();
      } catch (const std::exception&) {
      }
    }
  };
  p.startModel = [](const std::string& id) {
    if (auto s = orvane_models::ModelSupervisorRegistry::shared().supervisor(id)) {
      try {
        s->start();
      } catch (const std::exception&) {
      }
    }
  };
  p.kickstart = [](const std::string& id) {
    try {
      orvane_models::InferenceZozire::kickstart(id);
    } catch (const std::exception&) {
      // No server for the model: the switch takes effect at its next start.
    }
  };
  // Blocks the calling thread for the whole duration; passing it as a service lets the preferences
  // code wait without naming a clock or thread itself.
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.wizard = wizardServices();
  return p;
}

void CompanionApp::createInterface(bool firstRun) {
  // Created first, because consoleServices copies agent_ into the console's wiring; built later,
  // the console would hold an empty pointer.
  agent_ = std::make_shared<orvane_actions::AgentWindow>(fe_.ui.windows, fe_.ui.workspace);
  orvane_actions::ConsoleServices c = consoleServices();
  console_ = std::make_shared<orvane_actions::ConsoleWindow>(std::move(c));
  preferences_ = std::make_unique<PreferencesWindow>(preferencesServices());
  // The first run passes false here, and AppDelegate::buildUI calls startUpdater after this
  // function returns.
  updates_ = std::make_unique<orvane_lifecycle::AppUpdateManager>(!firstRun, fe_.ui.notifications);

  tray_ = std::make_unique<ActivityTray>([] { orvane_actions::ActivityCenter::shared().clearFinished(); });
  if (fe_.makeStatusItem) {
    // The callbacks are handed over before menubar_ exists, since the controller needs the
    // finished status item. They read the members at the time of the click, and one that comes too
    // early is ignored.
    statusItem_ = fe_.makeStatusItem(
        [this](const std::string& action, const std::optional<std::string>& represented) {
          if (menubar_) menubar_->perform(action, represented);
        },
        [this] { toggleTray(); });
  }
  if (statusItem_) {
    // The controller gets a reference to the status item, so statusItem_ must stay alive as long
    // as menubar_ does. Without a status item menubar_ remains null, and the uses below test for
    // that.
    menubar_ = std::make_unique<MenubarController>(menubarServices(), *statusItem_);
    menubar_->startPolling();
  }
  // Registered once the tray and menu bar are in place, so a snapshot finds them ready. The token
  // is what the destructor uses to unregister.
  activityToken_ = orvane_actions::ActivityCenter::shared().observe(
      [this](const std::vector<orvane_actions::BackgroundTask>& tasks) {
        std::vector<TrayTask> rows;
        std::size_t active = 0;
        for (const auto& t : tasks) {
          rows.push_back({t.title, tray_status(t.status.kind), t.progress, t.detail});
          if (t.isActive()) ++active;
        }
        // The rows are rebuilt even while no tray window exists, so the first opening shows the
        // current tasks. With a window, the rebuild must come before refresh for the new rows to
        // appear.
        if (tray_) tray_->rebuild(rows);
        if (trayWindow_) trayWindow_->refresh();
        if (menubar_) menubar_->refreshActivityBadge(active);
      });
  if (menubar_ && updates_->delegateProxy()) {
    updates_->delegateProxy()->onUpdateFound = [this](const std::string&) {
      if (menubar_) menubar_->updateFound();
    };
  }
  console_->onClosed = [this] {
    if (menubar_) menubar_->triggerAttentionPulse();
  };
}

void CompanionApp::toggleTray() {
  if (!tray_) return;
  // The window is made on the first toggle and then reused, since closing it here only hides it. A
  // front end without forms, or one that makes no window, leaves the toggle without effect.
  if (!trayWindow_ && fe_.forms) trayWindow_ = fe_.forms->make(*tray_);
  if (!trayWindow_) return;
  if (trayWindow_->is_visible()) {
    trayWindow_->hide();
  } else {
    // Refreshed before it is presented, so it does not appear with the rows and size of its last
    // showing.
    trayWindow_->refresh();
    trayWindow_->present();
  }
}

} // namespace orvane_desktop
