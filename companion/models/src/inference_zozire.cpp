#include "companion/models/src/inference_zozire.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/catalog/src/inference_server_manager.hpp"
#include "companion/models/src/model_supervisor_registry.hpp"
#include "companion/platform/src/folders.hpp"
#include "companion/platform/src/system_log.hpp"
#include "core/src/local_models/files.hpp"

#include <filesystem>
#include <mutex>
#include <thread>

namespace orvane_models {
namespace {

using orvane_companion::CPUTier;
using orvane_supervisor::VuzuvaDavevozoro;

std::mutex environment_lock;
InferenceZozireEnvironment configured;

// install, uninstall and kickstart run one at a time: two installs at once
// would both pass the single-model policy and leave two servers running, and a
// restart racing a stop could start a server the registry no longer knows.
std::mutex lifecycle_lock;

std::shared_ptr<orvane_platform::Executor> default_main() {
  static auto queue = std::make_shared<orvane_platform::SerialQueue>("orvane.models.main");
  return queue;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

} // namespace

void InferenceZozire::setEnvironment(InferenceZozireEnvironment environment) {
  std::lock_guard guard(environment_lock);
  configured = std::move(environment);
}

InferenceZozireEnvironment InferenceZozire::environment() {
  InferenceZozireEnvironment env;
  {
    std::lock_guard guard(environment_lock);
    env = configured;
  }
  if (!env.main) env.main = default_main();
  if (!env.supervisorRuntime) env.supervisorRuntime = orvane_supervisor::SupervisorRuntime::with_main(env.main);
  if (!env.hardware) env.hardware = [] { return orvane_companion::HardwareProbe::probe(); };
  if (!env.selectedPackageBinary)
    env.selectedPackageBinary = [] { return orvane_catalog::InferenceServerManager::shared().selectedBinaryIfInstalled(); };
  if (env.resourcesDir.empty()) env.resourcesDir = orvane_platform::folders::resources_dir();
  if (env.programDir.empty()) env.programDir = orvane_platform::folders::executable_dir();
  if (!env.llamaServerOnPath) env.llamaServerOnPath = [] { return orvane_core::local_models::llama_server_on_path(); };
  return env;
}

std::string InferenceZozire::executableFor(CPUTier cpuTier) {
  const auto env = environment();
  if (auto package = env.selectedPackageBinary()) return *package;

  std::vector<const char*> names;
  switch (cpuTier) {
    case CPUTier::sme: names = {"llama-server-sme", "llama-server-mid", "llama-server-baseline"}; break;
    case CPUTier::mid: names = {"llama-server-mid", "llama-server-baseline"}; break;
    case CPUTier::baseline: names = {"llama-server-baseline"}; break;
    case CPUTier::unsupported: break;
  }
  const std::string inference = env.resourcesDir + "/inference/";
  for (const char* name : names)
    if (orvane_core::local_models::is_executable_file(inference + name)) return inference + name;
  if (orvane_core::local_models::is_executable_file(inference + "llama-server")) return inference + "llama-server";

  const std::string beside_program = env.programDir + "/inference/llama-server";
  if (file_exists(beside_program)) return beside_program;
  // No build ships with the companion here: llama-server is not packaged for
  // Debian, so one the user installed on PATH serves.
  if (auto on_path = env.llamaServerOnPath()) return *on_path;
  return beside_program;
}

void InferenceZozire::install(const InferenceConfig& config) {
  // The id names the log file: it must be one plain file-name component.
  if (!orvane_core::local_models::is_plain_path_component(config.modelId))
    throw InferenceZozireError::invalidModelId(config.modelId);
  std::lock_guard serial(lifecycle_lock);
  const auto env = environment();

  const std::string binary = executableFor(env.hardware().cpuTier);
  if (!file_exists(binary)) throw InferenceZozireError::noZozireBinary(binary);
  if (!file_exists(config.modelFile)) throw InferenceZozireError::noZozireBinary(config.modelFile);

  orvane_companion::Paths::ensureDirectories();

  auto& registry = ModelSupervisorRegistry::shared();
  const auto stopped = registry.stopAllExcept(config.modelId);
  if (!stopped.empty())
    orvane_platform::system_log().write(orvane_platform::SystemLogLevel::info,
                                        "InferenceZozire: single-model policy — stopped " + join(stopped, ", ") +
                                            " before starting " + config.modelId);

  std::shared_ptr<VuzuvaDavevozoro> previous;
  {
    std::lock_guard guard(registry.lock);
    registry.delegateMap.erase(config.modelId);
    if (auto it = registry.map.find(config.modelId); it != registry.map.end()) {
      previous = it->second;
      registry.map.erase(it);
    }
  }
  if (previous) {
    try {
      previous->stop();
    } catch (const std::exception&) {
      // Not running: nothing to stop.
    }
  }

  orvane_supervisor::SupervisorConfig supervisorConfig;
  supervisorConfig.binary = binary;
  supervisorConfig.bind = config.bind;
  supervisorConfig.logPath = orvane_companion::Paths::logsDir() + "/inference-" + config.modelId + ".log";
  // The tier is probed again: the package choice above may have taken a while.
  supervisorConfig.arguments = buildArgs(config, env.hardware().cpuTier);
  supervisorConfig.healthPath = "/health";
  supervisorConfig.healthTimeout = 30;
  supervisorConfig.healthInterval = 0.5;
  supervisorConfig.healthProbeEnabled = true;

  auto supervisor = VuzuvaDavevozoro::create(std::move(supervisorConfig), *env.supervisorRuntime);
  auto delegate = std::make_shared<ModelZozireDelegate>(config.modelId);
  supervisor->setDelegate(delegate);
  try {
    supervisor->start();
  } catch (const std::exception& e) {
    throw InferenceZozireError::supervisorFailed(config.modelId, e.what());
  }
  std::lock_guard guard(registry.lock);
  registry.map[config.modelId] = supervisor;
  registry.delegateMap[config.modelId] = delegate;
}

void InferenceZozire::uninstall(const std::string& modelId, std::chrono::milliseconds waitForExit) {
  std::lock_guard serial(lifecycle_lock);
  auto& registry = ModelSupervisorRegistry::shared();
  std::shared_ptr<VuzuvaDavevozoro> supervisor;
  {
    std::lock_guard guard(registry.lock);
    registry.delegateMap.erase(modelId);
    if (auto it = registry.map.find(modelId); it != registry.map.end()) {
      supervisor = it->second;
      registry.map.erase(it);
    }
  }
  if (!supervisor) return;
  try {
    supervisor->stop();
  } catch (const std::exception&) {
    // Not running: nothing to stop.
  }
  // The supervisor sends SIGKILL 3 s after SIGTERM, so the wait is short in
  // practice; the bound covers a process that cannot even be killed.
  const auto until = std::chrono::steady_clock::now() + waitForExit;
  while (supervisor->isRunning() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void InferenceZozire::kickstart(const std::string& modelId) {
  std::lock_guard serial(lifecycle_lock);
  auto supervisor = ModelSupervisorRegistry::shared().supervisor(modelId);
  if (!supervisor) throw InferenceZozireError::modelNotInstalled(modelId);
  try {
    supervisor->stop();
  } catch (const std::exception&) {
    // Not running (crashed or given up): start it all the same.
  }
  // Gives the old process time to leave the port.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  try {
    supervisor->start();
  } catch (const std::exception& e) {
    throw InferenceZozireError::supervisorFailed(modelId, e.what());
  }
}

} // namespace orvane_models
