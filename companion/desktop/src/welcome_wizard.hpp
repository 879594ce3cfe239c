#pragma once
// The first-run wizard: asks whether this computer should run a model
// locally, offers the catalog's models that fit, installs the chosen one
// (three attempts at most), or explains the cloud-provider route; at the end
// it marks the first run complete and calls its owner back.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "companion/app/src/hardware_probe.hpp"
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/desktop/src/form.hpp"
#include "companion/ui/src/alerts.hpp"

namespace orvane_desktop {

// "%.1f GB" of bytes / 2^30 when that is at least 1, else "%.0f MB" of bytes / 2^20.
std::string humanSize(std::uint64_t bytes);

struct WizardServices {
  std::shared_ptr<orvane_ui::Alerts> alerts;
  std::shared_ptr<FormWindows> windows;
  // The catalog store's current catalog.
  std::function<std::optional<orvane_catalog::Catalog>()> loadCatalog;
  // Starts the model installer with its progress window; `done(success)`
  // runs on the main loop when the install ends (a declined licence is a
  // failure).
  std::function<void(const orvane_catalog::CatalogModel& model, bool mtpOn, std::function<void(bool success)> done)>
      install;
  // The data folder (models/<engine>/<id>/model.gguf lie under it).
  std::string appSupport;
};

class WelcomeWizard final : public FormController {
 public:
  enum class Step { welcome, modelPicker, proxyOnly, done };

  WelcomeWizard(orvane_companion::HardwareInfo hardware, std::function<void()> onFinish, WizardServices services);
  ~WelcomeWizard() override;

  void show();
  void chooseLocal();
  void chooseProxyOnly();
  void selectModel(const std::string& buttonId);
  void installSelected();
  void finishButton();

  Step step() const { return step_; }
  bool hasWindow() const { return window_ != nullptr; }
  FormWindow* window() const { return window_.get(); }
  const std::optional<orvane_catalog::CatalogModel>& selectedModel() const { return selectedModel_; }
  const std::optional<orvane_catalog::FilteredCatalog>& catalog() const { return catalog_; }

  const WindowLook& look() const override { return look_; }
  Form& form() override { return form_; }
  void clicked(const std::string& id) override;
  // Closing the window ends nothing: the first run stays incomplete.
  bool should_close() override { return true; }

 private:
  Widget page(std::string title, std::vector<Widget> content);
  void buildWelcome();
  void buildModelPicker();
  void buildProxyOnly();
  Widget modelRow(const orvane_catalog::CatalogModel& model, bool recommended);
  void attemptInstall(const orvane_catalog::CatalogModel& model, bool mtpOn, int attempt);
  void finish();
  void redraw();

  orvane_companion::HardwareInfo hw_;
  std::function<void()> onFinish_;
  WizardServices s_;
  Step step_ = Step::welcome;
  std::optional<orvane_catalog::FilteredCatalog> catalog_;
  std::optional<orvane_catalog::CatalogModel> selectedModel_;
  std::vector<std::pair<std::string, orvane_catalog::CatalogModel>> modelButtons_;
  bool installing_ = false;
  int attempts_ = 0;
  WindowLook look_;
  Form form_;
  std::unique_ptr<FormWindow> window_;
  std::shared_ptr<bool> alive_;
};

} // namespace orvane_desktop
