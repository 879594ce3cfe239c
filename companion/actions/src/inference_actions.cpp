// Starting installed models, the inference-control action and the
// inference-engine settings.
#include "companion/actions/src/console_window.hpp"
#include "companion/actions/src/inference_presets.hpp"
#include "companion/actions/src/number_text.hpp"
#include "companion/app/src/paths.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/catalog/src/inference_server_manager.hpp"

#include <algorithm>
#include <exception>

namespace orvane_actions {

using orvane_catalog::InferenceServerVariant;
using orvane_catalog::variant_text;
using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;

// Settles the settings, the server build and the memory check before any server is asked to run,
// and returns the first failure's text. Build and cache types come from one of two sources: the
// catalog entry's runtime preset, or a preset chosen from the stored preferences. Stored overrides
// for context, slots and GPU layers then take precedence over the defaults.
std::expected<void, std::string> startInstalledModel(const LocalModelServices& services, const std::string& modelId) {
  std::optional<orvane_catalog::CatalogModel> model;
  if (auto catalog = services.catalog())
    for (const auto& m : catalog->models)
      if (m.id == modelId) {
        model = m;
        break;
      }
  // Also reached when no catalog could be loaded. The files on disk are not enough for a start,
  // since the engine folder, limits and flags come from the catalog entry.
  if (!model)
    return std::unexpected("InferenceZozire[" + modelId + "]: no supervisor registered (model not installed in this session)");

  Preferences preferences = PreferencesStore::load();
  // True when the user's settings decide: the model has no runtime preset, or engine settings were
  // saved by the user. False therefore means that model->runtimePreset is set, and the
  // dereferences below rely on that.
  const bool preset_path = !model->runtimePreset || preferences.inferenceSettingsCustomized;
  InferenceServerVariant variant;
  std::string cacheK;
  std::string cacheV;
  if (preset_path) {
    // The stored texts may differ from the preset they lead to. In that case the preferences are
    // rewritten to match, so the saved settings agree with what is started.
    const HumanPreset preset = humanInferencePreset(preferences.inferenceServerVariant, preferences.inferenceCacheTypeK,
                                                    preferences.inferenceCacheTypeV);
    if (preferences.inferenceServerVariant != variant_text(preset.variant) ||
        preferences.inferenceCacheTypeK != preset.cacheK || preferences.inferenceCacheTypeV != preset.cacheV) {
      try {
        PreferencesStore::update([&](Preferences& p) {
          p.inferenceServerVariant = variant_text(preset.variant);
          p.inferenceCacheTypeK = preset.cacheK;
          p.inferenceCacheTypeV = preset.cacheV;
        });
      } catch (const std::exception&) {
        // Ignored: this start uses the preset all the same.
      }
    }
    variant = preset.variant;
    cacheK = preset.cacheK;
    cacheV = preset.cacheV;
  } else {
    // Any text other than "turboquant" selects the mainline build.
    variant = model->runtimePreset->serverVariant == "turboquant" ? InferenceServerVariant::turboquant
                                                                  : InferenceServerVariant::mainline;
    cacheK = model->runtimePreset->cacheTypeK;
    cacheV = model->runtimePreset->cacheTypeV;
  }

  if (auto installed = services.ensure_server_installed(); !installed) return std::unexpected(installed.error());

  // The catalog's default holds until the user's map has an entry for this model; the entry then
  // wins, whether it turns MTP on or off.
  bool mtp_choice = model->mtp ? model->mtp->defaultOn : false;
  if (auto it = preferences.mtpEnabledByModel.find(modelId); it != preferences.mtpEnabledByModel.end())
    mtp_choice = it->second;

  const std::uint32_t effective = effective_memory_gb(services.hardware());
  // A minimum of 0 means that the catalog sets no memory requirement.
  if (model->minRamGB != 0 && effective < model->minRamGB)
    return std::unexpected("InferenceZozire[" + modelId + "]: insufficient RAM — needs " +
                           std::to_string(model->minRamGB) + " GB, machine has " + std::to_string(effective) + " GB");

  const std::uint16_t port = services.model_port(modelId);
  // The stored override wins; otherwise it is one slot on the preference path, or the catalog
  // preset's count. The preset is dereferenced only when preset_path is false, where it must
  // exist.
  const std::uint32_t parallel = preferences.inferenceParallelOverride.value_or(
      preset_path ? 1u : model->runtimePreset->parallelSlots);
  const std::uint32_t base = model->contextDefault == 0 ? 32768 : model->contextDefault;
  std::uint32_t context = base;
  // A model on its catalog preset with no stored override keeps its base value exactly; any other
  // value goes through closestHumanContext().
  if (preset_path || preferences.inferenceCtxSizeOverride)
    context = closestHumanContext(preferences.inferenceCtxSizeOverride.value_or(base));
  // Two slots can only lower the context. If the limit were 32000, a context of 64000 would become
  // 32000 and one of 16000 would stay.
  if (parallel == 2) context = std::min(context, two_request_limit(effective));

  const std::string folder = orvane_companion::Paths::appSupport() + "/models/" + model->engine + "/" + modelId;
  ModelServerConfig c;
  c.modelId = modelId;
  c.modelFile = folder + "/model.gguf";
  // MTP alone does not call for a second file: the path is set only when the catalog entry also
  // names a drafter URL.
  if (mtp_choice && model->mtp && model->mtp->drafterURL) c.drafterFile = folder + "/drafter.gguf";
  c.bind = "127.0.0.1:" + std::to_string(port);
  c.alias = modelId;
  c.contextSize = context;
  c.nGPULayers = preferences.inferenceNGPULayersOverride.value_or(model->nGPULayers);
  c.parallelSlots = parallel;
  c.mtp = model->mtp;
  // Needs both the choice and the catalog's MTP data, so a stored choice for a model without MTP
  // has no effect.
  c.mtpEnabled = mtp_choice && model->mtp.has_value();
  c.serverVariant = variant;
  c.cacheTypeK = cacheK;
  c.cacheTypeV = cacheV;
  // The engine settings choose the build, cache types, context and slots;
  // the model's own flags (chat template, metrics, threads, sampling) come
  // from its catalog entry on every start.
  if (model->runtimePreset) apply_runtime_preset(c, *model->runtimePreset);
  // Every failure above returns before this point, so none of them leaves a newly started server
  // behind.
  if (auto started = services.model_servers->install(c); !started) return std::unexpected(started.error());
  // The server keeps running when the registration fails.
  if (auto registered = services.backends->register_backend({modelId, "llamacpp", "http://" + c.bind, modelId});
      !registered)
    return std::unexpected(registered.error());
  return {};
}

// Start and restart share the failure report at the end. Their successes return early, and so do
// stop and unknown actions, so `result` holds an error whenever that report is reached.
void ConsoleWindow::runInferenceControl(const std::string& action, const std::string& modelId) {
  std::expected<void, std::string> result;
  if (action == "start") {
    result = startInstalledModel(services_.local, modelId);
    if (result) {
      appendSystemLog("Inference Server started for " + modelId);
      presentNotification("Inference Server started", modelId + " is running.", NotificationStyle::success);
      return;
    }
  } else if (action == "stop") {
    services_.local.model_servers->uninstall(modelId);
    appendSystemLog("Inference Server stopped for " + modelId);
    presentNotification("Inference Server stopped", modelId + " is stopped.", NotificationStyle::info);
    return;
  } else if (action == "restart") {
    // The old server must have left the port, or the port test moves the
    // model to another one.
    services_.local.model_servers->uninstall_and_wait(modelId);
    result = startInstalledModel(services_.local, modelId);
    if (result) {
      appendSystemLog("Inference Server restarted for " + modelId);
      presentNotification("Inference Server restarted", modelId + " is running.", NotificationStyle::success);
      return;
    }
  } else {
    presentNotification("Inference Server action failed", "Unknown action: " + action, NotificationStyle::error);
    return;
  }
  appendSystemLog("Inference Server " + action + " failed for " + modelId + ": " + result.error());
  presentNotification("Inference Server action failed", result.error(), NotificationStyle::error);
}

void ConsoleWindow::handleInferenceControl(const ActionUrl& url) {
  const std::string action = url.value("action").value_or("");
  const std::string model = read_id(url, "model").value_or("");
  // A rejected id has become empty as well, so nothing is started or stopped without a usable id.
  // A missing action passes this check and ends in the unknown-action toast.
  if (model.empty()) {
    presentNotification("Inference Server action failed", "Orvane did not receive a model id.",
                        NotificationStyle::error);
    return;
  }
  runInferenceControl(action, model);
}

void ConsoleWindow::handleInferenceEngine(const ActionUrl& url) {
  // A missing parameter takes the default given here, not the value stored earlier. A URL that
  // gives only the context thus also sets one request, the mainline server and q8_0 for both
  // caches.
  const std::string context_text = url.value_or("context", "64000");
  const std::string parallel_text = url.value_or("parallel", "1");
  const std::string server = url.value_or("server", "mainline");
  const std::string cacheK = url.value_or("cacheK", "q8_0");
  const std::string cacheV = url.value_or("cacheV", "q8_0");

  const auto context = parse_unsigned(context_text, 0xffffffffu);
  const auto parallel = parse_unsigned(parallel_text, 0xffffffffu);
  // The context must equal a listed window. An unlisted number is refused here, while
  // startInstalledModel() adjusts an unlisted stored value.
  const bool window_ok =
      context && std::find(kMemoryWindows.begin(), kMemoryWindows.end(), *context) != kMemoryWindows.end();
  if (!window_ok || !parallel || (*parallel != 1 && *parallel != 2)) {
    presentNotification("Inference Engine was not saved",
                        "Choose one of the available memory windows and 1 or 2 active requests.",
                        NotificationStyle::error);
    return;
  }
  if (*parallel == 2) {
    const orvane_companion::HardwareInfo hardware = services_.local.hardware();
    const std::uint32_t limit = two_request_limit(effective_memory_gb(hardware));
    // Refused here so that the user hears of the limit; a start would lower the context without a
    // message. If the limit were 32000, a request for 64000 would be turned down with "32K" in the
    // text.
    if (*context > limit) {
      presentNotification("Inference Engine was not saved",
                          "Two active requests on this Mac (" + std::to_string(hardware.totalRamGB) +
                              " GB RAM) are limited to " + std::to_string(limit / 1000) + "K" + " context.",
                          NotificationStyle::error);
      return;
    }
  }
  const HumanPreset preset = humanInferencePreset(server, cacheK, cacheV);
  std::optional<std::string> failure;
  Preferences saved;
  try {
    // Returns the preferences as updated; their list of installed models drives the restarts
    // below. If the update throws, `failure` is set and that list is never used.
    saved = PreferencesStore::update([&](Preferences& p) {
      p.inferenceCtxSizeOverride = static_cast<std::uint32_t>(*context);
      p.inferenceNGPULayersOverride = 99;
      p.inferenceParallelOverride = static_cast<std::uint32_t>(*parallel);
      p.inferenceServerVariant = variant_text(preset.variant);
      p.inferenceCacheTypeK = preset.cacheK;
      p.inferenceCacheTypeV = preset.cacheV;
      // From now on preset_path is true for every model, so a catalog preset no longer chooses
      // build, cache types, context or slots.
      p.inferenceSettingsCustomized = true;
      return p;
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) {
    appendSystemLog(std::string("Inference Engine settings saved: server=") +
                    (preset.variant == InferenceServerVariant::turboquant ? "MTP + TurboQuant" : "MTP") +
                    ", context=" + std::to_string(*context) + ", gpu=automatic, parallel=" +
                    std::to_string(*parallel) + ", memory_mode=" + preset.name);
    // Runs before any server is stopped, so a failed install leaves the running models as they
    // are.
    if (auto installed = services_.local.ensure_server_installed(); !installed) failure = installed.error();
  }
  if (failure) {
    appendSystemLog("Inference Engine settings failed: " + *failure);
    presentNotification("Inference Engine was not saved", *failure, NotificationStyle::error);
    return;
  }
  // A restart with the settings just saved: the old command line would keep
  // the old build, context and cache types.
  for (const std::string& id : saved.installedModelIds) {
    // A stopped model stays stopped and takes up the new settings at its next start.
    if (!services_.local.model_servers->is_running(id)) continue;
    services_.local.model_servers->uninstall_and_wait(id);
    // Each start reads the preferences again and so sees the values just saved. A failure is
    // logged, and the loop goes on with the remaining models.
    if (auto started = startInstalledModel(services_.local, id); !started)
      appendSystemLog("Inference Server restart failed for " + id + ": " + started.error());
    else
      appendSystemLog("Inference Server restarted for " + id);
  }
  presentNotification("Inference Engine saved",
                      "Orvane downloaded the selected Inference Server if needed and restarted any running local "
                      "models.",
                      NotificationStyle::success);
}

} // namespace orvane_actions
