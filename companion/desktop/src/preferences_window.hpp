#pragma once
// The preferences window: network access and port, the per-model switches of
// the installed local models, the inference-server overrides and two general
// switches. Each change reads config.json anew, changes its own key and
// saves the file whole; nothing goes to the vault.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/app/src/hardware_probe.hpp"
#include "companion/app/src/preferences.hpp"
#include "companion/desktop/src/form.hpp"
#include "companion/desktop/src/welcome_wizard.hpp"
#include "companion/ui/src/alerts.hpp"
#include "companion/ui/src/clipboard.hpp"

namespace orvane_desktop {

// An optional "+" and decimal digits, 0 to 65535; none otherwise.
std::optional<std::uint16_t> parse_port_text(const std::string& text);
// An optional sign and decimal digits within the type's range; none otherwise.
std::optional<std::uint32_t> parse_unsigned_override(const std::string& text);
std::optional<std::int32_t> parse_signed_override(const std::string& text);

struct PreferencesServices {
  std::shared_ptr<orvane_ui::Alerts> alerts;
  std::shared_ptr<orvane_ui::Clipboard> clipboard;
  std::shared_ptr<FormWindows> windows;
  // The port of the running gateway, if any.
  std::function<std::optional<std::uint16_t>()> boundPort;
  std::function<orvane_companion::HardwareInfo()> probeHardware;
  // The model-server registry: whether the id's supervisor exists and runs.
  std::function<bool(const std::string& modelId)> modelRunning;
  std::function<void(const std::string& modelId)> stopModel;   // failures ignored
  std::function<void(const std::string& modelId)> startModel;  // failures ignored
  // Restarts the model's server with its current preferences; failures ignored.
  std::function<void(const std::string& modelId)> kickstart;
  // Waits between a model server's stop and start (one second).
  std::function<void(std::chrono::milliseconds)> sleep;
  // What "Add a model…" opens.
  WizardServices wizard;
};

class PreferencesWindow final : public FormController {
 public:
  explicit PreferencesWindow(PreferencesServices services);

  void show();

  void networkChanged(const std::string& sender);
  void portChanged();
  void toggleStartOnLogin();
  void toggleAutoOpen();
  void copyLanUrl();
  void toggleMTP(const std::string& identifier, bool on);
  void toggleWatchdog(const std::string& identifier, bool on);
  void toggleStartOnLaunch(const std::string& identifier, bool on);
  void applyEngineKnobs();
  void addModel();

  bool hasWindow() const { return window_ != nullptr; }
  FormWindow* window() const { return window_.get(); }
  WelcomeWizard* addWizard() const { return addWizard_.get(); }
  const orvane_companion::Preferences& prefs() const { return prefs_; }

  const WindowLook& look() const override { return look_; }
  Form& form() override { return form_; }
  void clicked(const std::string& id) override;
  void activated(const std::string& id) override;
  // Closing only hides the window; the next show() brings it back as it was.
  bool should_close() override;

  static constexpr const char* localOnlyRadio = "localOnlyRadio";
  static constexpr const char* lanRadio = "lanRadio";
  static constexpr const char* lanRow = "lanRow";
  static constexpr const char* lanUrlLabel = "lanUrlLabel";
  static constexpr const char* lanCopyButton = "lanCopyButton";
  static constexpr const char* portField = "portField";
  static constexpr const char* startOnLoginCheckbox = "startOnLoginCheckbox";
  static constexpr const char* autoOpenCheckbox = "autoOpenCheckbox";
  static constexpr const char* ctxField = "ctxField";
  static constexpr const char* gpuLayersField = "gpuLayersField";
  static constexpr const char* parallelField = "parallelField";
  static constexpr const char* applyKnobsButton = "applyKnobsButton";
  static constexpr const char* addModelButton = "addModelButton";

 private:
  void build();
  void bindFromPrefs();
  void refreshLanUrlVisibility();
  template <typename F>
  void save(F&& change);

  PreferencesServices s_;
  orvane_companion::Preferences prefs_;
  WindowLook look_;
  Form form_;
  std::unique_ptr<FormWindow> window_;
  std::unique_ptr<WelcomeWizard> addWizard_;
};

} // namespace orvane_desktop
