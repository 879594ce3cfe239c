/*
 * Walks the first-run wizard through its pages and checks the page shown, the installs requested
 * and the preferences stored at the end. A capable machine goes from the welcome page to the model
 * picker or the cloud page; one without local inference starts on the cloud page. The catalog and
 * the install results are fixture fields that a test fills before pressing buttons. The fake
 * install reports its result before it returns, so a single press can run through all retries and
 * their alerts.
 */
#include "companion/app/src/preferences.hpp"
#include "companion/desktop/src/welcome_wizard.hpp"
#include "companion/desktop/testing/headless_form.hpp"
#include "companion/ui/testing/headless.hpp"

#include <filesystem>
#include <fstream>

#include "support.hpp"

namespace orvane_desktop {
namespace {

using orvane_catalog::CatalogModel;
using orvane_companion::PreferencesStore;
using Step = WelcomeWizard::Step;

CatalogModel model(std::string id, std::uint32_t min_ram, std::uint32_t rec_ram, std::uint64_t size) {
  CatalogModel m;
  m.id = std::move(id);
  m.displayName = "Model " + m.id;
  m.tagline = "tag " + m.id;
  m.downloadURL = "https://127.0.0.1/x";
  m.downloadSizeBytes = size;
  m.minRamGB = min_ram;
  m.recommendedRamGB = rec_ram;
  return m;
}

class WizardTest : public testing::HomeTest {
 protected:
  // The machine is fixed at 16 GB, and the memory limits of the catalog models in the tests are
  // chosen around that number. Only support for local inference varies.
  std::unique_ptr<WelcomeWizard> make(bool local) {
    orvane_companion::HardwareInfo hw;
    hw.supportsLocalInference = local;
    hw.totalRamGB = 16;
    hw.totalRamBytes = 16ull << 30;
    hw.memoryPressure = orvane_companion::MemoryPressureLevel::normal;
    WizardServices s;
    s.alerts = ui;
    s.windows = windows;
    // Returns the catalog as it stands when the wizard asks. An empty optional means that none
    // could be loaded.
    s.loadCatalog = [this] { return catalog; };
    s.install = [this](const CatalogModel& m, bool mtp, std::function<void(bool)> done) {
      installs.push_back(m.id + (mtp ? " mtp" : ""));
      // Takes the results in order, one for each attempt. When the list has run out the install
      // fails, so a test must queue a result for every attempt that should succeed.
      const bool ok = results.empty() ? false : results.front();
      if (!results.empty()) results.erase(results.begin());
      done(ok);
    };
    s.appSupport = home / ".local/share/orvane";
    return std::make_unique<WelcomeWizard>(hw, [this] { ++finished; }, s);
  }

  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<HeadlessFormWindows> windows = std::make_shared<HeadlessFormWindows>();
  std::optional<orvane_catalog::Catalog> catalog;
  std::vector<std::string> installs;
  std::vector<bool> results;
  int finished = 0;
};

TEST(HumanSize, Table) {
  // Sizes are divided by powers of 1024: 4,500,000,000 / 2^30 is about 4.19 and shows as 4.2 GB,
  // while 700,000,000 / 2^20 is about 667.6 and shows as 668 MB. Exactly 2^30 already counts as
  // GB.
  EXPECT_EQ(humanSize(4'500'000'000), "4.2 GB");
  EXPECT_EQ(humanSize(700'000'000), "668 MB");
  EXPECT_EQ(humanSize(1ull << 30), "1.0 GB");
}

TEST_F(WizardTest, UnsupportedMachineGoesStraightToTheProxyPage) {
  auto w = make(false);
  w->show();
  EXPECT_EQ(w->step(), Step::proxyOnly);
  EXPECT_EQ(w->form().at("title").text, "Intel Mac detected");
  EXPECT_EQ(w->look().title, "Welcome to Orvane");
  EXPECT_EQ(w->look().width, 560);
  EXPECT_EQ(w->look().height, 460);
  press(*w, "finishButton");
  EXPECT_EQ(w->step(), Step::done);
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(w->hasWindow());
  // The finish button does three things together: it calls the callback, drops the window and
  // stores that the first run is complete.
  EXPECT_TRUE(PreferencesStore::load().firstRunComplete);
}

TEST_F(WizardTest, WelcomeTextAndCloudRoute) {
  auto w = make(true);
  w->show();
  EXPECT_EQ(w->form().at("title").text, "Run AI models on this Mac?");
  // The body is found by its position as the second child of the page, so adding a control above
  // it would break this check.
  const std::string body = w->form().root().children[1].text;
  EXPECT_EQ(body, "Orvane is a ruru RA router. It can run a model locally on your Apple Silicon Mac (16 GB RAM detected), "
                  "or route requests to cloud providers like OpenRouter, Anthropic, and Kimi.\n\nYou can change this any "
                  "time from Preferences.");
  EXPECT_TRUE(w->form().at("chooseLocal").is_default);
  press(*w, "chooseProxyOnly");
  EXPECT_EQ(w->form().at("title").text, "Using cloud providers");
  // Choosing the cloud route only changes the page. The first run counts as complete after the
  // finish button, so quitting here would bring no false record.
  EXPECT_FALSE(PreferencesStore::load().firstRunComplete);
}

TEST_F(WizardTest, NothingUsable) {
  // A missing catalog and one whose only model needs far more memory than the machine has must
  // lead to the same page.
  for (bool have_catalog : {false, true}) {
    SCOPED_TRACE(have_catalog);
    catalog.reset();
    if (have_catalog) {
      catalog.emplace();
      catalog->models = {model("huge", 512, 1024, 10)};  // hidden on 16 GB
    }
    auto w = make(true);
    w->show();
    press(*w, "chooseLocal");
    EXPECT_EQ(w->step(), Step::modelPicker);
    EXPECT_EQ(w->form().root().children[1].text.rfind("No models are available right now", 0), 0u);
    press(*w, "continue");
    EXPECT_EQ(w->step(), Step::proxyOnly);
  }
}

TEST_F(WizardTest, PickerListsRecommendedThenNotRecommended) {
  catalog.emplace();
  // On 16 GB, model a (minimum 8, recommended 8) is recommended. Model b has its minimum of 14 but
  // not its recommended 24, so it is listed as not recommended.
  catalog->models = {model("a", 8, 8, 4'500'000'000), model("b", 14, 24, 700'000'000)};
  catalog->models[1].licenseAckRequired = true;
  catalog->models[1].licenseName = "Gemma Terms";
  auto w = make(true);
  w->show();
  press(*w, "chooseLocal");
  ASSERT_TRUE(w->catalog());
  ASSERT_EQ(w->catalog()->primary.size(), 1u);
  ASSERT_EQ(w->catalog()->notRecommended.size(), 1u);
  EXPECT_EQ(w->form().at("model0").text, "Model a  ·  4.2 GB");
  EXPECT_TRUE(w->form().at("model0").on);
  EXPECT_EQ(w->form().at("model0caption").text, "tag a");
  EXPECT_EQ(w->form().at("notRecommended").text, "Not recommended for this Mac:");
  EXPECT_EQ(w->form().at("model1").text, "Model b  ·  668 MB");
  EXPECT_EQ(w->form().at("model1caption").text, "tag b  (Gemma Terms)");
  EXPECT_EQ(w->form().at("model1caption").colour, Colour::tertiary);
  // The numbering runs on through both groups, so model1 is the first entry under the heading. The
  // two groups act as one radio set: choosing b clears a.
  toggle(*w, "model1", true);
  EXPECT_FALSE(w->form().at("model0").on);
  EXPECT_EQ(w->selectedModel()->id, "b");
}

// A model that is not recommended has to be chosen by hand. With nothing selected, the install
// button starts no install and stays on the page.
TEST_F(WizardTest, OnlyNotRecommendedSelectsNothing) {
  catalog.emplace();
  catalog->models = {model("b", 14, 24, 1)};
  auto w = make(true);
  w->show();
  press(*w, "chooseLocal");
  EXPECT_FALSE(w->form().at("model0").on);
  press(*w, "installSelected");
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(w->step(), Step::modelPicker);
}

TEST_F(WizardTest, ModelFileAlreadyPresent) {
  catalog.emplace();
  catalog->models = {model("a", 8, 8, 1)};
  // The place where the wizard looks: the application folder, then models/llamacpp, the model id
  // and model.gguf. Finding the file there skips the install but still records the model as
  // installed.
  const auto dir = std::filesystem::path(home / ".local/share/orvane/models/llamacpp/a");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "model.gguf") << "x";
  auto w = make(true);
  w->show();
  press(*w, "chooseLocal");
  press(*w, "installSelected");
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(PreferencesStore::load().installedModelIds, std::vector<std::string>{"a"});
  EXPECT_TRUE(PreferencesStore::load().firstRunComplete);
}

TEST_F(WizardTest, RetriesThenGivesUpAfterTheThirdFailure) {
  catalog.emplace();
  catalog->models = {model("a", 8, 8, 1)};
  catalog->models[0].mtp = orvane_catalog::CatalogMTP{};
  // The catalog's default decides the flag passed to the install, which the fake records as " mtp"
  // after the id.
  catalog->models[0].mtp->defaultOn = true;
  // Two answers are enough for three failures, because the third alert has one button and offers
  // no retry.
  ui->script_answer({0, {}});  // Try Again
  ui->script_answer({0, {}});  // Try Again
  results = {false, false, false};
  auto w = make(true);
  w->show();
  press(*w, "chooseLocal");
  press(*w, "installSelected");
  EXPECT_EQ(installs, (std::vector<std::string>{"a mtp", "a mtp", "a mtp"}));
  const auto alerts = ui->alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].message, "Download didn't complete");
  EXPECT_EQ(alerts[0].informative, "This can happen with an unstable connection. Try again?");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Try Again", "Skip for Now"}));
  EXPECT_EQ(alerts[1].message, "Download didn't complete");
  EXPECT_EQ(alerts[2].message, "Model setup failed");
  EXPECT_EQ(alerts[2].buttons, std::vector<std::string>{"Skip for Now"});
  // Giving up still ends the wizard, so a failed download does not keep the user from getting past
  // it.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(w->step(), Step::done);
}

TEST_F(WizardTest, SkipAfterAFailureAndSuccessOnRetry) {
  catalog.emplace();
  catalog->models = {model("a", 8, 8, 1)};
  {
    ui->script_answer({1, {}});  // Skip for Now
    results = {false};
    auto w = make(true);
    w->show();
    press(*w, "chooseLocal");
    press(*w, "installSelected");
    EXPECT_EQ(installs.size(), 1u);
    EXPECT_EQ(finished, 1);
  }
  // The finished counter is not reset along with this list, so the last check expects 2: one for
  // the skipped wizard above and one for the retry that succeeds.
  installs.clear();
  ui->script_answer({0, {}});
  results = {false, true};
  auto w = make(true);
  w->show();
  press(*w, "chooseLocal");
  press(*w, "installSelected");
  EXPECT_EQ(installs, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(finished, 2);
}

// Closing is allowed here but does not count as finishing: the callback is not run, and the first
// run stays incomplete in the store.
TEST_F(WizardTest, ClosingTheWindowFinishesNothing) {
  auto w = make(true);
  w->show();
  EXPECT_TRUE(w->should_close());
  EXPECT_EQ(finished, 0);
  EXPECT_FALSE(PreferencesStore::load().firstRunComplete);
}

} // namespace
} // namespace orvane_desktop
