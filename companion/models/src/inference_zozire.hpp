#pragma once
// Local model servers: one llama-server process per started model, bound to
// the loopback address on the model's port, run under a process supervisor
// with its own log file and health probe. Only one model server runs at a
// time; every model started in this session stays registered (see
// ModelSupervisorRegistry) so the windows can restart it.
//
// All calls are synchronous and may block for the time a process launch
// takes (kickstart at least 1 s more): call them off the main loop.
#include "companion/app/src/hardware_probe.hpp"
#include "companion/models/src/inference_config.hpp"
#include "companion/models/src/inference_zozire_error.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/supervisor/src/supervisor.hpp"
#include "companion/ui/src/alerts.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane_models {

// What the model servers use of the application. The application sets it
// once at start-up; tests substitute each part.
struct InferenceZozireEnvironment {
  // The main loop: supervisor reports arrive there and alerts are shown there.
  // Unset: a process-wide serial queue stands in.
  std::shared_ptr<orvane_platform::Executor> main;
  // Where the "Local model stopped" alert is shown; unset: not shown (the
  // log line is written all the same).
  std::shared_ptr<orvane_ui::Alerts> alerts;
  // Executors, clock and HTTP client of the supervisors; unset: the real ones
  // around `main`.
  std::optional<orvane_supervisor::SupervisorRuntime> supervisorRuntime;
  // The machine; unset: HardwareProbe::probe().
  std::function<orvane_companion::HardwareInfo()> hardware;
  // The inference-server package's executable when installed; unset:
  // InferenceServerManager::shared().selectedBinaryIfInstalled().
  std::function<std::optional<std::string>()> selectedPackageBinary;
  // The application's resources; empty: orvane_platform::folders::resources_dir().
  std::string resourcesDir;
  // The folder of the companion's program; empty: orvane_platform::folders::executable_dir().
  std::string programDir;
  // llama-server on PATH; unset: orvane_core::local_models::llama_server_on_path().
  std::function<std::optional<std::string>()> llamaServerOnPath;
};

class InferenceZozire {
 public:
  // Replaces the environment (parts left unset take their defaults).
  static void setEnvironment(InferenceZozireEnvironment environment);
  // The environment with every default filled in.
  static InferenceZozireEnvironment environment();

  // llama-server's arguments (without the program name) for a model on a
  // machine of the given CPU tier.
  static std::vector<std::string> buildArgs(const InferenceConfig& config, orvane_companion::CPUTier cpuTier);

  // The llama-server to run on a machine of this tier: the installed package,
  // else the first tier build among the resources ("inference/llama-server-sme",
  // "-mid", "-baseline" as the tier allows), else "inference/llama-server"
  // among the resources, else <program folder>/inference/llama-server when it
  // exists, else llama-server on PATH, else that program-folder path (which
  // does not exist).
  static std::string executableFor(orvane_companion::CPUTier cpuTier);

  // Starts the model's server and returns once the process is launched (it
  // does not wait for health). Stops every other model server first, and an
  // earlier server of the same model. Throws InferenceZozireError, or the
  // std::filesystem::filesystem_error of creating the companion's folders.
  static void install(const InferenceConfig& config);
  // Stops and forgets the model's server; a model without one is a no-op.
  // Never throws. With a non-zero `waitForExit`, returns once the old process
  // has ended (or that much time has passed), so a start that follows finds
  // the model's port free.
  static void uninstall(const std::string& modelId,
                        std::chrono::milliseconds waitForExit = std::chrono::milliseconds(0));
  // Restarts the model's server in place with the command line of its last
  // install. Throws modelNotInstalled or supervisorFailed.
  static void kickstart(const std::string& modelId);
};

} // namespace orvane_models
