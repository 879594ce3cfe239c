/*
 * Drives real child processes through the supervisor and compares the delegate's recorded events,
 * the files the child writes and the queued delays with what is expected. Harness joins a main
 * loop thread, a recording delegate, a temporary folder and a hand-stepped executor. With virtual
 * time a test waits for an event, reads the pending delays and runs the next task itself; tests
 * that need a real SIGKILL escalation use the real pool. Event waits come before state checks,
 * because exits are handled on other threads.
 */
#include "companion/supervisor/src/supervisor.hpp"

#include "supervisor_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane_supervisor {
namespace {

using namespace testing;
using orvane_test::TempDir;
using Kind = VuzuvaDavevozoroError::Kind;

// A missing file reads as an empty string, so tests can poll a file before the child has created
// it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls every 10 ms and looks once more after the deadline, so a condition that came true during
// the last sleep still passes.
template <typename P>
bool eventually(P predicate, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Counts line feeds, so an unfinished last line is left out. The tests use it on the --count-to
// file, where one line stands for one start.
std::size_t lines_in(const std::string& path) {
  const auto text = slurp(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Tests declare it before their supervisors, so those are destroyed first, while the main loop
// thread still runs. The supervisor holds its delegate weakly, so the pointer kept here is what
// keeps it alive.
struct Harness {
  RunningMainLoop main;
  std::shared_ptr<ManualExecutor> manual = std::make_shared<ManualExecutor>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  TempDir dir;
  int port = orvane_test::free_port();

  SupervisorConfig config(std::vector<std::string> arguments) const {
    SupervisorConfig config;
    config.binary = ORVANE_TEST_CHILD;
    config.bind = "127.0.0.1:" + std::to_string(port);
    // The logs folder does not exist at first; the supervisor has to create it.
    config.logPath = dir / "logs/child.log";
    config.arguments = std::move(arguments);
    // Off by default, so most tests see exit events alone; the health tests turn it on.
    config.healthProbeEnabled = false;
    return config;
  }
  // Restarts and escalations on the manual executor (virtual time), or on
  // the real pool.
  SupervisorRuntime runtime(bool virtual_time) const {
    auto runtime = SupervisorRuntime::with_main(main.loop());
    // Probes and the clock stay real even with virtual time, so a test can step restarts by hand
    // while health requests run by themselves.
    if (virtual_time) runtime.background = manual;
    // A termination handler would change how the test process itself reacts to signals; the signal
    // test uses a separate host program instead.
    runtime.install_signal_handlers = false;
    return runtime;
  }
  // The child started with "--ready-to dir/ready" is ready; the deadline only bounds a hang.
  bool child_ready() const {
    // Waiting for this file matters before a SIGTERM: a child signalled before its handler is
    // installed would die without leaving its mark.
    return eventually([&] { return slurp(dir / "ready") == "ready\n"; }, 60s);
  }
  std::shared_ptr<VuzuvaDavevozoro> make(SupervisorConfig config, bool virtual_time = true) const {
    auto supervisor = VuzuvaDavevozoro::create(std::move(config), runtime(virtual_time));
    // Set before the test calls start(), so even an immediate exit finds a delegate.
    supervisor->setDelegate(delegate);
    return supervisor;
  }
};

TEST(SecretsLine, ExactBytesWithBindAddedAndKeysSorted) {
  // With no secrets at all, the line still carries the address.
  EXPECT_EQ(secrets_line({}, "127.0.0.1:8100"), "{\"bind\":\"127.0.0.1:8100\"}\n");
  const std::string key(64, 'a'), token(64, 'b');
  // The caller's own "bind" value must lose to the argument, and the keys come out sorted although
  // they are given in another order.
  EXPECT_EQ(secrets_line({{"master_key", key}, {"console_token", token}, {"bind", "replaced"}}, "0.0.0.0:8181"),
            "{\"bind\":\"0.0.0.0:8181\",\"console_token\":\"" + token + "\",\"master_key\":\"" + key + "\"}\n");
}

TEST(SecretsLine, TextThatIsNotUtf8CannotBeEncoded) {
  try {
    // The byte 0xff cannot occur in UTF-8, so dump() throws and secrets_line() turns that into its
    // own error kind.
    secrets_line({{"master_key", "\xff"}}, "127.0.0.1:1");
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::secretsSerializationFailed);
    EXPECT_TRUE(std::string(e.what()).starts_with("VuzuvaDavevozoro: failed to JSON-encode secrets: "));
  }
}

TEST(ExitReason, Texts) {
  // Other components embed these texts, so they are compared exactly. The spawnFailed case holds
  // quotes and a backslash to check that both are escaped inside the quoted message.
  const std::vector<std::pair<SupervisorExitReason, std::string>> cases = {
      {SupervisorExitReason::crashed(1, std::nullopt), "crashed(status: 1, signal: nil)"},
      {SupervisorExitReason::crashed(9, 9), "crashed(status: 9, signal: Optional(9))"},
      {SupervisorExitReason::spawnFailed("a \"b\" \\c"), "spawnFailed(\"a \\\"b\\\" \\\\c\")"},
      {SupervisorExitReason::stopped(), "stopped"},
      {SupervisorExitReason::killed(), "killed"},
      {SupervisorExitReason::healthTimeout(), "healthTimeout"},
      {SupervisorExitReason::restartLimitExceeded(), "restartLimitExceeded"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reason.text(), text);
}

TEST(SupervisorError, Texts) {
  EXPECT_STREQ(VuzuvaDavevozoroError::alreadyRunning().what(),
               "VuzuvaDavevozoro: start() called while a child is already running");
  EXPECT_STREQ(VuzuvaDavevozoroError::notRunning().what(), "VuzuvaDavevozoro: stop() called with no child running");
  EXPECT_STREQ(VuzuvaDavevozoroError::logFileOpenFailed("/x/y.log", "Is a directory").what(),
               "VuzuvaDavevozoro: cannot open log file /x/y.log: Is a directory");
}

TEST(Supervisor, ChildReceivesArgumentsAndTheSecretsLineOnStdin) {
  Harness h;
  auto config = h.config({"--args-to", h.dir / "args", "--stdin-to", h.dir / "stdin"});
  config.secretsFlag = "--secrets-from-stdin";
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  config.secrets = {{"master_key", key}, {"console_token", std::string(64, 'f')}};
  auto supervisor = h.make(config);
  supervisor->start();
  // Waits for content rather than for the file to exist, since the child may create it before it
  // has written the line.
  ASSERT_TRUE(eventually([&] { return !slurp(h.dir / "stdin").empty(); }));
  EXPECT_EQ(slurp(h.dir / "stdin"), "{\"bind\":\"127.0.0.1:" + std::to_string(h.port) + "\",\"console_token\":\"" +
                                         std::string(64, 'f') + "\",\"master_key\":\"" + key + "\"}\n");
  // The secrets flag has to come before the configured arguments, one argument on each line.
  EXPECT_EQ(slurp(h.dir / "args"), "--secrets-from-stdin\n--args-to\n" + (h.dir / "args") + "\n--stdin-to\n" +
                                       (h.dir / "stdin") + "\n");
  // Nothing of the line reaches the log.
  EXPECT_EQ(slurp(config.logPath).find(key), std::string::npos);
  EXPECT_TRUE(supervisor->isRunning());
  ASSERT_TRUE(supervisor->processIdentifier().has_value());
  // The manual executor holds the escalation back, so the child has to end on SIGTERM alone.
  supervisor->stop();
  ASSERT_TRUE(h.delegate->wait_for(1));
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"stopped"});
  // The report is posted after the exit handler has reset child_, so once it has arrived these
  // checks cannot race.
  EXPECT_FALSE(supervisor->isRunning());
  EXPECT_FALSE(supervisor->processIdentifier().has_value());
}

TEST(Supervisor, ChildrenDoNotInheritTheCompanionsSecrets) {
  Harness h;
  ::setenv("ORVANE_MASTER_KEY", "secret-key", 1);
  ::setenv("ORVANE_CONSOLE_TOKEN", "secret-token", 1);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "secret-password", 1);
  ::setenv("ORVANE_DB_PATH", "/tmp/some.db", 1);
  auto supervisor = h.make(h.config({"--env-to", h.dir / "env", "--exit", "0"}));
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(1));
  const auto env = slurp(h.dir / "env");
  // The three secret values share the prefix "secret-", so one search covers them all.
  EXPECT_EQ(env.find("secret-"), std::string::npos);
  // An ordinary variable must still get through; without this check an empty environment would
  // pass as well.
  EXPECT_NE(env.find("ORVANE_DB_PATH=/tmp/some.db\n"), std::string::npos);
  ::unsetenv("ORVANE_MASTER_KEY");
  ::unsetenv("ORVANE_CONSOLE_TOKEN");
  ::unsetenv("ORVANE_VAULT_DEV_PASSWORD");
  ::unsetenv("ORVANE_DB_PATH");
}

TEST(Supervisor, ExitWithStatusZeroIsStoppedWithoutRestart) {
  Harness h;
  auto supervisor = h.make(h.config({"--count-to", h.dir / "count", "--exit", "0"}));
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(1));
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"stopped"});
  // A restart would be queued before the report is posted, so an empty queue after the event
  // proves that none was planned.
  EXPECT_TRUE(h.manual->pending().empty());
  EXPECT_EQ(lines_in(h.dir / "count"), 1u);
}

// Steps through the whole schedule by hand: each crash must leave exactly one queued restart, and
// running it starts the child that crashes next.
TEST(Supervisor, CrashesAreRestartedOnTheBackoffScheduleUntilTheSixth) {
  Harness h;
  auto supervisor = h.make(h.config({"--count-to", h.dir / "count", "--exit", "1"}));
  supervisor->start();
  for (std::size_t crash = 1; crash <= 5; ++crash) {
    ASSERT_TRUE(h.delegate->wait_for(crash));
    ASSERT_EQ(h.manual->pending().size(), 1u) << crash;
    ASSERT_TRUE(h.manual->run_next());
  }
  ASSERT_TRUE(h.delegate->wait_for(6));
  EXPECT_EQ(h.delegate->events(),
            (std::vector<std::string>{"crashed(status: 1, signal: nil)", "crashed(status: 1, signal: nil)",
                                      "crashed(status: 1, signal: nil)", "crashed(status: 1, signal: nil)",
                                      "crashed(status: 1, signal: nil)", "restartLimitExceeded"}));
  // These are points in virtual time, so the delays add up: 1, 1+2=3, 3+4=7, 7+8=15 and 15+16=31
  // s.
  EXPECT_EQ(h.manual->ran_at(), (std::vector<orvane_platform::Duration>{1s, 3s, 7s, 15s, 31s}));
  EXPECT_TRUE(h.manual->pending().empty());
  // One start by the test and five restarts.
  EXPECT_EQ(lines_in(h.dir / "count"), 6u);

  // A later start spawns again; a crash before any healthy probe counts as
  // the seventh and gives up at once.
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(7));
  EXPECT_EQ(h.delegate->events().back(), "restartLimitExceeded");
  EXPECT_TRUE(h.manual->pending().empty());
}

TEST(Supervisor, DeathBySignalIsACrash) {
  Harness h;
  auto supervisor = h.make(h.config({"--signal", "9"}));
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(1));
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"crashed(status: 9, signal: Optional(9))"});
  // A death by signal gets the same first delay as a nonzero exit status.
  EXPECT_EQ(h.manual->pending(), std::vector<orvane_platform::Duration>{1s});
}

TEST(Supervisor, StopDuringAPendingRestartCancelsIt) {
  Harness h;
  auto supervisor = h.make(h.config({"--count-to", h.dir / "count", "--exit", "1"}));
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(1));
  // The child is already gone, so stop() has to throw, yet still cancel the waiting restart.
  try {
    supervisor->stop();
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::notRunning);
  }
  EXPECT_TRUE(h.manual->pending().empty());
  // Draining the queue takes out the cancelled entry without calling it, so a restart that was not
  // really cancelled would run here.
  while (h.manual->run_next()) {
  }
  // Leaves real time for a wrongly started child to add its line before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lines_in(h.dir / "count"), 1u);
  EXPECT_EQ(h.delegate->events().size(), 1u);
}

// Two crashes raise the count to 2, a healthy answer sets it to 0, and the next crash has to begin
// the schedule again.
TEST(Supervisor, AHealthyProbeResetsTheCrashCount) {
  Harness h;
  auto config = h.config({"--crash-first", "2", h.dir / "starts", "--serve", std::to_string(h.port)});
  config.healthProbeEnabled = true;
  config.healthTimeout = 10;
  auto supervisor = h.make(config);
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(1));
  ASSERT_TRUE(h.manual->run_next());  // 1 s
  ASSERT_TRUE(h.delegate->wait_for(2));
  // The second crash reads the second delay, 2 s.
  EXPECT_EQ(h.manual->pending(), std::vector<orvane_platform::Duration>{2s});
  ASSERT_TRUE(h.manual->run_next());  // the third start serves
  ASSERT_TRUE(h.delegate->wait_for(3));
  EXPECT_EQ(h.delegate->events()[2], "healthy http://127.0.0.1:" + std::to_string(h.port) + "/health");

  const auto pid = supervisor->processIdentifier();
  ASSERT_TRUE(pid.has_value());
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(h.delegate->wait_for(4));
  EXPECT_EQ(h.delegate->events()[3], "crashed(status: 9, signal: Optional(9))");
  // Back to 1 s. Without the reset this would be the third crash in a row and the delay 4 s.
  EXPECT_EQ(h.manual->pending(), std::vector<orvane_platform::Duration>{1s});
}

TEST(Supervisor, StopEndsAChildOnSigtermAsStopped) {
  Harness h;
  // The real pool, so the escalation is armed as in normal use; the child has to leave before it
  // fires.
  auto supervisor = h.make(h.config({"--term-mark", h.dir / "mark", "--ready-to", h.dir / "ready"}), false);
  supervisor->start();
  ASSERT_TRUE(h.child_ready());
  supervisor->stop();
  ASSERT_TRUE(h.delegate->wait_for(1));
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(slurp(h.dir / "mark"), "TERM\n");
}

TEST(Supervisor, StopKillsAChildThatIgnoresSigtermAfterThreeSeconds) {
  Harness h;
  auto supervisor =
      h.make(h.config({"--ignore-term", "--term-mark", h.dir / "mark", "--ready-to", h.dir / "ready"}), false);
  supervisor->start();
  ASSERT_TRUE(h.child_ready());
  const auto before = std::chrono::steady_clock::now();
  supervisor->stop();
  ASSERT_TRUE(h.delegate->wait_for(1, 60s));
  // The escalation comes after 3 s; 100 ms are allowed for timing differences. The wait above
  // allows up to 60 s for a loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"killed"});
  // Shows that SIGTERM came first and that SIGKILL was not sent straight away.
  EXPECT_EQ(slurp(h.dir / "mark"), "TERM\n");
}

// Virtual time holds back the first child's escalation until a second child runs, a moment that
// would be hard to hit with real delays.
TEST(Supervisor, TheKillEscalationNeverReachesAChildStartedSince) {
  Harness h;
  auto supervisor = h.make(h.config({}));
  supervisor->start();
  supervisor->stop();
  ASSERT_TRUE(h.delegate->wait_for(1));
  supervisor->start();
  const auto second = supervisor->processIdentifier();
  // The one queued task is the first child's escalation, still 3 s away because virtual time has
  // not moved.
  ASSERT_EQ(h.manual->pending(), std::vector<orvane_platform::Duration>{3s});
  ASSERT_TRUE(h.manual->run_next());
  // Gives a misdirected SIGKILL time to take effect before the second child is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(supervisor->isRunning());
  EXPECT_EQ(supervisor->processIdentifier(), second);
  supervisor->forceKill();
  EXPECT_FALSE(supervisor->isRunning());
  ASSERT_TRUE(h.delegate->wait_for(2));
  // A SIGKILL after a stop request is reported as killed, where the same signal without one counts
  // as a crash.
  EXPECT_EQ(h.delegate->events()[1], "killed");
}

TEST(Supervisor, StartAndStopMisuse) {
  Harness h;
  auto supervisor = h.make(h.config({}));
  try {
    supervisor->stop();
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::notRunning);
  }
  // The failed stop() above left the stop mark set; a start has to clear it and work as usual.
  supervisor->start();
  try {
    supervisor->start();
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::alreadyRunning);
  }
  // Ends the child before the harness goes, so it does not outlive the test.
  supervisor->forceKill();
}

TEST(Supervisor, MissingBinaryAndUnopenableLog) {
  Harness h;
  auto config = h.config({});
  // Fails at the existence check, so the message names the path rather than a system error.
  config.binary = h.dir / "nowhere/orvane-standalone";
  auto supervisor = h.make(config);
  try {
    supervisor->start();
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::spawnFailed);
    EXPECT_EQ(std::string(e.what()), "VuzuvaDavevozoro: failed to spawn child: binary not found at " + config.binary);
  }
  EXPECT_FALSE(supervisor->isRunning());

  auto bad_log = h.config({});
  // The folder passes the existence check, so no file is created and opening it for writing fails
  // with the system's own text.
  std::filesystem::create_directories(h.dir / "log-is-a-folder");
  bad_log.logPath = h.dir / "log-is-a-folder";
  auto other = h.make(bad_log);
  try {
    other->start();
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::logFileOpenFailed);
    EXPECT_EQ(std::string(e.what()),
              "VuzuvaDavevozoro: cannot open log file " + bad_log.logPath + ": Is a directory");
  }
}

TEST(Supervisor, AChildThatClosesItsInputBeforeTheSecretsLineIsKilledAndCountsAsACrash) {
  Harness h;
  // The shell closes its input and then sleeps, so the write breaks while the process lives on and
  // only the supervisor's SIGKILL ends it soon.
  auto config = h.config({"-c", "exec 0<&-; exec sleep 30"});
  config.binary = "/bin/sh";
  // More than a pipe holds, so the write is still under way when the reader goes.
  config.secrets = {{"padding", std::string(1 << 20, 'a')}};
  auto supervisor = h.make(config);
  try {
    supervisor->start();
    FAIL() << "no error";
  } catch (const VuzuvaDavevozoroError& e) {
    EXPECT_EQ(e.kind(), Kind::spawnFailed);
    EXPECT_EQ(std::string(e.what()), "VuzuvaDavevozoro: failed to spawn child: Broken pipe");
  }
  // The exception does not end the matter: the killed child's exit still arrives, is counted as a
  // crash and queues a restart.
  ASSERT_TRUE(h.delegate->wait_for(1));
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"crashed(status: 9, signal: Optional(9))"});
  EXPECT_EQ(h.manual->pending(), std::vector<orvane_platform::Duration>{1s});
}

TEST(Supervisor, TheLogIsAppendedAcrossRestartsAndItsFolderCreated) {
  Harness h;
  auto config = h.config({"--print", "hello", "--exit", "1"});
  config.logPath = h.dir / "new/folder/child.log";
  {
    // The folder and an earlier log exist already, to show that old content is kept and not
    // truncated.
    std::filesystem::create_directories(h.dir / "new/folder");
    std::ofstream(config.logPath) << "previous run\n";
  }
  auto supervisor = h.make(config);
  supervisor->start();
  ASSERT_TRUE(h.delegate->wait_for(1));
  // Starts the child a second time, so its two lines must follow those of the first run.
  ASSERT_TRUE(h.manual->run_next());
  ASSERT_TRUE(h.delegate->wait_for(2));
  EXPECT_EQ(slurp(config.logPath), "previous run\nout:hello\nerr:hello\nout:hello\nerr:hello\n");

  auto fresh = h.config({"--print", "x", "--exit", "0"});
  fresh.logPath = h.dir / "missing/logs/fresh.log";
  auto second = h.make(fresh);
  second->start();
  // Both supervisors report to the same delegate, so this third event belongs to the second one.
  ASSERT_TRUE(h.delegate->wait_for(3));
  EXPECT_EQ(slurp(fresh.logPath), "out:x\nerr:x\n");
  // A log the supervisor creates is this user's alone.
  EXPECT_EQ(std::filesystem::status(fresh.logPath).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

struct HealthCase {
  std::string mode;
  int delay_ms;
  std::string expected;  // "healthy" or a reason
};

// GoogleTest finds this by argument type and prints the mode in failure messages instead of the
// struct's raw bytes.
void PrintTo(const HealthCase& c, std::ostream* out) { *out << c.mode; }

class SupervisorHealth : public ::testing::TestWithParam<HealthCase> {};

// One body serves both outcomes: a healthy case ends after its first event, while the others go on
// to check that a timeout is neither restarted nor carried over into the next run.
TEST_P(SupervisorHealth, ProbesUntilTheDeadline) {
  const auto& param = GetParam();
  Harness h;
  auto config = h.config({"--serve", std::to_string(h.port), "--health", param.mode, "--health-delay",
                          std::to_string(param.delay_ms), "--count-to", h.dir / "count"});
  config.healthProbeEnabled = true;
  // A healthy child has all the time a loaded machine needs; the others
  // must run out of it.
  config.healthTimeout = param.expected == "healthy" ? 60 : 2.5;
  config.healthInterval = 0.25;
  // Real time throughout, so a child that does not leave on SIGTERM is killed as well.
  auto supervisor = h.make(config, false);
  supervisor->start();
  // Longer than the 60 s healthy limit, so a slow machine runs into the supervisor's deadline
  // before this one.
  ASSERT_TRUE(h.delegate->wait_for(1, 90s));
  if (param.expected == "healthy") {
    EXPECT_EQ(h.delegate->events()[0], "healthy http://127.0.0.1:" + std::to_string(h.port) + "/health");
    EXPECT_TRUE(supervisor->isRunning());
    supervisor->forceKill();
    return;
  }
  EXPECT_EQ(h.delegate->events()[0], param.expected);
  EXPECT_FALSE(supervisor->isRunning());
  // Not restarted; and the latch is clear: a new start is an ordinary run.
  std::this_thread::sleep_for(1500ms);
  // The pause is longer than the first restart delay of 1 s, so a mistaken restart would have
  // added a second line by now.
  EXPECT_EQ(lines_in(h.dir / "count"), 1u);
  EXPECT_EQ(h.delegate->events().size(), 1u);
  supervisor->start();
  supervisor->stop();
  ASSERT_TRUE(h.delegate->wait_for(2));
  // A latch left over from the first run would turn this into healthTimeout again.
  EXPECT_EQ(h.delegate->events()[1], "stopped");
}

// The mode also becomes the test's name suffix, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SupervisorHealth,
                         ::testing::Values(HealthCase{"ok", 600, "healthy"},
                                           HealthCase{"503", 0, "healthTimeout"},
                                           HealthCase{"slow", 0, "healthTimeout"},
                                           HealthCase{"silent", 0, "healthTimeout"}),
                         [](const auto& info) { return info.param.mode; });

TEST(Supervisor, WillTerminateStopsTheChildAndWaits) {
  Harness h;
  auto supervisor = h.make(h.config({"--term-mark", h.dir / "mark", "--ready-to", h.dir / "ready"}));
  supervisor->start();
  ASSERT_TRUE(h.child_ready());
  // Runs the hook that create() installed. It blocks until the child has ended, which is why the
  // next check needs no polling.
  orvane_platform::signals::notify_will_terminate();
  EXPECT_FALSE(supervisor->isRunning());
  EXPECT_EQ(slurp(h.dir / "mark"), "TERM\n");
  ASSERT_TRUE(h.delegate->wait_for(1));
  EXPECT_EQ(h.delegate->events(), std::vector<std::string>{"stopped"});
}

TEST(Supervisor, AReleasedSupervisorSendsItsChildSigterm) {
  Harness h;
  auto supervisor = h.make(h.config({"--term-mark", h.dir / "mark", "--ready-to", h.dir / "ready"}));
  supervisor->start();
  ASSERT_TRUE(h.child_ready());
  // Drops the test's owning pointer; the destructor sends SIGTERM and does not wait, so the mark
  // has to be polled for.
  supervisor.reset();
  EXPECT_TRUE(eventually([&] { return slurp(h.dir / "mark") == "TERM\n"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.delegate->events().empty());  // notifications of a released supervisor are dropped
}

TEST(Supervisor, AReleasedSupervisorStopsProbingAndReportsNothing) {
  Harness h;
  auto config = h.config({"--serve", std::to_string(h.port), "--health", "503", "--term-mark", h.dir / "mark",
                           "--ready-to", h.dir / "ready"});
  config.healthProbeEnabled = true;
  // Shorter than the 2 s pause at the end, so a loop that had outlived its supervisor would have
  // reached its deadline by then.
  config.healthTimeout = 1.5;
  auto supervisor = h.make(config, false);
  supervisor->start();
  ASSERT_TRUE(h.child_ready());
  std::weak_ptr<VuzuvaDavevozoro> weak = supervisor;
  supervisor.reset();
  // The probe thread may hold the supervisor for a short step just as the test lets go, so its end
  // is awaited and not assumed.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 30s));
  EXPECT_TRUE(eventually([&] { return slurp(h.dir / "mark") == "TERM\n"; }));
  std::this_thread::sleep_for(2s);  // past the health deadline
  EXPECT_TRUE(h.delegate->events().empty());
}

// Needs a process of its own, because the handler ends the whole program with the signal it
// received.
TEST(Supervisor, SigtermToTheCompanionEndsEveryChildThenTheCompanion) {
  TempDir dir;
  orvane_test::ProcessOptions options;
  options.args = {ORVANE_TEST_CHILD, dir / "mark1", dir / "mark2", dir / "log"};
  orvane_test::ChildProcess host(ORVANE_SIGNAL_HOST, options);
  // The host prints the ids once both children have their handlers in
  // place; the signal waits, blocked, until its main loop takes it.
  ASSERT_TRUE(host.wait_for_output("pids"));
  int first = 0, second = 0;
  // Skips the four letters of "pids" and reads the two numbers after it.
  std::istringstream(host.out().substr(host.out().find("pids") + 4)) >> first >> second;
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const auto before = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  const auto result = host.wait(60s);
  // The host must die from the signal itself, not exit with a status, so its parent can see why it
  // ended.
  EXPECT_EQ(result.signal, SIGTERM);
  // The second child ignores SIGTERM: it is killed 3 s later.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
  EXPECT_EQ(slurp(dir / "mark1"), "TERM\n");
  EXPECT_EQ(slurp(dir / "mark2"), "TERM\n");
  // Signal 0 delivers nothing and only tests whether the process exists. It is polled because a
  // killed child can remain listed until it is reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0 && ::kill(second, 0) != 0; }));
}

} // namespace
} // namespace orvane_supervisor
