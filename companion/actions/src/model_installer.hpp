#pragma once
// Carries one catalog model from not installed to running and registered:
// licence, model download (and drafter), server build, memory check, port,
// server start, registration with the gateway, preferences. Shown as one
// activity task "install:<id>".
#include "companion/actions/src/download_progress.hpp"
#include "companion/actions/src/services.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/catalog/src/model_catalog.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane_actions {

struct ModelInstallError {
  enum class Kind { download, zozire, registration, licenseDeclined };
  Kind kind = Kind::download;
  orvane_catalog::ModelDownloadError downloadError;  // download
  std::string text;                                  // zozire, registration
  std::string description() const;
};

using InstallResult = std::expected<void, ModelInstallError>;

class ModelInstaller : public std::enable_shared_from_this<ModelInstaller> {
 public:
  using OnComplete = std::function<void(const InstallResult&)>;

  ModelInstaller(orvane_catalog::CatalogModel model, bool mtpEnabled, bool showProgressWindow, OnComplete onComplete,
                 LocalModelServices services);

  // Starts the flow; main loop only. The result arrives through onComplete,
  // on the main loop. Callbacks hold the installer weakly: once its owner
  // releases it, later results change nothing.
  void install();
  // Stops a download this installer runs itself and marks the task
  // cancelled; main loop only.
  void cancel();

  const orvane_catalog::CatalogModel& model() const { return model_; }
  std::string taskId() const { return "install:" + model_.id; }

  // The server configuration for this model and these preferences (step 8
  // of the start), given the decided variant and cache pair.
  static ModelServerConfig assembleConfig(const orvane_catalog::CatalogModel& model, bool mtpEnabled,
                                          const orvane_companion::Preferences& preferences, std::uint16_t port);

 private:
  void download(bool drafter, const std::string& activityDetail, std::function<void(const DownloadResult&)> done);
  void afterModelDownloaded();
  void startZozireAndRegister();
  void setRunning(const std::string& detail);
  void fail(const std::string& message, ModelInstallError error);

  orvane_catalog::CatalogModel model_;
  bool mtpEnabled_;
  bool showProgressWindow_;
  OnComplete onComplete_;
  LocalModelServices services_;
  std::shared_ptr<DownloadProgressWindow> progressWindow_;
  std::unique_ptr<orvane_catalog::ModelDownloader> activeDownloader_;
  // A cancelled download stays alive so its own cancellation report can
  // still arrive.
  std::unique_ptr<orvane_catalog::ModelDownloader> cancelledDownloader_;
};

} // namespace orvane_actions
