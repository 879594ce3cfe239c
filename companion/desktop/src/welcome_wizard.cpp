/*
 * Runs the first-run flow in one window whose form is replaced page by page. The hardware decides
 * the opening page, clicked() turns button ids into steps, and the model chosen in the picker goes
 * to the installer. Successful installs, abandoned ones and the dashboard button all end in
 * finish(), which records the completed first run, drops the window and only then calls the owner.
 * Installs end in a callback that may arrive later, so a shared alive flag tells it whether the
 * wizard still exists.
 */
#include "companion/desktop/src/welcome_wizard.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "companion/app/src/preferences.hpp"

namespace orvane_desktop {

// 1610612736 bytes give 1.5 and so "1.5 GB", and 524288000 bytes give "500 MB". The unit is chosen
// before rounding, so one byte less than 2^30 prints as "1024 MB".
std::string humanSize(std::uint64_t bytes) {
  char text[64];
  const double g = static_cast<double>(bytes) / 1073741824.0;
  if (g >= 1) {
    std::snprintf(text, sizeof text, "%.1f GB", g);
  } else {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return text;
}

namespace {

Widget body(std::string text) {
  Widget w = label(std::move(text), Font{13}, Colour::secondary);
  w.wraps = true;
  w.width = 480;
  return w;
}

} // namespace

WelcomeWizard::WelcomeWizard(orvane_companion::HardwareInfo hardware, std::function<void()> onFinish,
                             WizardServices services)
    : hw_(std::move(hardware)), onFinish_(std::move(onFinish)), s_(std::move(services)),
      alive_(std::make_shared<bool>(true)) {
  look_.title = "Welcome to Orvane";
  look_.width = 560;
  look_.height = 460;
  look_.transparent_title_bar = true;
}

// Install callbacks hold only a weak pointer and test whether it has expired, which happens when
// alive_ is destroyed with the other members. A strong copy kept elsewhere would defeat that test.
WelcomeWizard::~WelcomeWizard() { *alive_ = false; }

Widget WelcomeWizard::page(std::string title, std::vector<Widget> content) {
  std::vector<Widget> all;
  all.push_back(label(std::move(title), Font{22, Weight::semibold}, Colour::normal, "title"));
  for (auto& w : content) all.push_back(std::move(w));
  return column(16, std::move(all), Insets{40, 40, 32, 40});
}

void WelcomeWizard::redraw() {
  if (window_) window_->refresh();
}

// An existing window is reused, and the flow restarts at its opening page. Without a window
// factory the step and the form are still set, but nothing is displayed.
void WelcomeWizard::show() {
  if (!window_ && s_.windows) window_ = s_.windows->make(*this);
  if (hw_.supportsLocalInference) {
    step_ = Step::welcome;
    buildWelcome();
  } else {
    step_ = Step::proxyOnly;
    buildProxyOnly();
  }
  if (window_) {
    window_->refresh();
    window_->present();
  }
}

void WelcomeWizard::buildWelcome() {
  std::string text = "Orvane is a ruru RA router. It can run a model locally on your ";
  text += "Apple Silicon Mac (" + std::to_string(hw_.totalRamGB) + " GB RAM detected), or route requests ";
  text += "to cloud providers like OpenRouter, Anthropic, and Kimi.";
  text += "\n\nYou can change this any time from Preferences.";
  form_.set_root(page("Run AI models on this Mac?",
                      {body(text), spacer(),
                       row(12, {button("chooseLocal", "Yes, run one here", true),
                                button("chooseProxyOnly", "No, just use cloud providers")})}));
}

void WelcomeWizard::chooseLocal() {
  // With no loader, or when the loader returns nothing, the split stays empty and the picker shows
  // its "No models are available" page instead of failing.
  orvane_catalog::FilteredCatalog split;
  if (s_.loadCatalog) {
    if (const auto catalog = s_.loadCatalog()) split = orvane_catalog::CatalogFilter::filter(*catalog, hw_);
  }
  catalog_ = std::move(split);
  step_ = Step::modelPicker;
  if (window_) {
    buildModelPicker();
    redraw();
  }
}

// The id is the number of rows made so far, so numbering runs on across both lists: after two
// recommended models the first one not recommended is "model2", with the caption id
// "model2caption".
Widget WelcomeWizard::modelRow(const orvane_catalog::CatalogModel& model, bool recommended) {
  const std::string id = "model" + std::to_string(modelButtons_.size());
  Widget choice = radio(id, model.displayName + "  ·  " + humanSize(model.downloadSizeBytes), false);
  choice.group = "models";
  modelButtons_.emplace_back(id, model);
  std::string caption = model.tagline;
  if (model.licenseAckRequired) caption += "  (" + model.licenseName + ")";
  return column(2, {choice, label(caption, Font{11}, recommended ? Colour::secondary : Colour::tertiary, id + "caption")});
}

void WelcomeWizard::buildModelPicker() {
  const bool any = catalog_ && (!catalog_->primary.empty() || !catalog_->notRecommended.empty());
  if (!any) {
    form_.set_root(page("Choose a model",
                        {body("No models are available right now — the model catalog couldn't be reached. You can set up a "
                              "local model later from Preferences, or continue with cloud providers for now."),
                         button("continue", "Continue", true)}));
    return;
  }
  // Row ids are derived from the size of this list, so it must be empty before the rows are built
  // again, or the numbering would continue from the previous page.
  modelButtons_.clear();
  selectedModel_.reset();
  std::vector<Widget> list;
  for (const auto& model : catalog_->primary) list.push_back(modelRow(model, true));
  if (!catalog_->notRecommended.empty()) {
    list.push_back(label("Not recommended for this Mac:", Font{11, Weight::medium}, Colour::tertiary, "notRecommended"));
    for (const auto& model : catalog_->notRecommended) list.push_back(modelRow(model, false));
  }
  Widget listing = column(8, std::move(list));
  // Recommended rows are added first, so the front entry is the first recommended model. If only
  // unsuitable models exist, nothing is preselected and the install button does nothing until the
  // user picks a row.
  if (!catalog_->primary.empty()) {
    selectedModel_ = modelButtons_.front().second;
    listing.find(modelButtons_.front().first)->on = true;
  }
  form_.set_root(page("Choose a model",
                      {body("Your Mac: " + std::to_string(hw_.totalRamGB) + " GB RAM, Apple Silicon. Pick a model that fits."),
                       std::move(listing), spacer(),
                       row(12, {button("installSelected", "Download & Install", true),
                                button("skip", "Skip for now")})}));
}

// Sets every radio button from the one id, which keeps at most one on. An id that matches no row
// turns them all off and leaves no model selected.
void WelcomeWizard::selectModel(const std::string& buttonId) {
  selectedModel_.reset();
  for (const auto& [id, model] : modelButtons_) {
    if (Widget* w = form_.find(id)) w->on = id == buttonId;
    if (id == buttonId) selectedModel_ = model;
  }
}

void WelcomeWizard::chooseProxyOnly() {
  step_ = Step::proxyOnly;
  if (window_) {
    buildProxyOnly();
    redraw();
  }
}

// The same step has two texts: unsupported hardware gets the explanation why local models are not
// offered, while a user who could run one is told where to find it later.
void WelcomeWizard::buildProxyOnly() {
  if (!hw_.supportsLocalInference) {
    form_.set_root(page("Intel Mac detected",
                        {body("Orvane runs as a proxy on this Mac — local AI models need Apple Silicon for usable speed. Add "
                              "cloud provider keys (OpenRouter, Anthropic, NVIDIA, Kimi…) in the Providers tab to get started."),
                         spacer(), row(12, {button("finishButton", "Open Dashboard", true)})}));
  } else {
    form_.set_root(page("Using cloud providers",
                        {body("Orvane will route your requests to cloud providers. Add provider API keys (OpenRouter, "
                              "Anthropic, NVIDIA, Kimi…) in the Providers tab of the dashboard.\n\nWant a local model later? "
                              "Use the Orvane menu → Set Up Local Model."),
                         spacer(), row(12, {button("finishButton", "Open Dashboard", true)})}));
  }
}

void WelcomeWizard::installSelected() {
  if (!selectedModel_) return;
  const orvane_catalog::CatalogModel model = *selectedModel_;
  const std::filesystem::path file =
      std::filesystem::path(s_.appSupport) / "models" / model.engine / model.id / "model.gguf";
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent and
  // leads to a normal install.
  if (std::filesystem::exists(file, ec)) {
    try {
      orvane_companion::PreferencesStore::update([&](orvane_companion::Preferences& p) {
        // The id is added only when missing, so choosing a model already on disk again does not
        // list it twice.
        if (std::find(p.installedModelIds.begin(), p.installedModelIds.end(), model.id) == p.installedModelIds.end()) {
          p.installedModelIds.push_back(model.id);
        }
      });
    } catch (const std::exception&) {
      // The model is on disk either way; the next install adds it again.
    }
    if (window_) window_->hide();
    step_ = Step::done;
    finish();
    return;
  }
  if (window_) window_->hide();
  // The option starts on only if the model has an mtp entry that is on by default; a model without
  // one passes false.
  attemptInstall(model, model.mtp && model.mtp->defaultOn, 1);
}

// Retries by calling itself from the completion callback with the next number. Failures of
// attempts 1 and 2 offer another try; after attempt 3 the test 3 < 3 fails, so only skipping is
// left.
void WelcomeWizard::attemptInstall(const orvane_catalog::CatalogModel& model, bool mtpOn, int attempt) {
  attempts_ = attempt;
  installing_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto done = [this, alive, model, mtpOn, attempt](bool success) {
    // This must come before any member is touched, because the wizard may have been destroyed
    // while the install ran.
    if (alive.expired()) return;
    installing_ = false;
    if (success) {
      step_ = Step::done;
      finish();
      return;
    }
    orvane_ui::AlertSpec spec;
    spec.style = orvane_ui::AlertStyle::warning;
    if (attempt < 3) {
      spec.message = "Download didn't complete";
      spec.informative = "This can happen with an unstable connection. Try again?";
      spec.buttons = {"Try Again", "Skip for Now"};
      // Without an alert service the answer is button 1, the skip button, so a failed install ends
      // the wizard rather than retrying unasked.
      const auto answer = s_.alerts ? s_.alerts->run_modal(spec) : orvane_ui::AlertAnswer{1, {}};
      // The wizard can also go away while the modal alert is up, so the flag is tested again
      // before the members are used.
      if (alive.expired()) return;
      if (answer.button == 0) {
        attemptInstall(model, mtpOn, attempt + 1);
        return;
      }
    } else {
      spec.message = "Model setup failed";
      spec.informative = "Couldn't install the model after several tries. You can set up a local model later from the Orvane menu.";
      spec.buttons = {"Skip for Now"};
      if (s_.alerts) s_.alerts->run_modal(spec);
      if (alive.expired()) return;
    }
    step_ = Step::done;
    finish();
  };
  if (s_.install) {
    s_.install(model, mtpOn, done);
  } else {
    // A missing installer is treated as a failed attempt and takes the same path through the
    // alerts.
    done(false);
  }
}

void WelcomeWizard::finishButton() {
  step_ = Step::done;
  finish();
}

void WelcomeWizard::finish() {
  try {
    orvane_companion::PreferencesStore::update([](orvane_companion::Preferences& p) { p.firstRunComplete = true; });
  } catch (const std::exception&) {
    // The wizard comes back at the next launch; nothing else depends on it.
  }
  if (window_) {
    window_->hide();
    window_.reset();
  }
  // The owner is called last, when the preference has been attempted and hasWindow() is already
  // false.
  if (onFinish_) onFinish_();
}

void WelcomeWizard::clicked(const std::string& id) {
  if (id == "chooseLocal") return chooseLocal();
  if (id == "chooseProxyOnly" || id == "skip" || id == "continue") return chooseProxyOnly();
  if (id == "installSelected") return installSelected();
  if (id == "finishButton") return finishButton();
  // A prefix match for the numbered radio rows, tried after the exact ids. Other ids are ignored.
  if (id.rfind("model", 0) == 0) return selectModel(id);
}

} // namespace orvane_desktop
