// The model installer end to end over a loopback file server with the real
// downloader, and recording stand-ins for the server start and the
// registration.
#include "harness.hpp"

#include "companion/actions/src/model_installer.hpp"
#include "companion/catalog/src/download_status_file.hpp"
#include "core/src/crypto/digest.hpp"
#include "tests/fixtures/file_server.hpp"

#include <filesystem>

namespace {

using namespace orvane_actions_test;
using orvane_test::FileServer;
namespace fs = std::filesystem;

// Runs one ModelInstaller at a time for the model id m1. The installer lives on the main loop and
// reports through a callback that fills result and completions; the test thread starts it with
// start() and waits with finish().
struct InstallerTest : Harness {
  FileServer server;
  // The served weights. model() takes size and digest from this string, so a test that wants a
  // mismatch has to change the model, not the file.
  std::string body = std::string(300000, 'w');
  std::string drafter = std::string(5000, 'd');
  std::shared_ptr<ModelInstaller> installer;
  // Empty until the callback runs. A test with a second install must reset it first, or finish()
  // returns at once with the old outcome.
  std::optional<InstallResult> result;
  // Counts callbacks, because result alone cannot tell one call from two.
  int completions = 0;

  void SetUp() override {
    Harness::SetUp();
    server.add("/m.gguf", body);
    server.add("/d.gguf", drafter);
  }
  // The installer is destroyed on the loop it works on, and before the harness takes that loop
  // down.
  void TearDown() override {
    on_main([this] { installer.reset(); });
    Harness::TearDown();
  }

  orvane_catalog::CatalogModel model() {
    auto m = catalog_model("m1", "M One");
    m.downloadURL = server.url("/m.gguf");
    m.downloadSizeBytes = body.size();
    m.downloadSHA256 = orvane_core::crypto::sha256_hex(body);
    return m;
  }
  // The drafter has a size but no digest. defaultOn does not decide anything here: the tests pass
  // the MTP choice to start() themselves.
  orvane_catalog::CatalogModel with_drafter() {
    auto m = model();
    orvane_catalog::CatalogMTP mtp;
    mtp.drafterURL = server.url("/d.gguf");
    mtp.drafterSizeBytes = drafter.size();
    mtp.defaultOn = true;
    m.mtp = mtp;
    return m;
  }
  // Creates and starts the installer on the main loop; an installer left from an earlier start is
  // released there too. on_main waits for the lambda, so capturing the parameters by reference is
  // fine. The download itself goes on after the return.
  void start(orvane_catalog::CatalogModel m, bool mtp = false, bool window = false) {
    on_main([&] {
      installer = std::make_shared<ModelInstaller>(
          m, mtp, window,
          [this](const InstallResult& r) {
            result = r;
            ++completions;
          },
          local_services());
      installer->install();
    });
  }
  // Waits for the callback and returns a copy of the task. Not usable after installer->cancel(),
  // which ends the install without calling back; those tests read the task directly.
  BackgroundTask finish() {
    EXPECT_TRUE(eventually([&] { return result.has_value(); }));
    return *task("install:m1");
  }
  std::string folder() const { return orvane_companion::Paths::appSupport() + "/models/llamacpp/m1"; }
  // A missing file counts as 0 instead of throwing, so tests can poll for "more than 0" to learn
  // that a download is under way.
  std::uintmax_t partial_size(const std::string& name) const {
    std::error_code ec;
    const auto size = fs::file_size(folder() + "/" + name, ec);
    return ec ? 0 : size;
  }
  // On the main loop.
  std::string detail_here() const {
    // Reads the task list without a lock, so it must run on the main loop; detail() is the way in
    // from the test thread. No task, or one without a detail, gives an empty string.
    for (const auto& t : activity.tasks())
      if (t.id == "install:m1" && t.detail) return *t.detail;
    return "";
  }
  std::string detail() {
    return on_main([this] { return detail_here(); });
  }
};

// Records the task's texts as they change and then checks what each stage left behind: the file,
// the server's configuration, the registration and the preferences.
TEST_F(InstallerTest, InstallsStartsRegistersAndRecords) {
  std::vector<std::string> details;
  on_main([&] {
    // Registered before the start, so the first text is not missed. Repeats in a row are dropped,
    // since progress updates may carry the same text again.
    activity.observe([&](const std::vector<BackgroundTask>& tasks) {
      if (!tasks.empty() && tasks[0].detail && (details.empty() || details.back() != *tasks[0].detail))
        details.push_back(*tasks[0].detail);
    });
  });
  start(model());
  const BackgroundTask t = finish();
  ASSERT_TRUE(*result) << result->error().description();
  EXPECT_EQ(t.status, BackgroundTaskStatus::done());
  EXPECT_EQ(t.detail, "Installed and ready");
  EXPECT_EQ(t.title, "Setting up M One");
  // The number of progress texts in the middle depends on timing, so only the two first and the
  // four last are fixed. Six entries also make end() - 4 valid.
  ASSERT_GE(details.size(), 6u);
  EXPECT_EQ(details[0], "Accepting license");
  EXPECT_EQ(details[1], "Downloading M One…");
  const std::vector<std::string> tail(details.end() - 4, details.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Checking Inference Server…", "Starting Inference Server…",
                                            "Registering with Orvane router…", "Installed and ready"}));
  // Searched for anywhere, because its place among the progress texts is not fixed.
  EXPECT_NE(std::find(details.begin(), details.end(), "Downloading M One: connecting"), details.end());

  EXPECT_TRUE(fs::exists(folder() + "/model.gguf"));
  EXPECT_FALSE(fs::exists(orvane_catalog::DownloadStatusFile::url("m1")));
  ASSERT_EQ(servers->installs().size(), 1u);
  const ModelServerConfig c = servers->installs()[0];
  EXPECT_EQ(c.modelFile, folder() + "/model.gguf");
  EXPECT_EQ(c.drafterFile, std::nullopt);
  EXPECT_EQ(c.bind, "127.0.0.1:8100");
  EXPECT_EQ(c.contextSize, 32768u);
  EXPECT_EQ(c.parallelSlots, 1u);
  // The address registered with the router must be the server's own bind, here port 8100, or
  // requests would go nowhere.
  EXPECT_EQ(backends->calls(),
            (std::vector<BackendRegistration>{{"m1", "llamacpp", "http://127.0.0.1:8100", std::string("m1")}}));
  const auto p = preferences();
  EXPECT_EQ(p.installedModelIds, std::vector<std::string>{"m1"});
  // "Off" is stored as an explicit false; at() would throw if the choice had not been recorded.
  EXPECT_EQ(p.mtpEnabledByModel.at("m1"), false);

  // A second install of the same model does not list it twice.
  result.reset();
  start(model());
  finish();
  EXPECT_EQ(preferences().installedModelIds, std::vector<std::string>{"m1"});
}

// The MTP choice has to arrive in three places: the second download, the server's configuration
// and the stored preference.
TEST_F(InstallerTest, DownloadsTheDrafterWithMtp) {
  start(with_drafter(), true);
  EXPECT_EQ(finish().status, BackgroundTaskStatus::done());
  EXPECT_TRUE(fs::exists(folder() + "/drafter.gguf"));
  const ModelServerConfig c = servers->installs().at(0);
  EXPECT_EQ(c.drafterFile, folder() + "/drafter.gguf");
  EXPECT_TRUE(c.mtpEnabled);
  EXPECT_EQ(preferences().mtpEnabledByModel.at("m1"), true);
}

// An answer's number is the index of the button: 0 accepts, 1 views the licence, 2 cancels.
// Declining, viewing before accepting and a remembered licence are run one after another on the
// same stored preferences.
TEST_F(InstallerTest, LicenceDeclinedAndAccepted) {
  auto m = model();
  m.licenseAckRequired = true;
  m.licenseName = "Acme Model License";
  m.licenseURL = "https://example.org/license";
  // Scripted before the start, because the question comes up during the install.
  ui->script_answer({2, ""});
  start(m);
  BackgroundTask t = finish();
  EXPECT_EQ(t.status, BackgroundTaskStatus::cancelled());
  EXPECT_EQ(t.detail, "License declined");
  EXPECT_EQ(result->error().description(), "License not accepted — install cancelled.");
  // The question comes before any network traffic, so declining leaves the file server untouched.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(preferences().acceptedLicenses.empty());
  const auto alert = ui->alerts().at(0);
  EXPECT_EQ(alert.message, "Accept the Acme Model License?");
  EXPECT_EQ(alert.informative, "M One is distributed under the Acme Model License. By downloading it you agree to those terms.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Accept & Download", "View License", "Cancel"}));

  // "View License" three times, then accept: three pages, one stored name.
  for (int i = 0; i < 3; ++i) ui->script_answer({1, ""});
  // Answers are used in order: three views, each of which brings the question back, then the
  // acceptance.
  ui->script_answer({0, ""});
  result.reset();
  start(m);
  EXPECT_EQ(finish().status, BackgroundTaskStatus::done());
  EXPECT_EQ(ui->opened_urls(), std::vector<std::string>(3, "https://example.org/license"));
  // Acceptance is stored under the licence's name, not the model's id, and only once despite the
  // repeated question.
  EXPECT_EQ(preferences().acceptedLicenses, std::vector<std::string>{"Acme Model License"});
  // Another model under the same licence asks nothing.
  const std::size_t alerts = ui->alerts().size();
  result.reset();
  // No answer is scripted for this run; the stored name has to be enough.
  start(m);
  finish();
  EXPECT_EQ(ui->alerts().size(), alerts);
}

// Viewing a file: address must open nothing and still return to the question, so the second
// answer, cancel, is needed to end the install.
TEST_F(InstallerTest, ALicenceAddressThatIsNoWebPageIsNotOpened) {
  auto m = model();
  m.licenseAckRequired = true;
  m.licenseName = "L";
  m.licenseURL = "file:///etc/passwd";
  ui->script_answer({1, ""});
  ui->script_answer({2, ""});
  start(m);
  finish();
  EXPECT_TRUE(ui->opened_urls().empty());
  // One alert for the ignored view and one for the cancel.
  EXPECT_EQ(ui->alerts().size(), 2u);
}

// Two failures of the same stage: an HTTP error and a file whose digest is wrong. Both must end as
// a download error, with no server started.
TEST_F(InstallerTest, DownloadFailures) {
  // The scripted step serves one request only, so the second install below gets the normal file.
  server.script("/m.gguf", {FileServer::Step::status_only(404, "nope")});
  start(model());
  BackgroundTask t = finish();
  EXPECT_EQ(t.status.kind, BackgroundTaskStatus::Kind::failed);
  EXPECT_EQ(t.status.message, "download: " + result->error().description());
  EXPECT_EQ(result->error().kind, ModelInstallError::Kind::download);
  EXPECT_NE(t.status.message.find("404"), std::string::npos);

  auto m = model();
  // Well-formed, 64 hex digits, but not the digest of the body, so the file arrives in full and
  // fails only in the comparison.
  m.downloadSHA256 = std::string(64, 'a');
  result.reset();
  start(m);
  t = finish();
  EXPECT_EQ(result->error().downloadError.kind, orvane_catalog::ModelDownloadError::Kind::sha256Mismatch);
  EXPECT_EQ(t.status.message, "download: " + result->error().description());
  EXPECT_TRUE(servers->installs().empty());
}

// Each case changes the shared harness state and undoes what the case before it set, so their
// order matters. In all of them the download succeeds and the model is neither registered nor
// recorded.
TEST_F(InstallerTest, ServerSideFailures) {
  struct Case {
    std::function<void()> arrange;
    std::string message;
  };
  auto m = model();
  // More than the 12 GB of the harness's machine. This refuses the start only under memory
  // pressure: the later cases keep the 16 GB but have normal pressure, and they get past the
  // check.
  m.minRamGB = 16;
  const Case cases[] = {
      {[&] {
         // The hardware facts may be read from another thread, so changes to them take the same
         // mutex.
         std::lock_guard lock(facts_mutex);
         hardware.memoryPressure = orvane_companion::MemoryPressureLevel::warning;
       },
       "Insufficient RAM: M One needs 16 GB but this machine has 12 GB"},
      {[&] {
         std::lock_guard lock(facts_mutex);
         hardware.memoryPressure = orvane_companion::MemoryPressureLevel::normal;
         server_install_error = "Server package unavailable: no package";
       },
       "Server package unavailable: no package"},
      {[&] {
         std::lock_guard lock(facts_mutex);
         // With the package error cleared, the install gets as far as the server start, which then
         // fails.
         server_install_error.reset();
         servers->fail_installs("InferenceZozire[m1]: spawn failed");
       },
       "InferenceZozire[m1]: spawn failed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    result.reset();
    start(m);
    const BackgroundTask t = finish();
    // The task carries a short "zozire: " prefix, while the result's description has a full
    // sentence around the same message.
    EXPECT_EQ(t.status, BackgroundTaskStatus::failed("zozire: " + c.message));
    EXPECT_EQ(result->error().description(), "Couldn't start the model server: " + c.message);
    EXPECT_TRUE(backends->calls().empty());
    EXPECT_TRUE(preferences().installedModelIds.empty());
  }
}

// Unlike a failed server start, a failed registration keeps the model: file and server are in
// place by then, so the id is recorded and only the status shows the failure.
TEST_F(InstallerTest, ARegistrationFailureStillRecordsTheModel) {
  backends->fail("Orvane console request failed: no HTTP response");
  start(model());
  const BackgroundTask t = finish();
  EXPECT_EQ(t.status, BackgroundTaskStatus::failed("registration: Orvane console request failed: no HTTP response"));
  EXPECT_EQ(result->error().description(),
            "Model installed but couldn't register with Orvane: Orvane console request failed: no HTTP response");
  EXPECT_EQ(preferences().installedModelIds, std::vector<std::string>{"m1"});
  EXPECT_EQ(servers->installs().size(), 1u);
}

// Cancelling from outside, as the console does. The task becomes cancelled at once, the partial
// file and the status file go away, and the callback stays silent.
TEST_F(InstallerTest, CancelDuringTheModelDownload) {
  server.script("/m.gguf", {FileServer::Step::stall(100000)});
  start(model());
  // Cancelling before any byte is on disk would not show that the partial file is removed.
  ASSERT_TRUE(eventually([&] { return partial_size("model.gguf.partial") > 0; }));
  EXPECT_EQ(detail().rfind("Downloading M One: ", 0), 0u) << detail();
  // Cancel and release happen in one turn of the main loop, so no message from the download can
  // slip in between.
  on_main([&] {
    installer->cancel();
    installer.reset();  // the console drops what it cancels
  });
  // Lets the held answer go on after the cancel; whatever still arrives must change nothing.
  server.release_stalls();
  const BackgroundTask t = *task("install:m1");
  EXPECT_EQ(t.status, BackgroundTaskStatus::cancelled());
  EXPECT_EQ(t.detail, "Cancelled");
  EXPECT_FALSE(fs::exists(folder() + "/model.gguf.partial"));
  EXPECT_FALSE(fs::exists(orvane_catalog::DownloadStatusFile::url("m1")));
  // Gives a late completion time to appear before the task and the counter are checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(task("install:m1")->status, BackgroundTaskStatus::cancelled());
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(servers->installs().empty());
}

// The model's file is already complete when the drafter stalls. The cancel stops the install
// before the server start but keeps the finished file.
TEST_F(InstallerTest, CancelDuringTheDrafterDownload) {
  server.script("/d.gguf", {FileServer::Step::stall(1000)});
  start(with_drafter(), true);
  ASSERT_TRUE(eventually([&] { return partial_size("drafter.gguf.partial") > 0; }));
  EXPECT_EQ(detail().rfind("Downloading MTP drafter: ", 0), 0u) << detail();
  on_main([&] {
    installer->cancel();
    installer.reset();
  });
  server.release_stalls();
  EXPECT_EQ(task("install:m1")->status, BackgroundTaskStatus::cancelled());
  EXPECT_TRUE(fs::exists(folder() + "/model.gguf"));  // the model file stays
  EXPECT_TRUE(servers->installs().empty());
}

// The third argument of start() turns on the progress window. It must be presented, run from
// "Starting…" to "Done." and be closed by the time the install reports.
TEST_F(InstallerTest, ProgressWindowModeShowsAndClosesTheWindow) {
  start(model(), false, true);
  EXPECT_EQ(finish().status, BackgroundTaskStatus::done());
  ASSERT_EQ(ui->progress_windows().size(), 1u);
  auto w = ui->progress_windows()[0];
  EXPECT_EQ(w->title_text(), "Downloading M One…");
  EXPECT_EQ(w->detail_history().at(0), "Starting…");
  EXPECT_EQ(w->detail_history().back(), "Done.");
  EXPECT_TRUE(w->presented());
  EXPECT_TRUE(w->closed());
}

// The last text is set before the window closes, and the result is still reported exactly once.
TEST_F(InstallerTest, AFailedDownloadInTheWindowShowsFailedThenCloses) {
  server.script("/m.gguf", {FileServer::Step::status_only(404, "nope")});
  start(model(), false, true);
  const BackgroundTask t = finish();
  EXPECT_EQ(t.status.kind, BackgroundTaskStatus::Kind::failed);
  auto w = ui->progress_windows().at(0);
  EXPECT_EQ(w->detail_history().back(), "Failed.");
  EXPECT_TRUE(w->closed());
  EXPECT_EQ(completions, 1);
}

// The window's button stops the download, not the installer. The install therefore ends through
// the normal failure path: the callback runs once and the task is failed with the download's
// cancelled text, not cancelled as after installer->cancel().
TEST_F(InstallerTest, CancelInTheProgressWindowFinishesOnce) {
  server.script("/m.gguf", {FileServer::Step::stall(1000)});
  start(model(), false, true);
  ASSERT_TRUE(eventually([&] { return partial_size("model.gguf.partial") > 0; }));
  on_main([&] { ui->progress_windows()[0]->press_cancel(); });
  server.release_stalls();
  const BackgroundTask t = finish();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An empty turn of the main loop, so work queued there earlier has run before completions is
  // read.
  on_main([] {});
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(t.status, BackgroundTaskStatus::failed("download: " + orvane_catalog::ModelDownloadError::cancelled().description()));
  EXPECT_TRUE(ui->progress_windows()[0]->closed());
}

// assembleConfig is called directly with a model, the MTP choice, preferences and a port, so no
// fixture is needed. The steps change one input at a time and build on each other.
TEST(AssembleConfig, EdgeCases) {
  using orvane_companion::Preferences;
  auto m = catalog_model("m", "M");
  // Zero counts as "not given", and the context falls back to 32768.
  m.contextDefault = 0;
  Preferences p;
  ModelServerConfig c = ModelInstaller::assembleConfig(m, true, p, 8101);
  EXPECT_EQ(c.contextSize, 32768u);
  EXPECT_FALSE(c.mtpEnabled);  // no MTP part
  EXPECT_EQ(c.drafterFile, std::nullopt);
  // A size saved by the user wins over that fallback.
  p.inferenceCtxSizeOverride = 8192;
  EXPECT_EQ(ModelInstaller::assembleConfig(m, false, p, 8101).contextSize, 8192u);

  // The MTP part alone is enough to turn MTP on; a drafter file is named only when there is an
  // address to fetch it from.
  m.mtp = orvane_catalog::CatalogMTP{};  // without a drafter address
  c = ModelInstaller::assembleConfig(m, true, p, 8101);
  EXPECT_TRUE(c.mtpEnabled);
  EXPECT_EQ(c.drafterFile, std::nullopt);

  orvane_catalog::CatalogRuntimePreset preset;
  preset.serverVariant = "turboquant";
  preset.cacheTypeK = "q8_0";
  preset.cacheTypeV = "turbo3";
  preset.parallelSlots = 2;
  preset.temperature = 0.6;
  preset.jinja = true;
  m.runtimePreset = preset;
  // Fresh preferences, so the 8192 override from above is gone and the preset's values show.
  p = Preferences{};
  c = ModelInstaller::assembleConfig(m, false, p, 8101);
  EXPECT_EQ(c.serverVariant, orvane_catalog::InferenceServerVariant::turboquant);
  EXPECT_EQ(c.parallelSlots, 2u);
  EXPECT_EQ(c.temperature, 0.6);
  EXPECT_TRUE(c.jinja);
  // With only this switch set, the preferences' defaults replace the preset: turboquant becomes
  // mainline and 2 slots become 1.
  p.inferenceSettingsCustomized = true;
  c = ModelInstaller::assembleConfig(m, false, p, 8101);
  EXPECT_EQ(c.serverVariant, orvane_catalog::InferenceServerVariant::mainline);
  EXPECT_EQ(c.parallelSlots, 1u);
  // The engine settings choose build, slots and cache types; the model's
  // own flags stay.
  EXPECT_EQ(c.temperature, 0.6);
  EXPECT_TRUE(c.jinja);
  EXPECT_EQ(c.cacheTypeK, "q8_0");
}

} // namespace
