// The gateway bootstrap with the real orvane-standalone: first and second
// runs, the port and host choice, the vault items, and every way a start
// fails.
#include "companion/app/src/preferences.hpp"
#include "companion/platform/src/http_client.hpp"
#include "gateway_fixture.hpp"
#include "tests/support/private_network.hpp"

#include <nlohmann/json.hpp>
#include <signal.h>

#include <regex>

namespace orvane_lifecycle::testing {
namespace {

namespace fs = std::filesystem;

bool healthy(const std::string& url) {
  orvane_platform::HttpRequest request;
  request.url = url + "health";
  const auto response = orvane_platform::loopback_http_client()->send(request);
  return response && response->status == 200;
}

std::string command_line_of(pid_t pid) {
  return joined_command_line(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
}

// A stand-in gateway that starts and never answers (HTTP or otherwise).
std::string silent_gateway(const orvane_test::TempDir& dir) {
  const std::string path = dir / "silent/orvane-standalone";
  write_file(path, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST_F(GatewayTest, FreshStartCreatesTheVaultAndAHealthyGatewayThenASecondRunReusesIt) {
  // 8181 is always free in a private network namespace.
  if (orvane_test::ran_in_private_network()) return;
  auto first = run_bootstrap();
  EXPECT_EQ(first.port, 8181);
  EXPECT_EQ(first.consoleURL, "http://127.0.0.1:8181/");
  EXPECT_TRUE(first.firstRun);
  ASSERT_TRUE(first.recoveryMnemonic);
  EXPECT_EQ(first.recoveryMnemonic->size(), 24u);
  EXPECT_TRUE(healthy(first.consoleURL));

  // The vault items, and the secrets the gateway got on its standard input.
  EXPECT_EQ(vault_.get("bind_host"), "127.0.0.1");
  EXPECT_EQ(vault_.get("port"), "8181");
  EXPECT_EQ(vault_.get("bind"), "127.0.0.1:8181");
  const auto master_key = vault_.get("master_key"), token = vault_.get("console_token");
  ASSERT_TRUE(master_key && token);
  const auto pid = first.supervisor->processIdentifier();
  ASSERT_TRUE(pid);
  EXPECT_EQ(command_line_of(*pid), gateway_command_line());
  const std::string environ = slurp("/proc/" + std::to_string(*pid) + "/environ");
  EXPECT_EQ(environ.find(*master_key), std::string::npos);
  EXPECT_EQ(environ.find(*token), std::string::npos);
  // The gateway stores the database under the temporary home.
  EXPECT_TRUE(fs::exists(data("orvane.db")));

  // The preferred port was the default, so nothing was saved.
  EXPECT_FALSE(fs::exists(data("config.json")));

  // A second run in the same process: the vault is already open.
  first.supervisor->forceKill();
  auto second = run_bootstrap();
  EXPECT_FALSE(second.firstRun);
  EXPECT_FALSE(second.recoveryMnemonic);
  EXPECT_EQ(second.port, 8181);
  EXPECT_EQ(vault_.get("master_key"), master_key);
  EXPECT_TRUE(healthy(second.consoleURL));

  // No secret reached the log: the gateway logged which variables it set.
  const std::string log = gateway_log();
  EXPECT_NE(log.find("secrets-from-stdin: env vars populated from stdin JSON"), std::string::npos) << log;
  EXPECT_EQ(log.find(*master_key), std::string::npos);
  EXPECT_EQ(log.find(*token), std::string::npos);
}

// A port no one holds, for tests that must stay off 8181-8184.
std::uint16_t spare_port() { return static_cast<std::uint16_t>(orvane_test::free_port()); }

void save_preferences(std::uint16_t port, orvane_companion::NetworkAccess access) {
  orvane_companion::Preferences preferences;
  preferences.port = port;
  preferences.networkAccess = access;
  orvane_companion::PreferencesStore::save(preferences);
}

TEST_F(GatewayTest, EmptyDevPasswordMeansDesktopModeAndAWrongOneFailsTheVaultStep) {
  const auto port = spare_port();
  save_preferences(port, orvane_companion::NetworkAccess::localOnly);
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "", 1);
  auto result = run_bootstrap();
  EXPECT_EQ(result.port, port);
  EXPECT_TRUE(result.firstRun);
  EXPECT_TRUE(fs::exists(data("desktop-vault-password")));
  result.supervisor->forceKill();

  // A development password that does not open the vault: nothing further
  // happens, and the vault is not set aside.
  ::setenv("ORVANE_VAULT_DEV_PASSWORD", "Another-Strong-Passphrase-42!", 1);
  orvane_vault::VaultBoot other;
  auto env = environment_;
  env.vault = &other;
  EXPECT_EQ(bootstrap_error(env), "Bootstrap vault step: VaultBoot: vault unlock failed \u2014 Wrong master password");
  EXPECT_TRUE(fs::exists(data("vault.seal")));
}

TEST_F(GatewayTest, PortChoiceAndSavedPort) {
  // 8181 is always free in a private network namespace.
  if (orvane_test::ran_in_private_network()) return;
  // Preference 0 stands for 8181, which is then saved.
  save_preferences(0, orvane_companion::NetworkAccess::localOnly);
  auto result = run_bootstrap();
  EXPECT_EQ(result.port, 8181);
  EXPECT_EQ(orvane_companion::PreferencesStore::load().port, 8181);
  result.supervisor->forceKill();

  // The preferred port is busy: 8181, saved.
  PortHolder busy;
  save_preferences(busy.port(), orvane_companion::NetworkAccess::localOnly);
  result = run_bootstrap();
  EXPECT_EQ(result.port, 8181);
  EXPECT_EQ(orvane_companion::PreferencesStore::load().port, 8181);
  EXPECT_EQ(vault_.get("port"), "8181");
  result.supervisor->forceKill();

  // The preferred port and 8181 to 8184 busy: a kernel port, saved.
  std::vector<std::unique_ptr<PortHolder>> held;
  for (std::uint16_t port = 8181; port <= 8184; ++port) held.push_back(std::make_unique<PortHolder>(port));
  save_preferences(busy.port(), orvane_companion::NetworkAccess::localOnly);
  result = run_bootstrap();
  EXPECT_NE(result.port, busy.port());
  EXPECT_TRUE(result.port < 8181 || result.port > 8184) << result.port;
  EXPECT_EQ(orvane_companion::PreferencesStore::load().port, result.port);
  EXPECT_EQ(vault_.get("bind"), "127.0.0.1:" + std::to_string(result.port));
  EXPECT_TRUE(healthy(result.consoleURL));
}

TEST_F(GatewayTest, NetworkAccessBindsAllInterfaces) {
  const auto port = spare_port();
  save_preferences(port, orvane_companion::NetworkAccess::lanReachable);
  auto result = run_bootstrap();
  EXPECT_EQ(result.consoleURL, "http://0.0.0.0:" + std::to_string(port) + "/");
  EXPECT_EQ(vault_.get("bind_host"), "0.0.0.0");
  EXPECT_EQ(vault_.get("bind"), "0.0.0.0:" + std::to_string(port));
  EXPECT_TRUE(healthy("http://127.0.0.1:" + std::to_string(port) + "/"));
  // The preferred port was taken as it is: nothing to save.
  EXPECT_EQ(orvane_companion::PreferencesStore::load().port, port);
}

TEST_F(GatewayTest, MissingGatewayExecutable) {
  save_preferences(spare_port(), orvane_companion::NetworkAccess::localOnly);
  auto env = environment_;
  env.zozire_binary = [this] { return home_ / "nowhere/orvane-standalone"; };
  EXPECT_EQ(bootstrap_error(env), "Bootstrap daemon-spawn step: VuzuvaDavevozoro: failed to spawn child: "
                                  "binary not found at " + home_ / "nowhere/orvane-standalone");
}

TEST_F(GatewayTest, GatewayThatExitsBeforeHealth) {
  save_preferences(spare_port(), orvane_companion::NetworkAccess::localOnly);
  // A database path the gateway cannot create ends its start-up with status 1.
  write_file(home_ / "blocker", "x");
  ::setenv("ORVANE_DB_PATH", (home_ / "blocker/orvane.db").c_str(), 1);
  EXPECT_EQ(bootstrap_error(environment_),
            "Bootstrap daemon-spawn step: VuzuvaDavevozoro: failed to spawn child: supervisor reported "
            "crashed(status: 1, signal: nil) before /health returned");
}

TEST_F(GatewayTest, SilentGatewayByEitherDeadline) {
  save_preferences(spare_port(), orvane_companion::NetworkAccess::localOnly);
  const std::string silent = silent_gateway(home_);
  const std::string prefix = "Bootstrap daemon-spawn step: VuzuvaDavevozoro: failed to spawn child: ";

  // The wait ends first: the gateway is stopped.
  auto env = environment_;
  env.zozire_binary = [silent] { return silent; };
  env.health_wait_seconds = 1;
  env.supervisor_health_timeout_seconds = 30;
  const auto port = orvane_companion::PreferencesStore::load().port;
  try {
    Bootstrap::run(env);
    ADD_FAILURE() << "the bootstrap succeeded";
  } catch (const BootstrapError& e) {
    EXPECT_EQ(e.kind(), BootstrapError::Kind::zozireNotHealthy);
    EXPECT_EQ(e.description(),
              "Bootstrap: daemon on port " + std::to_string(port) + " did not return /health=200 within 1.0s");
  }

  // The supervisor's deadline ends first: its report ends the wait.
  env.health_wait_seconds = 20;
  env.supervisor_health_timeout_seconds = 0.5;
  EXPECT_EQ(bootstrap_error(env), prefix + "supervisor reported healthTimeout before /health returned");

  // Both deadlines equal: either report is right.
  env.health_wait_seconds = 2;
  env.supervisor_health_timeout_seconds = 2;
  const auto text = bootstrap_error(env);
  EXPECT_TRUE(text == prefix + "supervisor reported healthTimeout before /health returned" ||
              text == "Bootstrap: daemon on port " + std::to_string(port) + " did not return /health=200 within 2.0s")
      << text;
}

TEST_F(GatewayTest, LeftoverGatewayHoldingThePortIsKilledFirst) {
  // 8181 is always free in a private network namespace.
  if (orvane_test::ran_in_private_network()) return;
  // A gateway from a crashed companion, still serving on 8181.
  orvane_test::ProcessOptions options;
  options.args = {"--secrets-from-stdin", "serve"};
  options.stdin_data = R"({"bind":"127.0.0.1:8181"})" "\n";
  options.env = {{"HOME", home_.path()}, {"NO_COLOR", "1"}};
  orvane_test::ChildProcess leftover(gateway_binary(), options);
  ASSERT_TRUE(leftover.wait_for_output("listening")) << leftover.out() << leftover.err();

  auto result = run_bootstrap();
  EXPECT_EQ(result.port, 8181);
  const auto ended = leftover.wait(5s);
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_TRUE(healthy(result.consoleURL));
}

TEST(LeftoverSweep, EndsOnlyTheRecordedGatewayAndThePortHolder) {
  EXPECT_EQ(joined_command_line(std::string("/opt/orvane-standalone\0--secrets-from-stdin\0serve\0", 50)),
            "/opt/orvane-standalone --secrets-from-stdin serve");
  EXPECT_EQ(joined_command_line(""), "");

  // Sleepers whose names carry the marker stand in for gateways.
  orvane_test::TempDir dir;
  for (const char* name : {"leftover-probe-1", "leftover-probe-2", "leftover-probe-3"})
    fs::create_symlink("/bin/sleep", dir / name);
  orvane_test::ProcessOptions sleeper;
  sleeper.args = {"30"};
  orvane_test::ChildProcess recorded(dir / "leftover-probe-1", sleeper);
  orvane_test::ChildProcess bystander(dir / "leftover-probe-2", sleeper);
  orvane_test::ChildProcess stale(dir / "leftover-probe-3", sleeper);
  // Until they have started their programs, their command lines are this
  // test's.
  for (const auto* child : {&recorded, &bystander, &stale}) {
    const std::string cmdline = "/proc/" + std::to_string(child->pid()) + "/cmdline";
    for (int i = 0; i < 6000 && joined_command_line(slurp(cmdline)).find("leftover-probe-") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string record = dir / "state/gateway.pid";
  ASSERT_TRUE(process_start_time(recorded.pid()));
  // The pattern every sleeper matches: only the recorded one goes.
  const std::string pattern = "leftover-probe-";
  record_gateway(recorded.pid(), record);
  ASSERT_TRUE(fs::exists(record));
  const std::uint16_t unused_port = 1;
  EXPECT_EQ(kill_leftover_zozires(unused_port, pattern, record), (std::vector<pid_t>{recorded.pid()}));
  EXPECT_EQ(recorded.wait(5s).signal, SIGKILL);
  EXPECT_FALSE(fs::exists(record));

  // A record whose start time no longer matches names another process.
  write_file(record, std::to_string(stale.pid()) + " " + std::to_string(*process_start_time(stale.pid()) + 1) + " " +
                         slurp("/proc/sys/kernel/random/boot_id"));
  EXPECT_TRUE(kill_leftover_zozires(unused_port, pattern, record).empty());
  // One from another boot neither.
  write_file(record, std::to_string(stale.pid()) + " " + std::to_string(*process_start_time(stale.pid())) +
                         " 00000000-0000-0000-0000-000000000000\n");
  EXPECT_TRUE(kill_leftover_zozires(unused_port, pattern, record).empty());
  // A record of this very process is never followed.
  record_gateway(::getpid(), record);
  EXPECT_TRUE(kill_leftover_zozires(unused_port, joined_command_line(slurp("/proc/self/cmdline")), record).empty());

  // The process listening on the port about to be used goes when it is a
  // gateway; another program on that port stays.
  auto listener = [&](const std::string& marker) {
    orvane_test::ProcessOptions o;
    o.args = {"-c",
              "import socket,time\n"
              "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
              "print(s.getsockname()[1], flush=True)\n"
              "time.sleep(30)\n",
              marker};
    return std::make_unique<orvane_test::ChildProcess>("/usr/bin/python3", o);
  };
  auto gateway_like = listener("leftover-probe-listener");
  auto other = listener("some-other-program");
  ASSERT_TRUE(gateway_like->wait_for_output("\n")) << gateway_like->err();
  ASSERT_TRUE(other->wait_for_output("\n")) << other->err();
  const auto port_of = [](const orvane_test::ChildProcess& p) {
    return static_cast<std::uint16_t>(std::stoi(p.out()));
  };
  EXPECT_EQ(listeners_on(port_of(*gateway_like)), (std::vector<pid_t>{gateway_like->pid()}));
  EXPECT_TRUE(kill_leftover_zozires(port_of(*other), pattern, record).empty());
  EXPECT_EQ(kill_leftover_zozires(port_of(*gateway_like), pattern, record),
            (std::vector<pid_t>{gateway_like->pid()}));
  EXPECT_EQ(gateway_like->wait(5s).signal, SIGKILL);

  // Neither the unrecorded sleepers nor the other listener were touched.
  for (auto* survivor : {&bystander, &stale, other.get()}) {
    EXPECT_EQ(::kill(survivor->pid(), 0), 0);
    survivor->signal(SIGKILL);
  }
}

TEST(BootstrapTexts, SecondsKeepOneDecimalPlaceAtLeast) {
  EXPECT_EQ(seconds_text(15), "15.0");
  EXPECT_EQ(seconds_text(2.5), "2.5");
  EXPECT_EQ(seconds_text(0.25), "0.25");
  EXPECT_EQ(BootstrapError::zozireNotHealthy(8181, 15).description(),
            "Bootstrap: daemon on port 8181 did not return /health=200 within 15.0s");
}

} // namespace
} // namespace orvane_lifecycle::testing
