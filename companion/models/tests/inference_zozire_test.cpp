// Local model servers against the stand-in llama-server as a real child
// process: the executable choice, the single-model policy, restarts, the
// watchdog preference and the alert after the sixth crash.
#include "companion/app/src/preferences.hpp"
#include "companion/models/src/inference_zozire.hpp"
#include "companion/models/src/model_supervisor_registry.hpp"
#include "companion/platform/src/system_facts.hpp"
#include "companion/platform/src/system_log.hpp"
#include "companion/supervisor/tests/supervisor_fixture.hpp"
#include "companion/ui/testing/headless.hpp"
#include "tests/fixtures/fake_llama_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane_models {
namespace {

namespace fs = std::filesystem;
namespace fls = orvane_test::fake_llama_server;
using namespace std::chrono_literals;
using orvane_companion::CPUTier;
using orvane_companion::HardwareInfo;
using orvane_supervisor::testing::ManualExecutor;
using orvane_supervisor::testing::RunningMainLoop;
using Kind = InferenceZozireError::Kind;

// Polls every 10 ms, because servers, the main loop and the log move on other threads and
// processes. The last call after the deadline catches a condition that came true during the final
// sleep. It only returns the outcome, so callers must assert on it.
template <typename P>
bool eventually(P predicate, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// A file that does not exist yet reads as an empty string, so this can be polled while a server is
// still creating its log.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives the lookup tests something to find. The content hardly matters there, since those tests
// only ask for the path and never launch it.
void make_executable(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

// A sandbox for one test: HOME in a temporary folder, the system log
// captured, the environment pointing at folders of the test's own, the
// supervisors' restarts on virtual time, and the registry emptied at the end.
class ModelServers : public ::testing::Test {
 protected:
  // Declared first, so it is destroyed last: the folder outlives the main loop and the other
  // members.
  orvane_test::TempDir dir;
  RunningMainLoop main;
  // Scheduled restarts wait here until a test calls run_next(), so backoff delays cost no real
  // time and a test can see what is pending.
  std::shared_ptr<ManualExecutor> manual = std::make_shared<ManualExecutor>();
  std::shared_ptr<orvane_ui::HeadlessUi> ui = std::make_shared<orvane_ui::HeadlessUi>();
  std::shared_ptr<orvane_platform::CapturingSystemLog> log = std::make_shared<orvane_platform::CapturingSystemLog>();
  CPUTier tier = CPUTier::baseline;
  std::optional<std::string> saved_home;

  std::string resources() const { return dir / "resources"; }

  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home = home;
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    orvane_platform::set_system_log(log);
    // The tier builds among the resources are the stand-in itself.
    fs::create_directories(resources() + "/inference");
    // Only the baseline build exists by default, which matches the default `tier`. Tests that need
    // another build add it, and tests of missing files remove this one.
    fs::create_symlink(fls::program(), resources() + "/inference/llama-server-baseline");
    InferenceZozire::setEnvironment(environment());
  }

  void TearDown() override {
    // No model can be installed under the empty id, so this stops them all. It comes before the
    // environment is reset, so servers are stopped while their sandbox settings are still in
    // place.
    ModelSupervisorRegistry::shared().stopAllExcept("");
    InferenceZozire::setEnvironment({});
    orvane_platform::set_system_log(orvane_platform::syslog_sink());
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }

  InferenceZozireEnvironment environment() {
    InferenceZozireEnvironment env;
    env.main = main.loop();
    env.alerts = ui;
    auto runtime = orvane_supervisor::SupervisorRuntime::with_main(main.loop());
    runtime.background = manual;
    runtime.install_signal_handlers = false;
    env.supervisorRuntime = runtime;
    // The tier is read at each call rather than copied when the environment is built.
    env.hardware = [this] {
      HardwareInfo info;
      info.cpuTier = tier;
      return info;
    };
    // This and the PATH lookup below find nothing, so a llama-server installed on the developer's
    // machine cannot be picked by accident.
    env.selectedPackageBinary = [] { return std::nullopt; };
    env.resourcesDir = resources();
    env.programDir = dir / "program";
    env.llamaServerOnPath = [] { return std::nullopt; };
    return env;
  }

  // A model file in its own folder, and a config on a fresh port.
  InferenceConfig model(const std::string& id, const fls::Knobs& knobs = {}) {
    const std::string folder = dir / ("models/llamacpp/" + id);
    fs::create_directories(folder);
    std::ofstream(folder + "/model.gguf") << "GGUF";
    fls::write_knobs(folder + "/model.gguf", knobs);
    InferenceConfig config;
    config.modelId = id;
    config.modelFile = folder + "/model.gguf";
    // Each call takes a new port, so building the same id again gives a config with another
    // address.
    config.bind = "127.0.0.1:" + std::to_string(orvane_test::free_port());
    config.alias = id;
    config.contextSize = 4096;
    config.nGPULayers = 0;
    config.parallelSlots = 1;
    return config;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log->lines()) out.push_back(line.message);
    return out;
  }
  // Compares whole messages, not parts of them, so the expected text must match to the last
  // character.
  std::size_t count_lines(const std::string& text) const {
    auto lines = log_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
  bool wait_for_lines(const std::string& text, std::size_t count = 1) const {
    return eventually([&] { return count_lines(text) >= count; });
  }
  // Anything but status 200 counts as not healthy, which is also how the tests notice that a
  // server has stopped.
  static bool healthy(const InferenceConfig& config) {
    return orvane_test::http("http://" + config.bind + "/health").status == 200;
  }
  // The ids come out in ascending order because they are read from a std::map.
  static std::vector<std::string> registered() {
    std::vector<std::string> ids;
    for (const auto& [id, supervisor] : ModelSupervisorRegistry::shared().supervisors()) ids.push_back(id);
    return ids;
  }
};

TEST_F(ModelServers, InstallStartsTheServerWithItsCommandLineLogAndHealth) {
  auto config = model("alpha");
  // One optional flag makes the recorded command line differ from the plain one, so the comparison
  // below also covers optional arguments.
  config.temperature = 0.7;
  InferenceZozire::install(config);

  ASSERT_TRUE(wait_for_lines("InferenceZozire[alpha]: healthy on http://" + config.bind + "/health"));
  EXPECT_TRUE(healthy(config));
  ASSERT_TRUE(fls::wait_for_runs(config.modelFile, 1));
  EXPECT_EQ(fls::recorded_runs(config.modelFile).at(0), InferenceZozire::buildArgs(config, CPUTier::baseline));
  // The secrets line holds only the bind.
  EXPECT_EQ(fls::wait_for_stdin(config.modelFile).value_or(""), "{\"bind\":\"" + config.bind + "\"}\n");
  EXPECT_EQ(registered(), std::vector<std::string>{"alpha"});
  // The log path is built from HOME and the model id, which is why the fixture redirects HOME and
  // why an id has to be usable as a file name.
  const std::string log_file = dir / "home/.local/state/orvane/log/inference-alpha.log";
  EXPECT_TRUE(eventually([&] { return slurp(log_file).find("server is listening") != std::string::npos; }));
}

TEST_F(ModelServers, SingleModelPolicy) {
  auto a = model("alpha");
  auto b = model("beta");
  InferenceZozire::install(a);
  ASSERT_TRUE(eventually([&] { return healthy(a); }));

  InferenceZozire::install(b);
  // Checked without waiting: the line must already be written when install returns. The old
  // server's end is polled instead, since the process may need a moment to go.
  EXPECT_EQ(count_lines("InferenceZozire: single-model policy — stopped alpha before starting beta"), 1u);
  EXPECT_EQ(registered(), std::vector<std::string>{"beta"});
  EXPECT_TRUE(eventually([&] { return !healthy(a); }));
  ASSERT_TRUE(eventually([&] { return healthy(b); }));

  // Installing the running model again replaces its server, without the line.
  InferenceZozire::install(b);
  ASSERT_TRUE(fls::wait_for_runs(b.modelFile, 2));
  EXPECT_EQ(registered(), std::vector<std::string>{"beta"});
  auto lines = log_lines();
  // The one line left is from alpha giving way to beta; replacing beta with itself added none.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("single-model policy") != std::string::npos; }),
            1);
  ASSERT_TRUE(eventually([&] { return healthy(b); }));

  // Several models stopped at once are named in order.
  auto c = model("gamma");
  auto d = model("delta");
  InferenceZozire::install(c);
  {
    // A second supervisor registered by hand stands for a race lost long ago.
    auto& registry = ModelSupervisorRegistry::shared();
    std::lock_guard guard(registry.lock);
    // Both ids share one supervisor, so the next install stops it twice. An exception from the
    // second stop would be swallowed by stopAllExcept, and both names must still be reported.
    registry.map["aardvark"] = registry.map.at("gamma");
  }
  InferenceZozire::install(d);
  EXPECT_EQ(count_lines("InferenceZozire: single-model policy — stopped aardvark, gamma before starting delta"), 1u);
  EXPECT_EQ(registered(), std::vector<std::string>{"delta"});
}

// Four installs of different models race. Whichever order they take, each must clear the others
// and register itself as one step, or two entries would remain.
TEST_F(ModelServers, ConcurrentInstallsLeaveOneServer) {
  std::vector<InferenceConfig> configs;
  for (int i = 0; i < 4; ++i) configs.push_back(model("m" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (const auto& config : configs) threads.emplace_back([config] { InferenceZozire::install(config); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(registered().size(), 1u);
  // Gives a wrongly surviving server time to come up and be counted. The count may be 0 as well as
  // 1, because the rightful one may still be starting.
  std::this_thread::sleep_for(500ms);
  int serving = 0;
  for (const auto& config : configs) serving += healthy(config) ? 1 : 0;
  EXPECT_LE(serving, 1);
}

TEST_F(ModelServers, MissingExecutableOrModelIsRefusedBeforeAnythingStops) {
  auto a = model("alpha");
  InferenceZozire::install(a);

  auto b = model("beta");
  // The executable is still there, so the path in the error must be the model's.
  fs::remove(b.modelFile);
  try {
    InferenceZozire::install(b);
    FAIL() << "no error";
  } catch (const InferenceZozireError& e) {
    EXPECT_EQ(e.kind(), Kind::noZozireBinary);
    EXPECT_EQ(std::string(e.what()), "InferenceZozire: binary or model missing at " + b.modelFile);
  }

  fs::remove(resources() + "/inference/llama-server-baseline");
  // Building the config again writes the model file back, so this time the executable is what is
  // missing. The error names the last place looked at, beside the program.
  b = model("beta");
  try {
    InferenceZozire::install(b);
    FAIL() << "no error";
  } catch (const InferenceZozireError& e) {
    EXPECT_EQ(std::string(e.what()),
              "InferenceZozire: binary or model missing at " + (dir / "program") + "/inference/llama-server");
  }
  // Alpha survives both refusals, which shows that the files are checked before the single-model
  // policy stops anything.
  EXPECT_EQ(registered(), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(eventually([&] { return healthy(a); }));

  // An id that cannot name a log file is refused too.
  for (const std::string id : {"", "..", "a/b"}) {
    // The executable is still missing at this point, so getting invalidModelId rather than
    // noZozireBinary shows that the id is checked first.
    auto bad = model("gamma");
    bad.modelId = id;
    try {
      InferenceZozire::install(bad);
      FAIL() << "no error for " << id;
    } catch (const InferenceZozireError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidModelId);
    }
  }
  EXPECT_EQ(registered(), std::vector<std::string>{"alpha"});
}

TEST_F(ModelServers, AFailedLaunchLeavesTheOthersStoppedAndTheModelUnregistered) {
  auto a = model("alpha");
  InferenceZozire::install(a);
  ASSERT_TRUE(eventually([&] { return healthy(a); }));
  // A file that exists but cannot be run.
  fs::remove(resources() + "/inference/llama-server-baseline");
  fs::create_directories(dir / "program/inference");
  // Being present, the file passes the missing-file check, and the failure comes only at launch.
  // By then alpha has been stopped, and it is not brought back.
  std::ofstream(dir / "program/inference/llama-server") << "not a program";
  auto b = model("beta");
  try {
    InferenceZozire::install(b);
    FAIL() << "no error";
  } catch (const InferenceZozireError& e) {
    EXPECT_EQ(e.kind(), Kind::supervisorFailed);
    // Only the start of the text is compared, because the rest is the supervisor's own account of
    // the failed launch.
    EXPECT_EQ(std::string(e.what()).rfind("InferenceZozire[beta]: supervisor reported ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(eventually([&] { return !healthy(a); }));
}

TEST_F(ModelServers, KickstartAndUninstall) {
  // The two calls treat an unknown id differently: a restart is an error, while removing what is
  // not there succeeds quietly.
  try {
    InferenceZozire::kickstart("never");
    FAIL() << "no error";
  } catch (const InferenceZozireError& e) {
    EXPECT_EQ(e.kind(), Kind::modelNotInstalled);
    EXPECT_STREQ(e.what(), "InferenceZozire[never]: no supervisor registered (model not installed in this session)");
  }
  InferenceZozire::uninstall("never");  // a no-op

  auto a = model("alpha");
  // A flag beyond the minimum, so a restart that rebuilt the command line from defaults would show
  // up in the comparison of the two runs.
  a.jinja = true;
  InferenceZozire::install(a);
  ASSERT_TRUE(eventually([&] { return healthy(a); }));
  InferenceZozire::kickstart("alpha");
  ASSERT_TRUE(fls::wait_for_runs(a.modelFile, 2));
  auto runs = fls::recorded_runs(a.modelFile);
  EXPECT_EQ(runs[1], runs[0]);  // the command line of the last install
  EXPECT_TRUE(eventually([&] { return healthy(a); }));

  InferenceZozire::uninstall("alpha");
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(eventually([&] { return !healthy(a); }));
}

TEST_F(ModelServers, ACrashIsRestartedUnlessTheWatchdogIsOff) {
  fls::Knobs crashing;
  crashing.exit_after_ms = 300;
  crashing.exit_code = 1;

  {
    SCOPED_TRACE("no watchdog entry");
    auto a = model("alpha", crashing);
    InferenceZozire::install(a);
    ASSERT_TRUE(wait_for_lines("InferenceZozire[alpha]: crashed, supervisor restarting…"));
    // The first restart is due after 1 s and is already queued when the crash line is logged.
    // Running it by hand gives the second launch at once.
    EXPECT_EQ(manual->pending(), std::vector<orvane_platform::Duration>{1s});
    ASSERT_TRUE(manual->run_next());
    EXPECT_TRUE(fls::wait_for_runs(a.modelFile, 2));
    ASSERT_TRUE(wait_for_lines("InferenceZozire[alpha]: crashed, supervisor restarting…", 2));
    // The second crash queued another restart on the executor both blocks share. Uninstalling must
    // cancel it, or the empty-queue check for beta would fail.
    InferenceZozire::uninstall("alpha");
  }
  {
    SCOPED_TRACE("watchdog off");
    // Written before the install, because the delegate looks the preference up when the crash is
    // reported.
    orvane_companion::PreferencesStore::update([](orvane_companion::Preferences& p) { p.watchdogByModel["beta"] = false; });
    auto b = model("beta", crashing);
    InferenceZozire::install(b);
    ASSERT_TRUE(wait_for_lines("InferenceZozire[beta]: crashed, watchdog=off — restart suppressed"));
    EXPECT_TRUE(manual->pending().empty());  // the scheduled restart was cancelled
    // Runs whatever might still be queued, then waits, so a restart that escaped the cancellation
    // would be recorded as a second run.
    while (manual->run_next()) {
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fls::recorded_runs(b.modelFile).size(), 1u);
    // Still registered, so the windows can start it again.
    EXPECT_EQ(registered(), std::vector<std::string>{"beta"});
  }
}

TEST_F(ModelServers, TheSixthCrashStopsTheModelAndRaisesTheAlert) {
  fls::Knobs crashing;
  crashing.exit_after_ms = 0;
  crashing.exit_code = 1;
  auto a = model("alpha", crashing);
  InferenceZozire::install(a);
  // Crashes 1 to 5 each queue exactly one restart, which is run here. The restart run after the
  // fifth leads to the sixth crash, which goes over the limit and queues none.
  for (std::size_t crash = 1; crash <= 5; ++crash) {
    ASSERT_TRUE(wait_for_lines("InferenceZozire[alpha]: crashed, supervisor restarting…", crash)) << crash;
    ASSERT_EQ(manual->pending().size(), 1u) << crash;
    ASSERT_TRUE(manual->run_next());
  }
  ASSERT_TRUE(wait_for_lines("InferenceZozire[alpha]: restart limit exceeded — model stopped permanently"));
  // The alert is posted to the main loop as a separate task, so it can arrive after the log line.
  ASSERT_TRUE(eventually([&] { return ui->alerts().size() == 1; }));
  const auto alert = ui->alerts().at(0);
  EXPECT_EQ(alert.style, orvane_ui::AlertStyle::warning);
  EXPECT_EQ(alert.message, "Local model stopped");
  EXPECT_EQ(alert.informative,
            "alpha crashed repeatedly and Orvane stopped restarting it. Open Preferences → Local Models to restart it "
            "manually.");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  // One first launch and five restarts make six runs. The model stays registered after the
  // supervisor gives up.
  EXPECT_EQ(fls::recorded_runs(a.modelFile).size(), 6u);
  EXPECT_EQ(registered(), std::vector<std::string>{"alpha"});
}

TEST_F(ModelServers, ArmTiersPickTheirBuildAndSpeculativeArguments) {
  // A machine described by its /proc files: arm64 with i8mm (mid) or SME.
  struct Case {
    std::string features;
    std::string expected_build;
  } cases[] = {
      {"fp asimd asimddp i8mm bf16", "llama-server-mid"},
      {"fp asimd i8mm bf16 sme", "llama-server-mid"},  // no sme build: the mid one
      {"fp asimd", "llama-server-baseline"},
  };
  fs::create_symlink(fls::program(), resources() + "/inference/llama-server-mid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    orvane_test::TempDir machine;
    fs::create_directories(machine / "proc");
    fs::create_directories(machine / "home");
    std::ofstream(machine / "proc/cpuinfo") << "processor\t: 0\nFeatures\t: " << c.features << "\n\n";
    // The probe reads this made-up machine folder and is told the architecture, so the result does
    // not depend on the computer running the test.
    auto facts = orvane_platform::system_facts(machine.path(), "aarch64");
    auto env = environment();
    env.hardware = [facts, home = machine / "home"] { return orvane_companion::HardwareProbe::probe(*facts, home); };
    InferenceZozire::setEnvironment(env);
    const CPUTier probed = env.hardware().cpuTier;

    EXPECT_EQ(InferenceZozire::executableFor(probed), resources() + "/inference/" + c.expected_build);
    auto config = model("alpha");
    config.mtpEnabled = true;
    config.mtp = orvane_catalog::CatalogMTP{};
    // This drafter file is never created. Its path only has to reach the command line, and install
    // does not refuse it.
    config.drafterFile = dir / "models/llamacpp/alpha/drafter.gguf";
    // Every round uses the same model path, so without this, entry 0 would be the run of the round
    // before.
    fls::clear_records(config.modelFile);
    InferenceZozire::install(config);
    ASSERT_TRUE(fls::wait_for_runs(config.modelFile, 1));
    auto args = fls::recorded_runs(config.modelFile).at(0);
    const bool speculative = std::find(args.begin(), args.end(), "--spec-type") != args.end();
    EXPECT_EQ(speculative, probed != CPUTier::baseline);
    EXPECT_EQ(args, InferenceZozire::buildArgs(config, probed));
    InferenceZozire::uninstall("alpha");
  }
}

TEST_F(ModelServers, ExecutableLookupOrder) {
  const std::string inference = resources() + "/inference/";
  fs::remove(inference + "llama-server-baseline");
  const std::string beside_program = dir / "program/inference/llama-server";
  std::optional<std::string> package;
  std::optional<std::string> on_path;
  auto env = environment();
  // Captured by reference, so assigning `package` or `on_path` below changes the next lookup
  // without setting the environment again.
  env.selectedPackageBinary = [&] { return package; };
  env.llamaServerOnPath = [&] { return on_path; };
  InferenceZozire::setEnvironment(env);

  // Nothing anywhere: the path beside the program, missing as it is.
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::baseline), beside_program);
  // From here candidates are added from least to most preferred, and each must win over those
  // before it: PATH, beside the program, the plain build in the resources, the tier's build, the
  // selected package.
  on_path = "/opt/llama/bin/llama-server";
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::baseline), "/opt/llama/bin/llama-server");
  make_executable(beside_program);
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::baseline), beside_program);
  make_executable(inference + "llama-server");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::unsupported), inference + "llama-server");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::baseline), inference + "llama-server");
  make_executable(inference + "llama-server-baseline");
  make_executable(inference + "llama-server-mid");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::baseline), inference + "llama-server-baseline");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::mid), inference + "llama-server-mid");
  // With no sme build the sme tier takes mid. The step goes one way: once an sme build exists, the
  // mid tier still takes its own.
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::sme), inference + "llama-server-mid");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::unsupported), inference + "llama-server");
  make_executable(inference + "llama-server-sme");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::sme), inference + "llama-server-sme");
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::mid), inference + "llama-server-mid");
  package = dir / "data/inference-servers/mainline-m1/llama-server";
  // The package path wins over every build and comes back as given, although no such file was
  // created.
  EXPECT_EQ(InferenceZozire::executableFor(CPUTier::sme), *package);
}

TEST_F(ModelServers, LlamaServerOnPathIsTheLastResort) {
  fs::remove(resources() + "/inference/llama-server-baseline");
  auto env = environment();
  env.llamaServerOnPath = nullptr;  // the real PATH search
  InferenceZozire::setEnvironment(env);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  const std::string folder = fs::path(fls::program()).parent_path().string();
  ::setenv("PATH", ("relative:" + folder + ":/nonexistent").c_str(), 1);
  const std::string found = InferenceZozire::executableFor(CPUTier::baseline);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found, folder + "/llama-server");

  // And it serves.
  ::setenv("PATH", folder.c_str(), 1);
  // The executable is looked up during install, so PATH must hold the folder for that call and can
  // be put back right after it.
  auto a = model("alpha");
  InferenceZozire::install(a);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(eventually([&] { return healthy(a); }));
}

} // namespace
} // namespace orvane_models
