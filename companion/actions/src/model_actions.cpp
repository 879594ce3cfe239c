// The console's actions for one local model: install, import, cancel,
// forget and auto-start.
#include "companion/actions/src/activity_center.hpp"
#include "companion/actions/src/console_window.hpp"
#include "companion/actions/src/file_sha256.hpp"
#include "companion/app/src/paths.hpp"
#include "companion/app/src/preferences.hpp"
#include "core/src/local_models/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace orvane_actions {

namespace fs = std::filesystem;
using orvane_catalog::CatalogModel;
using orvane_companion::Preferences;
using orvane_companion::PreferencesStore;

namespace {

// Returns a copy, so callers may pass a temporary catalog and keep the result. No catalog and an
// unknown id give the same empty answer; a caller that must tell them apart checks the catalog
// first, as handleInstallModel does.
std::optional<CatalogModel> find_model(const std::optional<orvane_catalog::Catalog>& catalog, const std::string& id) {
  if (!catalog) return std::nullopt;
  for (const auto& m : catalog->models)
    if (m.id == id) return m;
  return std::nullopt;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The search and the insertion happen inside one update call, on the same Preferences object, so
// importing a model again does not list its id twice.
void add_installed(const std::string& id) {
  try {
    PreferencesStore::update([&](Preferences& p) {
      if (!contains(p.installedModelIds, id)) p.installedModelIds.push_back(id);
    });
  } catch (const std::exception&) {
    // Ignored: the import itself stands.
  }
}

} // namespace

// Checks the id, the hardware, the catalog and the model in that order, each with its own message,
// and returns before anything is started if one fails. The download itself runs in a
// ModelInstaller, which activeInstallers_ keeps alive until its completion or a cancel removes it.
void ConsoleWindow::handleInstallModel(const ActionUrl& url) {
  const std::optional<std::string> id = read_id(url, "id");
  if (!id) {
    presentNotification("Model setup could not start", "Orvane did not receive a valid model id.",
                        NotificationStyle::error);
    return;
  }
  if (!services_.local.hardware().supportsLocalInference) {
    presentNotification("Local models are not supported",
                        "This Mac cannot run Orvane local models. Add a cloud provider instead.",
                        NotificationStyle::error);
    return;
  }
  const std::optional<orvane_catalog::Catalog> catalog = services_.local.catalog();
  if (!catalog) {
    presentNotification("Model catalog is unavailable",
                        "Orvane could not reach the model catalog and no cached copy is available. Check the System "
                        "Log on the Dashboard and try again.",
                        NotificationStyle::error);
    return;
  }
  const std::optional<CatalogModel> model = find_model(catalog, *id);
  if (!model) {
    presentNotification("Model is not available", *id + " was not found in the current Orvane model catalog.",
                        NotificationStyle::error);
    return;
  }
  // Two installers of one model would write the same ".partial" file.
  for (const auto& running : activeInstallers_)
    if (running->model().id == *id) return;

  // A model without an mtp entry gets false; otherwise the catalog's own default decides.
  const bool mtp = model->mtp ? model->mtp->defaultOn : false;
  presentNotification("Model setup started",
                      model->displayName + " is downloading in the Providers card and Activity menu.",
                      NotificationStyle::info);
  appendSystemLog("Local model setup started for " + *id);

  std::weak_ptr<ConsoleWindow> weak_window = weak_from_this();
  // The completion must know its installer, but is built before the installer exists. This shared
  // slot is captured empty and filled in below, before install() can run the completion.
  auto installer_ref = std::make_shared<std::weak_ptr<ModelInstaller>>();
  const std::string display_name = model->displayName;
  // The installer holds its completion; the completion holds the installer
  // weakly, so dropping the installer ends every later report.
  auto completion = [weak_window, installer_ref, id = *id, display_name](const InstallResult& result) {
    auto self = weak_window.lock();
    if (!self) return;
    auto installer = installer_ref->lock();
    // Removed by pointer, not by model id, so a late completion cannot take away a newer installer
    // of the same model. If the installer is already gone the pointer is null and matches no
    // entry.
    std::erase_if(self->activeInstallers_, [&](const auto& i) { return i == installer; });
    if (!result) {
      self->appendSystemLog("Local model setup failed for " + id + ": " + result.error().description());
      self->presentNotification("Model setup didn't complete",
                                "This can happen with an unstable connection. Tap Set up on the Providers page to "
                                "try again.",
                                NotificationStyle::error);
      return;
    }
    self->appendSystemLog("Local model setup completed for " + id);
    self->presentNotification("Local model is ready", display_name + " was installed and registered with Orvane.",
                              NotificationStyle::success);
    // The provider list is reloaded only on success; by then the installer has already tried to
    // save the id in the preferences.
    self->loadProviders();
  };
  // The false turns off the separate progress window, so progress goes to the activity task
  // instead.
  auto installer = std::make_shared<ModelInstaller>(*model, mtp, false, completion, services_.local);
  *installer_ref = installer;
  activeInstallers_.push_back(installer);
  // A declined licence runs the completion before install() returns, which erases the entry in
  // activeInstallers_. The local pointer keeps the installer alive through that call.
  installer->install();
}

// Asks for a file here, then checks, copies and starts it in a background job. The job runs the
// cheap size test before the checksum, and changes nothing on disk until both have passed. Each
// report travels back through the main queue.
void ConsoleWindow::handleImportModel(const ActionUrl& url) {
  const std::optional<std::string> id = read_id(url, "id");
  if (!id) {
    presentNotification("Import could not start", "Orvane did not receive a valid model id.", NotificationStyle::error);
    return;
  }
  const std::optional<CatalogModel> model = find_model(services_.local.catalog(), *id);
  if (!model) {
    presentNotification("Model is not available", *id + " was not found in the current Orvane model catalog.",
                        NotificationStyle::error);
    return;
  }
  orvane_ui::OpenPanelSpec panel;
  panel.title = "Choose your " + model->displayName + " file";
  panel.message = "Select the .gguf file you already have for " + model->displayName +
                  ". Orvane verifies it matches before using it.";
  panel.allowed_file_types = {"gguf"};
  panel.can_choose_files = true;
  panel.can_choose_directories = false;
  const std::optional<std::string> chosen = services_.local.ui.panels->run_open_panel(panel);
  // A closed panel ends the import silently, before an activity task has been created.
  if (!chosen || chosen->empty()) return;

  // Each later status change finds the task by this text, for example "import:abc" for the model
  // abc.
  const std::string task = "import:" + *id;
  services_.local.activity->push(
      BackgroundTask(task, "Importing " + model->displayName, "Checking file…", BackgroundTaskStatus::running()));
  appendSystemLog("Import started for " + *id + " from " + *chosen);

  // The job may outlast the window, so it holds the window weakly and takes its own copies of the
  // services, the model and the path.
  std::weak_ptr<ConsoleWindow> weak = weak_from_this();
  const LocalModelServices services = services_.local;
  services.background->post([weak, services, task, model = *model, file = *chosen] {
    // Skips the whole import if the window went away while the job was queued. Once past this
    // point the job runs to its end, and a closed window only loses the reports.
    if (weak.expired()) return;
    const std::string& id = model.id;
    // Locks the window on the main queue, not here, so the window is touched only there and a step
    // whose window has gone is dropped. The steps capture their strings by value, because they can
    // run after this job has returned.
    auto on_main = [&services, weak](std::function<void(ConsoleWindow&)> step) {
      services.main->post([weak, step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
      });
    };
    // Posts the status, the notification and the log entry as one step. It does not stop the job
    // by itself: callers write "return failure(...)" to leave.
    auto failure = [&](const std::string& title, const std::string& message) {
      on_main([task, title, message, id](ConsoleWindow& self) {
        self.services_.local.activity->setStatus(task, BackgroundTaskStatus::failed(message));
        self.presentNotification(title, message, NotificationStyle::error);
        self.appendSystemLog("Import failed for " + id + ": " + message);
      });
    };
    auto detail = [&](const std::string& text) {
      on_main([task, text](ConsoleWindow& self) {
        self.services_.local.activity->setStatus(task, BackgroundTaskStatus::running(), text);
      });
    };

    // An expected size of 0 turns the size test off. A path that cannot be examined gives -1,
    // which differs from a real size such as 1000 and is refused below; with an expected 0 it gets
    // as far as the checksum, which reports the unreadable file.
    const auto expected = static_cast<std::int64_t>(model.downloadSizeBytes);
    struct stat info{};
    const std::int64_t actual = ::stat(file.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    if (expected != 0 && expected != actual) {
      return failure("That file doesn't match " + model.displayName,
                     "File size differs (" + std::to_string(actual) + " vs expected " + std::to_string(expected) +
                         " bytes). Pick the correct .gguf.");
    }
    detail("Verifying checksum…");
    const std::optional<std::string> hash = sha256Hex(file);
    if (!hash) return failure("Couldn't read the file", "Orvane couldn't read " + fs::path(file).filename().string() + ".");
    // Put in lower case so that letter case alone cannot cause a mismatch: "AB12" becomes "ab12".
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::string wanted = model.downloadSHA256;
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!wanted.empty() && wanted != std::string(64, '0') && wanted != *hash) {
      return failure("That file doesn't match " + model.displayName,
                     "Checksum differs — this isn't the same " + model.displayName + " build. Nothing was changed.");
    }
    detail("Importing…");
    // Must be the folder that model_installer.cpp builds for the same model, since the server
    // configuration made there looks for model.gguf in it. Engine llamacpp and id abc give
    // models/llamacpp/abc under the application support folder.
    const fs::path folder = fs::path(orvane_companion::Paths::appSupport()) / "models" / model.engine / model.id;
    const fs::path target = folder / "model.gguf";
    const fs::path staging = folder / "model.gguf.partial";
    try {
      fs::create_directories(folder);
      std::error_code ignored;
      // copy_file without options fails when its destination exists, so a leftover staging file
      // has to go first. The error code is ignored because a missing file is the normal case, and
      // a real problem shows up in the copy, which throws.
      fs::remove(staging, ignored);
      fs::remove(target, ignored);
      // Copied under the .partial name and renamed when complete, so a copy that breaks off never
      // leaves a short file called model.gguf. Both names are in one folder, which keeps the
      // rename on one file system.
      fs::copy_file(file, staging);
      fs::rename(staging, target);
    } catch (const fs::filesystem_error& e) {
      return failure("Import failed", std::string("Couldn't copy the file into Orvane: ") + e.code().message());
    }
    detail("Starting Inference Server…");
    const std::expected<void, std::string> started = startInstalledModel(services, id);
    // Recorded whether or not the server started, because the file is in place and can be started
    // later from the Providers page. It comes before the reports are posted, so loadProviders runs
    // after the save.
    add_installed(id);
    if (started) {
      const std::string name = model.displayName;
      on_main([task, id, name](ConsoleWindow& self) {
        self.services_.local.activity->setStatus(task, BackgroundTaskStatus::done(), "Imported and ready");
        self.appendSystemLog("Import completed for " + id);
        self.presentNotification(name + " is ready", "Imported from your file — no download needed.",
                                 NotificationStyle::success);
        self.loadProviders();
      });
    } else {
      // Does not use failure(): the import itself worked, so the user is told to press Start and
      // not to choose another file.
      const std::string error = started.error();
      on_main([task, error](ConsoleWindow& self) {
        self.services_.local.activity->setStatus(task, BackgroundTaskStatus::failed("start: " + error));
        self.presentNotification("Imported, but couldn't start",
                                 "The file was imported. Open the Providers page and press Start.",
                                 NotificationStyle::error);
      });
    }
  });
}

// Cancels first and erases second. Erasing gives up the list's ownership, so callbacks that hold
// the installer weakly find nothing once the last owner is gone. The installer's cancel() does not
// call the completion, so the entry has to be removed here.
void ConsoleWindow::handleCancelDownload(const ActionUrl& url) {
  const std::optional<std::string> id = read_id(url, "id");
  if (!id || id->empty()) return;
  if (*id == "hermes") {
    // No Hermes Agent install runs on this system (see install-hermes).
    appendSystemLog("Hermes install cancelled");
    return;
  }
  for (const auto& installer : activeInstallers_)
    if (installer->model().id == *id) installer->cancel();
  std::erase_if(activeInstallers_, [&](const auto& i) { return i->model().id == *id; });
  appendSystemLog("Local model download cancelled for " + *id);
}

// Looks in the installed list before the catalog, and at model before provider in each. With model
// "a", provider "b" and only "b" installed the answer is "b", even if the catalog knows "a".
// Without a catalog, an id that is not installed comes back unchanged.
std::string ConsoleWindow::resolveInstalledModelId(const std::string& model, const std::string& provider) const {
  const Preferences preferences = PreferencesStore::load();
  if (contains(preferences.installedModelIds, model)) return model;
  if (contains(preferences.installedModelIds, provider)) return provider;
  const std::optional<orvane_catalog::Catalog> catalog = services_.local.catalog();
  if (!catalog) return model;
  if (find_model(catalog, model)) return model;
  if (find_model(catalog, provider)) return provider;
  if (!preferences.installedModelIds.empty() && find_model(catalog, preferences.installedModelIds.front()))
    return preferences.installedModelIds.front();
  return model;
}

// Returns true if at least one folder was deleted. The id arrives in an action address and becomes
// part of a path, so it must be a single plain name before a path is built from it.
bool ConsoleWindow::removeLocalModelFiles(const std::string& modelId) {
  using orvane_core::local_models::is_plain_path_component;
  if (!is_plain_path_component(modelId)) return false;
  std::vector<std::string> engines;
  // The catalog names the one engine folder to look in. For a model it no longer lists, or with no
  // catalog, each of the four engine names is tried.
  if (auto model = find_model(services_.local.catalog(), modelId)) engines = {model->engine};
  else engines = {"llamacpp", "mlx", "ollama", "vllm"};
  bool removed = false;
  for (const std::string& engine : engines) {
    if (!is_plain_path_component(engine)) continue;
    const fs::path root = fs::path(orvane_companion::Paths::appSupport()) / "models" / engine;
    const fs::path folder = root / modelId;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is missing still counts as
    // present. A folder that does not exist is skipped without a log entry.
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    // Only a folder whose resolved place lies directly under models/<engine>/
    // is deleted.
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    const fs::path resolved_root = fs::weakly_canonical(root, ec);
    // If models/llamacpp/abc is a link to /tmp/x, its resolved parent is /tmp and not the engine
    // folder, so it is left alone.
    if (ec || resolved.parent_path() != resolved_root) continue;
    fs::remove_all(folder, ec);
    if (ec) {
      appendSystemLog("Local model file removal failed for " + modelId + " at " + folder.string() + ": " + ec.message());
      continue;
    }
    removed = true;
  }
  return removed;
}

// A missing provider falls back to the model id. The files and preferences are cleared under each
// distinct name among model, provider and resolved id, while the server is uninstalled under the
// resolved id alone.
void ConsoleWindow::handleForgetLocalModel(const ActionUrl& url) {
  const std::string model = read_id(url, "model").value_or("");
  const std::string provider = read_id(url, "provider").value_or(model);
  if (model.empty()) {
    appendSystemLog("Local model forget failed: missing model id");
    return;
  }
  const std::string resolved = resolveInstalledModelId(model, provider);
  std::vector<std::string> ids;
  // Model "a", provider "b" and resolved "b" give the list "a", "b".
  for (const std::string& v : {model, provider, resolved})
    if (!v.empty() && !contains(ids, v)) ids.push_back(v);
  services_.local.model_servers->uninstall(resolved);
  bool removed_files = false;
  // The call stands on the left of || so that it runs for every id; the other way round, the first
  // success would skip the remaining folders.
  for (const std::string& id : ids) removed_files = removeLocalModelFiles(id) || removed_files;
  try {
    PreferencesStore::update([&](Preferences& p) {
      std::erase_if(p.installedModelIds, [&](const std::string& id) { return contains(ids, id); });
      for (const std::string& id : ids) {
        p.mtpEnabledByModel.erase(id);
        p.modelPorts.erase(id);
      }
    });
  } catch (const std::exception& e) {
    // By now the server and file steps have already run, so this reports a failed save and leaves
    // out the success messages below.
    appendSystemLog("Local model removal failed for " + resolved + ": " + e.what());
    presentNotification("Local model removal failed", e.what(), NotificationStyle::error);
    return;
  }
  appendSystemLog("Local model removed from Orvane Desktop: requested=" + model + ", resolved=" + resolved +
                  ", provider=" + provider + ", removed_files=" + (removed_files ? "true" : "false"));
  presentNotification("Local model removed", resolved + " was removed from Orvane Desktop.", NotificationStyle::info);
}

// Only the exact text "true" switches auto-start on; another non-empty value, even "TRUE", stores
// false. A missing or empty value leaves the setting as it was.
void ConsoleWindow::handleSetAutostart(const ActionUrl& url) {
  const std::optional<std::string> model = read_id(url, "model");
  const std::optional<std::string> enabled = url.value("enabled");
  if (!model || !enabled || enabled->empty()) return;
  const bool on = *enabled == "true";
  try {
    PreferencesStore::update([&](Preferences& p) { p.startOnLaunchByModel[*model] = on; });
  } catch (const std::exception&) {
    // Ignored, as the page shows the stored value on its next poll.
  }
}

} // namespace orvane_actions
