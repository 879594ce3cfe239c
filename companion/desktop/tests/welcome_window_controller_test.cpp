/*
 * Tests the welcome window controller in each of its modes by typing into fields, pressing buttons
 * and reading the outcome left behind. In security mode the path runs from two matching passwords
 * to the vault bootstrap, then to the save panel and the recovery file, and only then to an
 * enabled primary button. The bootstrap, clock, panels and main loop are fakes held by the
 * fixture. Panel answers are queued before the press that opens the panel, because the press runs
 * the whole step before it returns.
 */
#include "companion/desktop/src/welcome_window_controller.hpp"
#include "companion/desktop/testing/headless_form.hpp"
#include "companion/ui/testing/headless.hpp"
#include "companion/vault/src/recovery_file.hpp"

#include <filesystem>

#include "support.hpp"

namespace orvane_desktop {
namespace {

using Controller = WelcomeWindowController;
using Kind = Controller::Outcome::Kind;
using orvane_vault::VaultBootResult;

// The words are all the same, so comparing them checks their number and spelling but could not
// notice a changed order.
std::vector<std::string> words() {
  std::vector<std::string> w;
  for (int i = 0; i < 24; ++i) w.push_back("abandon");
  return w;
}

class WelcomeWindowTest : public testing::HomeTest {
 protected:
  // Copies the shared pointers as they are at this moment. A test that replaces the fake user
  // interface must do so before calling this.
  Controller make(Controller::Mode mode) {
    Controller::Deps deps;
    deps.alerts = ui;
    deps.panels = ui;
    deps.main = loop;
    // Counts each attempt before it can fail and keeps the password it was given. The error flag
    // wins over the existing flag; with neither set, the result is a new vault with its words.
    deps.bootstrap = [this](std::string_view password) {
      ++boots;
      last_password = std::string(password);
      if (boot_error) throw orvane_vault::VaultBootError::already_booted();
      return existing ? VaultBootResult::unlocked_existing() : VaultBootResult::created_fresh(words());
    };
    // A fixed clock keeps the day in the suggested file name from depending on when the test runs.
    deps.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772407509)); };
    deps.downloadsDir = home / "Downloads";
    return Controller(std::move(mode), std::move(deps));
  }

  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<testing::ManualLoop> loop = std::make_shared<testing::ManualLoop>();
  int boots = 0;
  std::string last_password;
  bool boot_error = false;
  bool existing = false;
};

TEST_F(WelcomeWindowTest, SecurityValidationTable) {
  struct Case {
    std::string pw1, pw2;
    double bar;
    std::string strength;
    Colour strength_colour;
    std::string match;
    Colour match_colour;
    bool save_enabled;
  };
  // Each row gives both passwords and then the expected bar, texts, colours and save state. Twelve
  // characters of all four classes give a bar of 3, sixteen give 4. Saving needs an acceptable
  // password and a match: the eleven-character row matches but is weak, and the row after it is
  // acceptable but differs by one letter. While the second field is empty the match label holds a
  // single space.
  const std::vector<Case> cases = {
      {"", "", 0, "At least 12 characters with upper, lower, digits, and punctuation.", Colour::secondary, " ",
       Colour::secondary, false},
      {"abc", "", 0, "Too short — at least 12 characters.", Colour::secondary, " ", Colour::secondary, false},
      // Eleven characters, all four classes: weak.
      {"Abcdef1!xyz", "Abcdef1!xyz", 1, "Weak — mix upper, lower, digits, and punctuation.", Colour::secondary,
       "Passwords match.", Colour::green, false},
      {"Abcdefgh1!xy", "Abcdefgh1!x", 3, "Acceptable.", Colour::green, "Passwords don't match.", Colour::orange, false},
      {"Abcdefgh1!xy", "Abcdefgh1!xy", 3, "Acceptable.", Colour::green, "Passwords match.", Colour::green, true},
      {"Abcdefgh1!xyzuvw", "Abcdefgh1!xyzuvw", 4, "Strong.", Colour::green, "Passwords match.", Colour::green, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pw1 + " / " + c.pw2);
    // A new controller for each row, so no text or label state carries over.
    Controller w = make(Controller::Mode::security());
    type_text(w, Controller::pw1Field, c.pw1);
    type_text(w, Controller::pw2Field, c.pw2);
    const Form& f = w.form();
    EXPECT_EQ(f.at(Controller::strengthBar).value, c.bar);
    EXPECT_EQ(f.at(Controller::strengthLabel).text, c.strength);
    EXPECT_EQ(f.at(Controller::strengthLabel).colour, c.strength_colour);
    EXPECT_EQ(f.at(Controller::matchLabel).text, c.match);
    EXPECT_EQ(f.at(Controller::matchLabel).colour, c.match_colour);
    EXPECT_EQ(f.at(Controller::saveButton).enabled, c.save_enabled);
    // Holds even in the rows where saving is enabled, because submitting needs a saved recovery
    // file and not just good passwords.
    EXPECT_FALSE(f.at(Controller::primaryButton).enabled);
  }
}

TEST_F(WelcomeWindowTest, SaveCreatesTheVaultWritesTheFileAndEnablesSubmit) {
  Controller w = make(Controller::Mode::security());
  type_text(w, Controller::pw1Field, "Abcdefgh1!xy");
  type_text(w, Controller::pw2Field, "Abcdefgh1!xy");
  const std::string target = home / "rec.txt";
  ui->script_save_panel(target);
  press(w, Controller::saveButton);

  ASSERT_EQ(ui->save_panels().size(), 1u);
  const auto panel = ui->save_panels()[0];
  EXPECT_EQ(panel.title, "Save Orvane recovery file");
  EXPECT_EQ(panel.message, "Pick a safe place — anyone with this file and your vault can read your settings.");
  EXPECT_EQ(panel.suggested_name, "Orvane-Recovery-2026-03-01.txt");
  EXPECT_EQ(panel.directory, home / "Downloads");
  EXPECT_TRUE(panel.allowed_file_types.empty());
  EXPECT_EQ(last_password, "Abcdefgh1!xy");
  // Reads the file back with the vault's own reader, which shows that what was written can be used
  // for recovery and not merely that a file exists.
  EXPECT_EQ(orvane_vault::RecoveryFile::read_words(target), words());
  EXPECT_EQ(w.form().at(Controller::saveButton).text, "✓ Recovery file saved");
  // Once the file is saved the save button is switched off and the primary button takes over as
  // the next step.
  EXPECT_FALSE(w.form().at(Controller::saveButton).enabled);
  EXPECT_EQ(w.form().at(Controller::savedPathLabel).text, "Saved to: " + target);
  EXPECT_EQ(w.form().at(Controller::savedPathLabel).colour, Colour::green);
  EXPECT_TRUE(w.form().at(Controller::primaryButton).enabled);

  HeadlessFormWindows windows;
  // The modal loop is only recorded headless; the action stops it.
  auto window = windows.make(w);
  // The controller gets a plain pointer and the test keeps ownership, so the window has to stay
  // alive while buttons are pressed. Without this link the press below would have no modal loop to
  // stop.
  w.attach(window.get());
  window->run_modal();
  press(w, Controller::primaryButton);
  EXPECT_EQ(windows.last()->modal_stops(), 1);
  EXPECT_EQ(w.outcome().kind, Kind::securityCreated);
  EXPECT_EQ(w.outcome().password, "Abcdefgh1!xy");
  EXPECT_EQ(w.outcome().fileURL, target);
  EXPECT_EQ(w.outcome().mnemonic, words());
}

// Creating the vault happens once, while saving its words may take several tries. The controller
// keeps the words after a cancelled panel and offers them again, so the boot count stays at 1
// while the panel count reaches 2.
TEST_F(WelcomeWindowTest, CancelledSaveOffersTheSameWordsAgainWithoutASecondBoot) {
  Controller w = make(Controller::Mode::security());
  type_text(w, Controller::pw1Field, "Abcdefgh1!xy");
  type_text(w, Controller::pw2Field, "Abcdefgh1!xy");
  ui->script_save_panel(std::nullopt);
  press(w, Controller::saveButton);
  EXPECT_EQ(boots, 1);
  ASSERT_TRUE(w.savedMnemonic());
  EXPECT_FALSE(w.savedRecoveryURL());
  EXPECT_FALSE(w.form().at(Controller::primaryButton).enabled);
  // Submitting without a saved file does nothing.
  press(w, Controller::primaryButton);
  // Quit is the outcome a controller starts with, so it also means that nothing has been submitted
  // yet.
  EXPECT_EQ(w.outcome().kind, Kind::quit);

  const std::string target = home / "again.txt";
  ui->script_save_panel(target);
  press(w, Controller::saveButton);
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(ui->save_panels().size(), 2u);
  EXPECT_EQ(orvane_vault::RecoveryFile::read_words(target), words());
  EXPECT_TRUE(w.form().at(Controller::primaryButton).enabled);
  // Cancelling the panel is a choice and not an error, so no alert appears.
  EXPECT_TRUE(ui->alerts().empty());
}

TEST_F(WelcomeWindowTest, VaultErrorsShowTheErrorAlert) {
  struct Case {
    bool error, existing;
    std::string text;
  };
  // The first row makes the bootstrap throw, and the error's text is appended to the alert. In the
  // second the bootstrap succeeds but unlocks an existing vault, which yields no new words to
  // save.
  for (const auto& c : std::vector<Case>{
           {true, false, "Couldn't create vault: VaultBoot: bootstrap() already called this process"},
           {false, true, "Vault already exists. Quit and relaunch to unlock instead."}}) {
    SCOPED_TRACE(c.text);
    // Replaced on each pass so that the alert count starts from zero.
    ui = std::make_shared<orvane_ui::HeadlessUi>();
    boot_error = c.error;
    existing = c.existing;
    Controller w = make(Controller::Mode::security());
    type_text(w, Controller::pw1Field, "Abcdefgh1!xy");
    type_text(w, Controller::pw2Field, "Abcdefgh1!xy");
    press(w, Controller::saveButton);
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Orvane");
    EXPECT_EQ(ui->alerts()[0].informative, c.text);
    EXPECT_EQ(ui->alerts()[0].style, orvane_ui::AlertStyle::warning);
    EXPECT_EQ(ui->alerts()[0].buttons, std::vector<std::string>{"OK"});
    // Both failures come before there are words to write, so the user is not asked for a place to
    // save them.
    EXPECT_TRUE(ui->save_panels().empty());
  }
}

TEST_F(WelcomeWindowTest, WriteFailureShowsItsText) {
  Controller w = make(Controller::Mode::security());
  type_text(w, Controller::pw1Field, "Abcdefgh1!xy");
  type_text(w, Controller::pw2Field, "Abcdefgh1!xy");
  // The parent folder does not exist, so the write fails after the vault has been created and the
  // panel answered.
  ui->script_save_panel(home / "missing-folder/rec.txt");
  press(w, Controller::saveButton);
  ASSERT_EQ(ui->alerts().size(), 1u);
  // A result of 0 from rfind with start 0 means the text begins with this prefix. The rest
  // describes the failure and is left unchecked.
  EXPECT_EQ(ui->alerts()[0].informative.rfind("Couldn't save recovery file: ", 0), 0u);
  EXPECT_FALSE(w.savedRecoveryURL());
}

TEST_F(WelcomeWindowTest, OutcomesOfTheOtherModes) {
  {
    Controller w = make(Controller::Mode::unlock(3));
    EXPECT_FALSE(w.form().at(Controller::primaryButton).enabled);
    // Unlocking applies no strength rule: six lower-case letters are enough to enable the button,
    // since the password was chosen earlier.
    type_text(w, Controller::pw1Field, "secret");
    EXPECT_TRUE(w.form().at(Controller::primaryButton).enabled);
    press(w, Controller::primaryButton);
    EXPECT_EQ(w.outcome().kind, Kind::unlockSubmitted);
    EXPECT_EQ(w.outcome().password, "secret");
    // The same controller is used again, which shows that a later action replaces the outcome of
    // an earlier one.
    press(w, Controller::useRecoveryButton);
    EXPECT_EQ(w.outcome().kind, Kind::useRecoveryFileInstead);
  }
  {
    Controller w = make(Controller::Mode::intro());
    press(w, Controller::primaryButton);
    EXPECT_EQ(w.outcome().kind, Kind::introContinued);
    press(w, Controller::quitButton);
    EXPECT_EQ(w.outcome().kind, Kind::quit);
  }
  {
    orvane_companion::HardwareInfo hw;
    hw.supportsLocalInference = true;
    Controller w = make(Controller::Mode::setup(hw));
    press(w, Controller::primaryButton);
    EXPECT_EQ(w.outcome().kind, Kind::setupCompleted);
    EXPECT_EQ(w.outcome().host, "127.0.0.1");
    EXPECT_EQ(w.outcome().port, 8181);
    toggle(w, Controller::networkLan, true);
    EXPECT_FALSE(w.form().at(Controller::networkLocal).on);
    // Both sources off: the local one comes back on.
    toggle(w, Controller::sourceLocalCheck, false);
    // At least one model source has to stay selected. Cloud is still off here, so the local box
    // cannot be cleared until cloud is switched on.
    EXPECT_TRUE(w.form().at(Controller::sourceLocalCheck).on);
    toggle(w, Controller::sourceCloudCheck, true);
    press(w, Controller::primaryButton);
    EXPECT_EQ(w.outcome().host, "0.0.0.0");
    // Switching cloud on leaves the restored local source alone, so both are reported.
    EXPECT_EQ(w.outcome().modelSources, (Controller::ModelSources{true, true}));
  }
}

TEST_F(WelcomeWindowTest, RecoveryModeNeedsAFileAndAnAcceptablePassword) {
  Controller w = make(Controller::Mode::unlockWithRecoveryFile());
  type_text(w, Controller::seedNewPwField, "Abcdefgh1!xy");
  EXPECT_FALSE(w.form().at(Controller::primaryButton).enabled);
  // The password is already acceptable but no file is picked, so the press leaves the starting
  // outcome in place.
  press(w, Controller::primaryButton);
  EXPECT_EQ(w.outcome().kind, Kind::quit);

  const std::string file = home / "Downloads/Orvane-Recovery-2026-03-01.txt";
  ui->script_open_panel(file);
  press(w, Controller::recoveryFilePickButton);
  ASSERT_EQ(ui->open_panels().size(), 1u);
  EXPECT_EQ(ui->open_panels()[0].title, "Pick your Orvane recovery file");
  EXPECT_FALSE(ui->open_panels()[0].can_choose_directories);
  EXPECT_EQ(ui->open_panels()[0].directory, home / "Downloads");
  // The button shows only the file name, while the label below it carries the full path.
  EXPECT_EQ(w.form().at(Controller::recoveryFilePickButton).text, "✓ Orvane-Recovery-2026-03-01.txt");
  EXPECT_EQ(w.form().at(Controller::recoveryFilePickedLabel).text, file);
  EXPECT_TRUE(w.form().at(Controller::primaryButton).enabled);
  // The button follows both conditions as the text changes. A short password disables it although
  // the file is still picked, and retyping a good one restores it without a second pick.
  type_text(w, Controller::seedNewPwField, "short");
  EXPECT_FALSE(w.form().at(Controller::primaryButton).enabled);
  type_text(w, Controller::seedNewPwField, "Abcdefgh1!xy");
  press(w, Controller::primaryButton);
  EXPECT_EQ(w.outcome().kind, Kind::recoverySubmitted);
  EXPECT_EQ(w.outcome().fileURL, file);
  EXPECT_EQ(w.outcome().password, "Abcdefgh1!xy");
}

// Closing does its work in two steps. The close request is refused at once and leaves the outcome
// alone; a task posted to the main loop then sets quit and stops the modal loop.
TEST_F(WelcomeWindowTest, CloseButtonStopsTheLoopWithQuitLater) {
  Controller w = make(Controller::Mode::intro());
  HeadlessFormWindows windows;
  auto window = windows.make(w);
  w.attach(window.get());
  press(w, Controller::primaryButton);
  EXPECT_EQ(w.outcome().kind, Kind::introContinued);
  EXPECT_FALSE(w.should_close());
  EXPECT_EQ(w.outcome().kind, Kind::introContinued);
  // Runs the posted task. Until then the outcome is still the one from the earlier press.
  loop->run_pending();
  EXPECT_EQ(w.outcome().kind, Kind::quit);
  // One stop comes from the primary button and one from the posted close.
  EXPECT_EQ(windows.last()->modal_stops(), 2);
}

} // namespace
} // namespace orvane_desktop
