#pragma once
// The master-password window: creates a vault under the user's password and
// saves its recovery file, asks for an existing vault's password, or takes a
// recovery file and a new password. It runs in a modal loop; every action
// stores the outcome and stops the loop, and the caller reads `outcome()`.
// Nothing at start-up opens it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/app/src/hardware_probe.hpp"
#include "companion/desktop/src/form.hpp"
#include "companion/platform/src/executors.hpp"
#include "companion/ui/src/alerts.hpp"
#include "companion/ui/src/panels.hpp"
#include "companion/vault/src/vault_boot.hpp"

namespace orvane_desktop {

class WelcomeWindowController final : public FormController {
 public:
  struct Mode {
    enum class Kind { setup, unlock, intro, security, unlockWithRecoveryFile };
    Kind kind = Kind::intro;
    orvane_companion::HardwareInfo hardware;  // setup
    int attemptsLeft = 0;                     // unlock

    static Mode setup(orvane_companion::HardwareInfo hardware) { return {Kind::setup, std::move(hardware), 0}; }
    static Mode unlock(int attempts_left) { return {Kind::unlock, {}, attempts_left}; }
    static Mode intro() { return {Kind::intro, {}, 0}; }
    static Mode security() { return {Kind::security, {}, 0}; }
    static Mode unlockWithRecoveryFile() { return {Kind::unlockWithRecoveryFile, {}, 0}; }
  };

  struct ModelSources {
    bool local = false;
    bool cloud = false;
    bool operator==(const ModelSources&) const = default;
  };

  struct Outcome {
    enum class Kind {
      securityCreated,
      setupCompleted,
      unlockSubmitted,
      recoverySubmitted,
      introContinued,
      useRecoveryFileInstead,
      quit,
    };
    Kind kind = Kind::quit;
    std::string password;          // securityCreated, unlockSubmitted; recoverySubmitted: the new one
    std::string fileURL;           // securityCreated: the recovery file; recoverySubmitted: the picked one
    std::vector<std::string> mnemonic;  // securityCreated
    std::string host;              // setupCompleted
    int port = 0;                  // setupCompleted
    ModelSources modelSources;     // setupCompleted
  };

  using Bootstrap = std::function<orvane_vault::VaultBootResult(std::string_view password)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  struct Deps {
    std::shared_ptr<orvane_ui::Alerts> alerts;
    std::shared_ptr<orvane_ui::Panels> panels;
    // Posts the deferred close; the main loop.
    std::shared_ptr<orvane_platform::Executor> main;
    // The vault boot of this process (VaultBoot::shared() when unset).
    Bootstrap bootstrap;
    Now now;                  // the system clock when unset
    std::string downloadsDir; // where the panels start
  };

  WelcomeWindowController(Mode mode, Deps deps);
  ~WelcomeWindowController() override;

  const Mode& mode() const { return mode_; }
  const Outcome& outcome() const { return outcome_; }
  const std::optional<std::string>& savedRecoveryURL() const { return savedRecoveryURL_; }
  const std::optional<std::vector<std::string>>& savedMnemonic() const { return savedMnemonic_; }

  // Shows the window in a modal loop (through `windows`) and returns the
  // outcome once an action or the close button stopped it.
  Outcome run(FormWindows& windows);
  // The window while it runs (for actions that stop its loop).
  void attach(FormWindow* window) { window_ = window; }

  // Actions.
  void saveRecoveryFile();
  void submitSecurity();
  void submitSetup();
  void submitUnlock();
  void submitIntro();
  void useRecoveryFile();
  void pickRecoveryFile();
  void submitRecovery();
  void quitClicked();
  void setupSourcesChanged();
  void controlTextDidChange(const std::string& id);
  // Never closes at once: the outcome becomes quit and the loop stops, later
  // on the main loop.
  bool windowShouldClose();

  // FormController
  const WindowLook& look() const override { return look_; }
  Form& form() override { return form_; }
  void clicked(const std::string& id) override;
  void text_changed(const std::string& id) override { controlTextDidChange(id); }
  void activated(const std::string& id) override;
  bool should_close() override { return windowShouldClose(); }

  // Widget ids.
  static constexpr const char* pw1Field = "pw1Field";
  static constexpr const char* pw2Field = "pw2Field";
  static constexpr const char* strengthBar = "strengthBar";
  static constexpr const char* strengthLabel = "strengthLabel";
  static constexpr const char* matchLabel = "matchLabel";
  static constexpr const char* saveButton = "saveButton";
  static constexpr const char* savedPathLabel = "savedPathLabel";
  static constexpr const char* primaryButton = "primaryButton";
  static constexpr const char* seedTextView = "seedTextView";
  static constexpr const char* seedNewPwField = "seedNewPwField";
  static constexpr const char* recoveryFilePickButton = "recoveryFilePickButton";
  static constexpr const char* recoveryFilePickedLabel = "recoveryFilePickedLabel";
  static constexpr const char* networkLocal = "networkSegment0";
  static constexpr const char* networkLan = "networkSegment1";
  static constexpr const char* sourceLocalCheck = "sourceLocalCheck";
  static constexpr const char* sourceCloudCheck = "sourceCloudCheck";
  static constexpr const char* setupRecommendationLabel = "setupRecommendationLabel";
  static constexpr const char* useRecoveryButton = "useRecoveryButton";
  static constexpr const char* quitButton = "quitButton";

 private:
  void build();
  void runSecurityValidation();
  void runRecoveryValidation();
  void offerSave(const std::vector<std::string>& words);
  void showError(const std::string& text);
  void finish(Outcome outcome);
  std::string text_of(const char* id) const;

  Mode mode_;
  Deps deps_;
  Outcome outcome_;
  WindowLook look_;
  Form form_;
  FormWindow* window_ = nullptr;
  std::optional<std::string> recoveryFilePicked_;
  std::optional<std::string> savedRecoveryURL_;
  std::optional<std::vector<std::string>> savedMnemonic_;
  std::shared_ptr<bool> alive_;
};

} // namespace orvane_desktop
