/*
 * Shows one modal page, chosen by the mode, and returns what the user decided as an Outcome.
 * build() lays out the page, run() blocks in the modal loop, and clicks and edits come back
 * through clicked(), activated() and controlTextDidChange(). The submit methods gather the input
 * and pass it to finish(), which stores the outcome and ends the loop. Only the security page does
 * lasting work itself: it creates the vault, then writes the recovery file, and then allows
 * Continue. savedMnemonic_ and savedRecoveryURL_ record how far that sequence has come.
 */
#include "companion/desktop/src/welcome_window_controller.hpp"

#include <filesystem>

#include "companion/vault/src/password_strength.hpp"
#include "companion/vault/src/recovery_file.hpp"

namespace orvane_desktop {

using orvane_vault::PasswordStrength;

namespace {

Font small_font() { return Font{11, Weight::regular, false}; }
Font title_font() { return Font{20, Weight::semibold, false}; }

Widget body_text(std::string text) {
  Widget w = label(std::move(text), Font{13}, Colour::secondary);
  w.wraps = true;
  w.width = 440;
  return w;
}

Widget field_with_width(Widget w) {
  w.width = 320;
  return w;
}

} // namespace

// Absent dependencies get defaults here: the shared vault boot and the system clock. build() comes
// last because it reads mode_ and lays out the page from it.
WelcomeWindowController::WelcomeWindowController(Mode mode, Deps deps)
    : mode_(std::move(mode)), deps_(std::move(deps)), alive_(std::make_shared<bool>(true)) {
  if (!deps_.bootstrap) {
    deps_.bootstrap = [](std::string_view password) { return orvane_vault::VaultBoot::shared().bootstrap(password); };
  }
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  look_.title = "Orvane";
  look_.width = 520;
  look_.height = 480;
  build();
}

// alive_ goes away with this object, so the weak copy held by a quit posted from
// windowShouldClose() expires; that copy is tested for expiry, not for the value set here.
WelcomeWindowController::~WelcomeWindowController() { *alive_ = false; }

void WelcomeWindowController::build() {
  std::vector<Widget> page;
  switch (mode_.kind) {
    case Mode::Kind::security: {
      page.push_back(label("Create your master password", title_font()));
      page.push_back(body_text("Your master password encrypts Orvane's vault: saved API keys, backend addresses and "
                               "model preferences. Save the recovery file before you continue."));
      page.push_back(field_with_width(secure_field(pw1Field, "Master password")));
      Widget bar;
      bar.kind = WidgetKind::level_bar;
      bar.id = strengthBar;
      bar.max_value = 4;
      bar.width = 320;
      page.push_back(bar);
      page.push_back(label("", small_font(), Colour::secondary, strengthLabel));
      page.push_back(field_with_width(secure_field(pw2Field, "Confirm password")));
      page.push_back(label(" ", small_font(), Colour::secondary, matchLabel));
      Widget save = button(saveButton, "Create Vault & Save Recovery File…");
      page.push_back(save);
      page.push_back(label("", small_font(), Colour::secondary, savedPathLabel));
      page.push_back(spacer());
      page.push_back(row(12, {button(primaryButton, "Continue", true), button(quitButton, "Quit")}));
      break;
    }
    case Mode::Kind::unlock: {
      page.push_back(label("Unlock Orvane", title_font()));
      page.push_back(body_text("Enter your master password. Attempts left: " + std::to_string(mode_.attemptsLeft) + "."));
      page.push_back(field_with_width(secure_field(pw1Field, "Master password")));
      page.push_back(spacer());
      page.push_back(row(12, {button(primaryButton, "Unlock", true), button(useRecoveryButton, "Use a recovery file instead"),
                              button(quitButton, "Quit")}));
      break;
    }
    case Mode::Kind::intro: {
      page.push_back(label("Welcome to Orvane", title_font()));
      page.push_back(body_text("Orvane keeps your API keys and settings in an encrypted vault on this computer. "
                               "Next you choose the master password that protects it."));
      page.push_back(spacer());
      page.push_back(row(12, {button(primaryButton, "Continue", true), button(quitButton, "Quit")}));
      break;
    }
    case Mode::Kind::unlockWithRecoveryFile: {
      page.push_back(label("Restore from a recovery file", title_font()));
      page.push_back(body_text("Pick your Orvane recovery file and choose a new master password."));
      page.push_back(button(recoveryFilePickButton, "Choose Recovery File…"));
      page.push_back(label("", small_font(), Colour::secondary, recoveryFilePickedLabel));
      Widget area;
      area.kind = WidgetKind::text_area;
      area.id = seedTextView;
      area.width = 440;
      area.height = 80;
      page.push_back(area);
      page.push_back(field_with_width(secure_field(seedNewPwField, "New master password")));
      page.push_back(spacer());
      page.push_back(row(12, {button(primaryButton, "Restore", true), button(quitButton, "Quit")}));
      break;
    }
    case Mode::Kind::setup: {
      page.push_back(label("Set up Orvane", title_font()));
      page.push_back(label("Who may use Orvane?", Font{13, Weight::semibold}));
      page.push_back(column(4, {radio(networkLocal, "Only this computer", true), radio(networkLan, "Devices on my network", false)}));
      page.push_back(label("Where should models come from?", Font{13, Weight::semibold}));
      // Exactly one source starts checked: local where the hardware supports it, cloud otherwise.
      // The page so begins with the state that setupSourcesChanged() upholds, at least one source
      // on.
      page.push_back(checkbox(sourceLocalCheck, "Local models on this computer", mode_.hardware.supportsLocalInference));
      page.push_back(checkbox(sourceCloudCheck, "Cloud providers", !mode_.hardware.supportsLocalInference));
      Widget rec = body_text(mode_.hardware.supportsLocalInference
                                 ? "This computer has " + std::to_string(mode_.hardware.totalRamGB) +
                                       " GB of memory: local models can run here."
                                 : "Local models need more than this computer offers; cloud providers work everywhere.");
      rec.id = setupRecommendationLabel;
      page.push_back(rec);
      page.push_back(spacer());
      page.push_back(row(12, {button(primaryButton, "Continue", true), button(quitButton, "Quit")}));
      break;
    }
  }
  form_.set_root(column(12, std::move(page), Insets{28, 32, 24, 32}));
  // The first state of the submit button is set after set_root(), because these checks look
  // widgets up in form_. The intro and setup pages need no input and leave the button as built.
  switch (mode_.kind) {
    case Mode::Kind::security:
      runSecurityValidation();
      break;
    case Mode::Kind::unlock:
      form_.at(primaryButton).enabled = false;
      break;
    case Mode::Kind::unlockWithRecoveryFile:
      runRecoveryValidation();
      break;
    default:
      break;
  }
}

std::string WelcomeWindowController::text_of(const char* id) const {
  const Widget* w = form_.find(id);
  return w ? w->text : std::string();
}

WelcomeWindowController::Outcome WelcomeWindowController::run(FormWindows& windows) {
  auto window = windows.make(*this);
  // window_ only borrows the local window, so that finish() can stop the modal loop from inside a
  // callback. It is cleared before the window is destroyed on return, and finish() then no longer
  // touches it.
  window_ = window.get();
  window->present();
  window->run_modal();
  window->hide();
  window_ = nullptr;
  return outcome_;
}

void WelcomeWindowController::clicked(const std::string& id) {
  if (id == saveButton) return saveRecoveryFile();
  if (id == recoveryFilePickButton) return pickRecoveryFile();
  if (id == useRecoveryButton) return useRecoveryFile();
  if (id == quitButton) return quitClicked();
  if (id == sourceLocalCheck || id == sourceCloudCheck) return setupSourcesChanged();
  // The pages share one id for their submit button, so the mode decides what a press means. The
  // network radios have no branch here; submitSetup() reads them.
  if (id == primaryButton) {
    switch (mode_.kind) {
      case Mode::Kind::security: return submitSecurity();
      case Mode::Kind::unlock: return submitUnlock();
      case Mode::Kind::intro: return submitIntro();
      case Mode::Kind::unlockWithRecoveryFile: return submitRecovery();
      case Mode::Kind::setup: return submitSetup();
    }
  }
}

void WelcomeWindowController::activated(const std::string& id) {
  // Return in the last field submits when the submit button allows it.
  const Widget* primary = form_.find(primaryButton);
  // clicked() does not look at whether the button is enabled, so the test has to be made here.
  // Return with two different passwords, for example, does nothing.
  if ((id == pw1Field || id == pw2Field || id == seedNewPwField) && primary && primary->enabled) clicked(primaryButton);
}

void WelcomeWindowController::controlTextDidChange(const std::string&) {
  switch (mode_.kind) {
    case Mode::Kind::unlock:
      form_.at(primaryButton).enabled = !text_of(pw1Field).empty();
      break;
    case Mode::Kind::security:
      runSecurityValidation();
      break;
    case Mode::Kind::unlockWithRecoveryFile:
      runRecoveryValidation();
      break;
    default:
      break;
  }
}

// Works out the bar, both labels and both buttons from the current text and savedRecoveryURL_
// alone, so it can be run again after any change, as build(), each edit and offerSave() do.
void WelcomeWindowController::runSecurityValidation() {
  const std::string pw1 = text_of(pw1Field);
  const std::string pw2 = text_of(pw2Field);
  const PasswordStrength rating = orvane_vault::rate_password(pw1);
  const bool ok = orvane_vault::is_ok(rating);

  Widget& bar = form_.at(strengthBar);
  switch (rating) {
    case PasswordStrength::too_short: bar.value = 0; break;
    case PasswordStrength::weak: bar.value = 1; break;
    case PasswordStrength::acceptable: bar.value = 3; break;
    case PasswordStrength::strong: bar.value = 4; break;
  }

  Widget& strength = form_.at(strengthLabel);
  if (pw1.empty()) {
    strength.text = "At least 12 characters with upper, lower, digits, and punctuation.";
  } else {
    switch (rating) {
      case PasswordStrength::too_short: strength.text = "Too short — at least 12 characters."; break;
      case PasswordStrength::weak: strength.text = "Weak — mix upper, lower, digits, and punctuation."; break;
      case PasswordStrength::acceptable: strength.text = "Acceptable."; break;
      case PasswordStrength::strong: strength.text = "Strong."; break;
    }
  }
  strength.colour = ok ? Colour::green : Colour::secondary;

  Widget& match = form_.at(matchLabel);
  if (pw2.empty()) {
    match.text = " ";
    match.colour = Colour::secondary;
  } else if (pw1 == pw2) {
    match.text = "Passwords match.";
    match.colour = Colour::green;
  } else {
    match.text = "Passwords don't match.";
    match.colour = Colour::orange;
  }

  const bool can_save = ok && !pw1.empty() && pw1 == pw2;
  Widget& save = form_.at(saveButton);
  // Once the file is saved the button stays done.
  save.enabled = can_save && !savedRecoveryURL_;
  // The two buttons take turns. With equal, accepted passwords and no file yet, saving is on and
  // Continue is off; once the path is recorded they swap, so Continue waits for a written recovery
  // file.
  form_.at(primaryButton).enabled = can_save && savedRecoveryURL_.has_value();
}

// Needs both a chosen file and an accepted new password. It runs after a change to either, so the
// user may supply them in any order.
void WelcomeWindowController::runRecoveryValidation() {
  const bool ok = recoveryFilePicked_.has_value() && orvane_vault::is_ok(orvane_vault::rate_password(text_of(seedNewPwField)));
  form_.at(primaryButton).enabled = ok;
}

void WelcomeWindowController::saveRecoveryFile() {
  const std::string password = text_of(pw1Field);
  if (password.empty()) return;

  // A vault made here earlier whose file was never saved: offer its words
  // again. The vault boot would refuse a second boot in this process.
  if (savedMnemonic_ && !savedRecoveryURL_) {
    offerSave(*savedMnemonic_);
    return;
  }

  orvane_vault::VaultBootResult result;
  try {
    result = deps_.bootstrap(password);
  } catch (const std::exception& e) {
    showError(std::string("Couldn't create vault: ") + e.what());
    return;
  }
  // An existing vault was opened instead of a new one made, so no words are kept and no file is
  // offered.
  if (result.kind == orvane_vault::VaultBootResult::Kind::unlocked_existing) {
    showError("Vault already exists. Quit and relaunch to unlock instead.");
    return;
  }
  // Kept before the panel opens: if the user cancels or the write fails, the words are still here,
  // and the next press goes straight to offerSave() without a second boot.
  savedMnemonic_ = result.mnemonic;
  offerSave(result.mnemonic);
}

void WelcomeWindowController::offerSave(const std::vector<std::string>& words) {
  orvane_ui::SavePanelSpec spec;
  spec.title = "Save Orvane recovery file";
  spec.message = "Pick a safe place — anyone with this file and your vault can read your settings.";
  spec.suggested_name = orvane_vault::RecoveryFile::default_filename(deps_.now());
  spec.directory = deps_.downloadsDir;
  // A missing panel service is treated like a cancelled panel.
  const std::optional<std::string> target = deps_.panels ? deps_.panels->run_save_panel(spec) : std::nullopt;
  if (!target) {
    // The vault exists; its words wait for the next press of the button.
    form_.at(primaryButton).enabled = false;
    return;
  }
  // A failed write leaves savedRecoveryURL_ unset and the save button as it was, so the same words
  // can be offered again, perhaps for another place.
  try {
    orvane_vault::RecoveryFile::write(words, *target, deps_.now());
  } catch (const std::exception& e) {
    showError(e.what());
    return;
  }
  Widget& save = form_.at(saveButton);
  save.text = "✓ Recovery file saved";
  save.enabled = false;
  Widget& saved = form_.at(savedPathLabel);
  saved.text = "Saved to: " + *target;
  saved.colour = Colour::green;
  // Set only once the write has succeeded, and before the validation below, which reads it to
  // enable Continue.
  savedRecoveryURL_ = *target;
  // On a repeated attempt words refers to the content of savedMnemonic_ itself; assigning a vector
  // to itself is well defined and leaves it intact.
  savedMnemonic_ = words;
  runSecurityValidation();
}

void WelcomeWindowController::showError(const std::string& text) {
  if (!deps_.alerts) return;
  orvane_ui::AlertSpec spec;
  spec.style = orvane_ui::AlertStyle::warning;
  spec.message = "Orvane";
  spec.informative = text;
  spec.buttons = {"OK"};
  deps_.alerts->run_modal(spec);
}

// The outcome is stored before the loop is stopped, because run() returns outcome_ as soon as the
// modal call ends. With no window on screen it is merely recorded.
void WelcomeWindowController::finish(Outcome outcome) {
  outcome_ = std::move(outcome);
  if (window_) window_->stop_modal();
}

void WelcomeWindowController::submitSecurity() {
  // Both optionals are dereferenced below, so they are tested here as well and not left to the
  // state of the button.
  if (!savedRecoveryURL_ || !savedMnemonic_ || !form_.find(pw1Field)) return;
  Outcome o;
  o.kind = Outcome::Kind::securityCreated;
  o.password = text_of(pw1Field);
  o.fileURL = *savedRecoveryURL_;
  o.mnemonic = *savedMnemonic_;
  finish(std::move(o));
}

void WelcomeWindowController::submitSetup() {
  Outcome o;
  o.kind = Outcome::Kind::setupCompleted;
  const Widget* lan = form_.find(networkLan);
  o.host = lan && lan->on ? "0.0.0.0" : "127.0.0.1";
  o.port = 8181;
  const Widget* local = form_.find(sourceLocalCheck);
  const Widget* cloud = form_.find(sourceCloudCheck);
  o.modelSources = ModelSources{local && local->on, cloud && cloud->on};
  finish(std::move(o));
}

// The password is not tried here; it goes back to the caller of run() in the outcome. The attempts
// left come in through mode_ and are only displayed.
void WelcomeWindowController::submitUnlock() {
  Outcome o;
  o.kind = Outcome::Kind::unlockSubmitted;
  o.password = text_of(pw1Field);
  finish(std::move(o));
}

// This outcome and the two below carry no data beyond their kind.
void WelcomeWindowController::submitIntro() { finish(Outcome{Outcome::Kind::introContinued}); }

void WelcomeWindowController::useRecoveryFile() { finish(Outcome{Outcome::Kind::useRecoveryFileInstead}); }

void WelcomeWindowController::quitClicked() { finish(Outcome{Outcome::Kind::quit}); }

void WelcomeWindowController::submitRecovery() {
  if (!recoveryFilePicked_ || !form_.find(seedNewPwField)) return;
  Outcome o;
  o.kind = Outcome::Kind::recoverySubmitted;
  o.fileURL = *recoveryFilePicked_;
  o.password = text_of(seedNewPwField);
  finish(std::move(o));
}

// Keeps the path only; the file is not opened here. Cancelling leaves an earlier choice in place.
// For "/tmp/keys.txt" the button shows "✓ keys.txt" and the label the full path.
void WelcomeWindowController::pickRecoveryFile() {
  if (!deps_.panels) return;
  orvane_ui::OpenPanelSpec spec;
  spec.title = "Pick your Orvane recovery file";
  spec.can_choose_files = true;
  spec.can_choose_directories = false;
  spec.directory = deps_.downloadsDir;
  const std::optional<std::string> picked = deps_.panels->run_open_panel(spec);
  if (!picked) return;
  recoveryFilePicked_ = *picked;
  if (Widget* b = form_.find(recoveryFilePickButton)) b->text = "✓ " + std::filesystem::path(*picked).filename().string();
  if (Widget* l = form_.find(recoveryFilePickedLabel)) l->text = *picked;
  runRecoveryValidation();
}

void WelcomeWindowController::setupSourcesChanged() {
  Widget* local = form_.find(sourceLocalCheck);
  Widget* cloud = form_.find(sourceCloudCheck);
  // At least one source must stay on. Unchecking cloud when it was the only one turns local on,
  // and unchecking local when it was the only one turns it straight back on.
  if (local && cloud && !local->on && !cloud->on) local->on = true;
}

// Closing counts as quitting, but the answer is false because run() hides the window itself once
// the modal loop has ended. With a main queue the quit is posted, so the object may be gone by the
// time it runs; the weak pointer is therefore tested before this is used. Without a queue the quit
// happens at once, before the return.
bool WelcomeWindowController::windowShouldClose() {
  std::weak_ptr<bool> alive = alive_;
  auto stop = [this, alive] {
    if (alive.expired()) return;
    finish(Outcome{Outcome::Kind::quit});
  };
  if (deps_.main) {
    deps_.main->post(stop);
  } else {
    stop();
  }
  return false;
}

} // namespace orvane_desktop
