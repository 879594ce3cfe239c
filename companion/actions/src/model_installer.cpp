/*
 * Takes one catalog model through the licence question, the download, an optional drafter
 * download, the server start and the registration, then saves it as installed. Each stage begins
 * from the success of the one before, and reports under a single activity task. Callbacks hold the
 * installer weakly, so the caller must own it by shared pointer until the completion runs;
 * dropping it silences later reports. Server work runs in the background on copies and posts its
 * results to the main queue.
 */
#include "companion/actions/src/model_installer.hpp"

#include "companion/actions/src/activity_center.hpp"
#include "companion/actions/src/inference_presets.hpp"
#include "companion/actions/src/license_acknowledgement.hpp"
#include "companion/app/src/paths.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/catalog/src/inference_server_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>

namespace orvane_actions {

using orvane_catalog::CatalogModel;
using orvane_catalog::DownloadProgress;
using orvane_catalog::InferenceServerVariant;
using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;
using Phase = DownloadProgress::Phase;

// The download kind reads downloadError, while the server and registration kinds read text, so
// whoever builds an error must fill the field that belongs to its kind.
std::string ModelInstallError::description() const {
  switch (kind) {
    case Kind::download: return downloadError.description();
    case Kind::zozire: return "Couldn't start the model server: " + text;
    case Kind::registration: return "Model installed but couldn't register with Orvane: " + text;
    case Kind::licenseDeclined: return "License not accepted — install cancelled.";
  }
  return text;
}

namespace {

// The import in model_actions.cpp builds the same path by itself; the two must stay equal, or an
// imported file would not be found.
std::string model_folder(const CatalogModel& model) {
  return orvane_companion::Paths::appSupport() + "/models/" + model.engine + "/" + model.id;
}

// Each suffix starts with a colon because it is appended to the activity detail. With 52428800 of
// 209715200 bytes received it gives ": 50 / 200 MB", counting 1048576 bytes to the MB.
std::string phase_suffix(const DownloadProgress& p) {
  switch (p.phase) {
    case Phase::starting: return ": connecting";
    case Phase::downloading: {
      char buf[96];
      std::snprintf(buf, sizeof buf, ": %.0f / %.0f MB", static_cast<double>(p.receivedBytes) / 1048576.0,
                    static_cast<double>(p.totalBytes) / 1048576.0);
      return buf;
    }
    case Phase::retrying: return ": connection lost, retrying";
    case Phase::verifying: return ": verifying";
    case Phase::installing: return ": installing";
    case Phase::done: return ": done";
    case Phase::errored: return ": failed";
  }
  return "";
}

Preferences read_preferences() { return PreferencesStore::load(); }

} // namespace

// Only stores its arguments; no work begins and no task appears until install() is called.
ModelInstaller::ModelInstaller(CatalogModel model, bool mtpEnabled, bool showProgressWindow, OnComplete onComplete,
                               LocalModelServices services)
    : model_(std::move(model)),
      mtpEnabled_(mtpEnabled),
      showProgressWindow_(showProgressWindow),
      onComplete_(std::move(onComplete)),
      services_(std::move(services)) {}

void ModelInstaller::setRunning(const std::string& detail) {
  services_.activity->setStatus(taskId(), BackgroundTaskStatus::running(), detail);
}

// The completion comes last because it may drop the owner's pointer to this installer. Callers
// hold a locked pointer during the call, so the object outlives it.
void ModelInstaller::fail(const std::string& message, ModelInstallError error) {
  services_.activity->setStatus(taskId(), BackgroundTaskStatus::failed(message));
  if (onComplete_) onComplete_(std::unexpected(std::move(error)));
}

// The task is pushed before the licence question, so a refusal has an entry to mark. Accepting
// leads on to the model download, whose callback either fails the install or goes to
// afterModelDownloaded().
void ModelInstaller::install() {
  services_.activity->push(BackgroundTask(taskId(), "Setting up " + model_.displayName, "Accepting license",
                                          BackgroundTaskStatus::running()));
  if (!LicenseAcknowledgement::ensureAccepted(model_, *services_.ui.alerts, *services_.ui.workspace)) {
    services_.activity->setStatus(taskId(), BackgroundTaskStatus::cancelled(), "License declined");
    // The activity shows a refusal as cancelled, but the completion still gets an error, which
    // lets the owner release the installer.
    if (onComplete_) onComplete_(std::unexpected(ModelInstallError{ModelInstallError::Kind::licenseDeclined, {}, {}}));
    return;
  }
  setRunning("Downloading " + model_.displayName + "…");
  // Valid only if a shared pointer owns this object; otherwise the weak pointer is empty and the
  // callbacks would do nothing.
  std::weak_ptr<ModelInstaller> weak = weak_from_this();
  download(false, "Downloading " + model_.displayName, [weak](const DownloadResult& result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      self->fail("download: " + result.error().description(),
                 ModelInstallError{ModelInstallError::Kind::download, result.error(), {}});
      return;
    }
    self->afterModelDownloaded();
  });
}

// Fetches the model or its drafter by one of two routes. With a progress window, the window
// receives the done callback and the downloader factory; without one, the downloader is held here
// and its progress is written to the activity task.
void ModelInstaller::download(bool drafter, const std::string& activityDetail,
                              std::function<void(const DownloadResult&)> done) {
  std::weak_ptr<ModelInstaller> weak = weak_from_this();
  if (showProgressWindow_) {
    progressWindow_ = std::make_shared<DownloadProgressWindow>(model_, drafter, std::move(done), services_.ui.windows,
                                                               services_.make_downloader);
    progressWindow_->startAndShow();
    return;
  }
  activeDownloader_ = services_.make_downloader(
      model_, drafter,
      [weak, activityDetail](const DownloadProgress& p) {
        if (auto self = weak.lock()) self->setRunning(activityDetail + phase_suffix(p));
      },
      [weak, done](const DownloadResult& result) {
        auto self = weak.lock();
        if (!self) return;
        // The finished downloader's thread is on its way out.
        self->activeDownloader_.reset();
        // Runs after the reset because it may start the drafter download, which stores a new
        // activeDownloader_ that a later reset would throw away.
        done(result);
      });
  // Started only after it is stored, so that cancel() can find it.
  activeDownloader_->start();
}

void ModelInstaller::afterModelDownloaded() {
  // A model can support mtp without a separate drafter address. It then needs no second download
  // and goes straight to the server start, still with mtp enabled in its configuration.
  if (mtpEnabled_ && model_.mtp && model_.mtp->drafterURL) {
    setRunning("Downloading MTP drafter…");
    std::weak_ptr<ModelInstaller> weak = weak_from_this();
    download(true, "Downloading MTP drafter", [weak](const DownloadResult& result) {
      auto self = weak.lock();
      if (!self) return;
      if (!result) {
        self->fail("drafter: " + result.error().description(),
                   ModelInstallError{ModelInstallError::Kind::download, result.error(), {}});
        return;
      }
      self->startZozireAndRegister();
    });
    return;
  }
  startZozireAndRegister();
}

// Combines three sources. The model's preset supplies the server build, cache types and slots
// while the user has not customised the engine settings; otherwise the preferences do. Single
// overrides for context, GPU layers and slots beat both, and the model's preset is applied once
// more at the end.
ModelServerConfig ModelInstaller::assembleConfig(const CatalogModel& model, bool mtpEnabled,
                                                 const Preferences& preferences, std::uint16_t port) {
  const bool preset_applies = model.runtimePreset && !preferences.inferenceSettingsCustomized;
  const std::string variant_text_in =
      preset_applies ? model.runtimePreset->serverVariant : preferences.inferenceServerVariant;
  // Text other than "turboquant" selects the mainline build, so an unknown value still gives a
  // usable variant.
  const InferenceServerVariant variant =
      variant_text_in == "turboquant" ? InferenceServerVariant::turboquant : InferenceServerVariant::mainline;
  // The cache types are normalised against the chosen build, so the variant has to be settled
  // first.
  const auto [k, v] = orvane_catalog::InferenceServerManager::normalizedCachePair(
      variant, preset_applies ? model.runtimePreset->cacheTypeK : preferences.inferenceCacheTypeK,
      preset_applies ? model.runtimePreset->cacheTypeV : preferences.inferenceCacheTypeV);

  const std::string folder = model_folder(model);
  ModelServerConfig c;
  c.modelId = model.id;
  c.modelFile = folder + "/model.gguf";
  // The same condition as in afterModelDownloaded(), so the configuration names a drafter file
  // only when that step fetches one. Change both together.
  if (mtpEnabled && model.mtp && model.mtp->drafterURL) c.drafterFile = folder + "/drafter.gguf";
  c.bind = "127.0.0.1:" + std::to_string(port);
  c.alias = model.id;
  // An override of 16000 wins over the catalog value; with no override, a catalog value of 0 means
  // unset and becomes 32768.
  c.contextSize = preferences.inferenceCtxSizeOverride.value_or(model.contextDefault == 0 ? 32768 : model.contextDefault);
  c.nGPULayers = preferences.inferenceNGPULayersOverride.value_or(model.nGPULayers);
  // The order is the user's override, then the preset's slots if the preset applies, then 1.
  c.parallelSlots = preferences.inferenceParallelOverride
                        ? *preferences.inferenceParallelOverride
                        : (preset_applies ? model.runtimePreset->parallelSlots : 1);
  c.mtp = model.mtp;
  c.mtpEnabled = mtpEnabled && model.mtp.has_value();
  c.serverVariant = variant;
  c.cacheTypeK = k;
  c.cacheTypeV = v;
  // The model's own flags hold whatever the engine settings say.
  if (model.runtimePreset) apply_runtime_preset(c, *model.runtimePreset);
  return c;
}

// Runs the slow server steps in the background on copies of the services, the model and the mtp
// flag. The job never holds the installer itself, only a weak pointer for its reports.
void ModelInstaller::startZozireAndRegister() {
  std::weak_ptr<ModelInstaller> weak = weak_from_this();
  const LocalModelServices services = services_;
  const CatalogModel model = model_;
  const bool mtp = mtpEnabled_;

  // Captured by value because the closures built from it outlive this function. A step whose
  // installer has gone is dropped on the main queue.
  auto on_main = [services, weak](std::function<void(ModelInstaller&)> step) {
    services.main->post([weak, step = std::move(step)] {
      if (auto self = weak.lock()) step(*self);
    });
  };
  auto detail = [on_main](std::string text) {
    on_main([text = std::move(text)](ModelInstaller& self) { self.setRunning(text); });
  };
  auto fail_zozire = [on_main](std::string text) {
    on_main([text = std::move(text)](ModelInstaller& self) {
      self.fail("zozire: " + text, ModelInstallError{ModelInstallError::Kind::zozire, {}, text});
    });
  };

  services.background->post([services, model, mtp, detail, fail_zozire, on_main] {
    // Read once, so the whole configuration comes from one state of the settings.
    const Preferences preferences = read_preferences();
    detail("Checking Inference Server…");
    if (auto installed = services.ensure_server_installed(); !installed) return fail_zozire(installed.error());

    const orvane_companion::HardwareInfo hardware = services.hardware();
    const std::uint32_t usable = effective_memory_gb(hardware);
    // A minimum of 0 turns the test off. A model that needs 16 GB passes with 16 usable and fails
    // with 12, before a port is asked for or a server installed.
    if (model.minRamGB != 0 && usable < model.minRamGB) {
      return fail_zozire("Insufficient RAM: " + model.displayName + " needs " + std::to_string(model.minRamGB) +
                         " GB but this machine has " + std::to_string(usable) + " GB");
    }
    const std::uint16_t port = services.model_port(model.id);
    const ModelServerConfig config = assembleConfig(model, mtp, preferences, port);

    detail("Starting Inference Server…");
    // Comes before registration, so the router is not given an address whose server failed to
    // install.
    if (auto started = services.model_servers->install(config); !started) return fail_zozire(started.error());

    detail("Registering with Orvane router…");
    // A registration error is kept, not returned at once: the server is already installed, so the
    // model must still be saved as installed before the error is reported.
    std::optional<std::string> registration_error;
    if (auto registered = services.backends->register_backend({model.id, "llamacpp", "http://" + config.bind, model.id});
        !registered)
      registration_error = registered.error();

    try {
      PreferencesStore::update([&](Preferences& p) {
        if (std::find(p.installedModelIds.begin(), p.installedModelIds.end(), model.id) == p.installedModelIds.end())
          p.installedModelIds.push_back(model.id);
        // Written on each install, so a repeated install replaces the earlier choice while the id
        // stays listed once.
        p.mtpEnabledByModel[model.id] = mtp;
      });
    } catch (const std::exception&) {
      // A failed save is ignored: the server runs and the gateway knows it.
    }

    // Posted after the save, so a completion that reloads the providers runs when the save has
    // been tried. Exactly one of the two outcomes reaches the completion.
    on_main([registration_error](ModelInstaller& self) {
      if (registration_error) {
        self.fail("registration: " + *registration_error,
                  ModelInstallError{ModelInstallError::Kind::registration, {}, *registration_error});
        return;
      }
      self.services_.activity->setStatus(self.taskId(), BackgroundTaskStatus::done(), "Installed and ready");
      if (self.onComplete_) self.onComplete_({});
    });
  });

}

// Does not call onComplete_ itself, so the owner has to release the installer, as
// handleCancelDownload does.
void ModelInstaller::cancel() {
  if (activeDownloader_) {
    // Stops the transfer and removes the model's status file.
    activeDownloader_->cancel();
    // Moved aside, not destroyed, so the downloader still exists when this call returns.
    cancelledDownloader_ = std::move(activeDownloader_);
  }
  activeDownloader_.reset();
  std::error_code ignored;
  // Deleted after the transfer has been told to stop. The error is ignored because there may be no
  // partial file yet.
  std::filesystem::remove(model_folder(model_) + "/model.gguf.partial", ignored);
  services_.activity->setStatus(taskId(), BackgroundTaskStatus::cancelled(), "Cancelled");
}

} // namespace orvane_actions
