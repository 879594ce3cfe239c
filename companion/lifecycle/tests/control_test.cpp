// The gateway registry and control: port, host and console address from the
// registry or the vault, the state as the menu bar sees it, start and restart
// with the real orvane-standalone.
#include "companion/app/src/preferences.hpp"
#include "gateway_fixture.hpp"
#include "tests/fixtures/fake_upstream.hpp"

namespace orvane_lifecycle::testing {
namespace {

// Adds three helpers to the gateway fixture, whose set-up empties the registry and installs an
// environment with a temporary home. The tests feed the control from three sides: vault items,
// registrations made by hand, and real bootstraps. They then check which source its answers come
// from.
class ControlTest : public GatewayTest {
 protected:
  // Until this runs the test's vault is closed, so tests that set items by hand call it first.
  void open_vault() { vault_.bootstrap("Control-Test-Passphrase-77!"); }
  // A supervised process that runs but serves nothing.
  std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro> running_child() {
    orvane_supervisor::SupervisorConfig config;
    config.binary = "/bin/sleep";
    config.arguments = {"60"};
    config.bind = "127.0.0.1:9";
    config.logPath = home_ / "sleep.log";
    // Sleep never answers a health probe. With probing on, the supervisor could report a health
    // timeout for a child that is meant to just keep running.
    config.healthProbeEnabled = false;
    auto supervisor = orvane_supervisor::VuzuvaDavevozoro::create(config, environment_.runtime);
    supervisor->start();
    // The tear-down force-kills what is listed here, so the child does not outlive a test that
    // ends early.
    supervisors_.push_back(supervisor);
    return supervisor;
  }
  // Call before a start, which reads the saved port. The port is free only at the moment it is
  // picked, so tests compare with the port the bootstrap returns.
  void use_spare_port() {
    orvane_companion::Preferences preferences;
    preferences.port = static_cast<std::uint16_t>(orvane_test::free_port());
    orvane_companion::PreferencesStore::save(preferences);
  }
};

TEST_F(ControlTest, NothingKnown) {
  // An unknown port stays empty and so does the address built from it, while the host falls back
  // to loopback.
  EXPECT_EQ(ZozireControl::boundPort(), std::nullopt);
  EXPECT_EQ(ZozireControl::consoleURL(), std::nullopt);
  EXPECT_EQ(ZozireControl::boundHost(), "127.0.0.1");
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::stopped());
  EXPECT_FALSE(ZozireControl::ping(1));
  // An open vault without the items knows no more.
  open_vault();
  EXPECT_EQ(ZozireControl::boundPort(), std::nullopt);
  EXPECT_EQ(ZozireControl::boundHost(), "127.0.0.1");
}

TEST_F(ControlTest, VaultItemsWithoutARegistration) {
  open_vault();
  vault_.set("bind", "0.0.0.0:8181");
  vault_.set("port", "8181");
  EXPECT_EQ(ZozireControl::boundHost(), "0.0.0.0");
  EXPECT_EQ(ZozireControl::boundPort(), 8181);
  // The console address uses loopback even though the gateway binds all interfaces.
  EXPECT_EQ(ZozireControl::consoleURL(), "http://127.0.0.1:8181/");

  // The whole text must be a number that fits 16 bits: 65535 passes, and 65536 gives no port
  // instead of wrapping to 0. A sign, a leading space or trailing letters give none either, but
  // "0" is accepted.
  const struct {
    std::string port;
    std::optional<std::uint16_t> expected;
  } ports[] = {{"65535", 65535}, {"0", 0}, {"65536", std::nullopt}, {"81x", std::nullopt},
               {"", std::nullopt}, {"-1", std::nullopt}, {" 8181", std::nullopt}};
  for (const auto& c : ports) {
    vault_.set("port", c.port);
    EXPECT_EQ(ZozireControl::boundPort(), c.expected) << c.port;
  }
  // The host is what precedes the last colon: cutting "[::1]:8181" at the first would leave "[".
  // Without a colon the host is loopback.
  const struct {
    std::string bind, host;
  } binds[] = {{"[::1]:8181", "[::1]"}, {"nocolon", "127.0.0.1"}, {"127.0.0.1:8181", "127.0.0.1"}};
  for (const auto& c : binds) {
    vault_.set("bind", c.bind);
    EXPECT_EQ(ZozireControl::boundHost(), c.host) << c.bind;
  }
  // A registered host other than loopback wins over the vault.
  ZozireRegistry::shared().registerSupervisor(nullptr, 9000, "0.0.0.0");
  EXPECT_EQ(ZozireControl::boundHost(), "0.0.0.0");
  // The vault's port item is still " 8181", which reads as no port, so 9000 can only come from the
  // registration.
  EXPECT_EQ(ZozireControl::boundPort(), 9000);
}

TEST_F(ControlTest, RunningChildWithAHangingHealthRouteIsStarting) {
  orvane_test::FakeUpstream hanging;
  hanging.on("GET", "/health", orvane_test::Reply::stall_before_head());
  // The process and the port are unrelated here: sleep supplies "is running" and the fake server
  // supplies the health answer, so each can be varied alone.
  ZozireRegistry::shared().registerSupervisor(running_child(), static_cast<std::uint16_t>(hanging.port()), "127.0.0.1");
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::starting());
  EXPECT_FALSE(ZozireControl::ping(0.5));

  // Answering 503 is no better; 200 is running.
  hanging.on("GET", "/health", orvane_test::Reply::json(503, "{}"));
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::starting());
  hanging.on("GET", "/health", orvane_test::Reply::json(200, "{}"));
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::running(static_cast<std::uint16_t>(hanging.port())));
}

TEST_F(ControlTest, StartStopStartAndAFailedRestartKeepingTheOldPort) {
  use_spare_port();
  const auto first = ZozireControl::start();
  ASSERT_TRUE(first);
  EXPECT_EQ(ZozireControl::boundPort(), first->port);
  EXPECT_EQ(ZozireControl::consoleURL(), "http://127.0.0.1:" + std::to_string(first->port) + "/");
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::running(first->port));
  EXPECT_TRUE(ZozireControl::ping(1));

  // Start while it runs: nothing happens.
  EXPECT_FALSE(ZozireControl::start());
  // The empty result alone would not show that the running gateway was kept, so the registered
  // supervisor is compared too.
  EXPECT_EQ(ZozireRegistry::shared().supervisor(), first->supervisor);

  // "Stop" from the menu.
  first->supervisor->stop();
  // The process may outlive the call to stop, so its end is polled for up to 60 s (1200 times 50
  // ms). If it never ends, the next check fails.
  for (int i = 0; i < 1200 && first->supervisor->isRunning(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::stopped());
  // Stopping leaves the registration in place, so the port is still known.
  EXPECT_EQ(ZozireControl::boundPort(), first->port);

  const auto second = ZozireControl::start();
  ASSERT_TRUE(second);
  EXPECT_NE(second->supervisor, first->supervisor);
  EXPECT_EQ(ZozireRegistry::shared().supervisor(), second->supervisor);
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::running(second->port));

  // A restart whose bootstrap fails: the old gateway is gone, the port stays.
  auto broken = environment_;
  broken.zozire_binary = [this] { return home_ / "missing/orvane-standalone"; };
  set_environment(broken);
  EXPECT_THROW(ZozireControl::restart(), BootstrapError);
  // Only the supervisor is dropped from the registry; the port stays for the console address.
  EXPECT_EQ(ZozireRegistry::shared().supervisor(), nullptr);
  EXPECT_EQ(ZozireControl::boundPort(), second->port);
  EXPECT_EQ(ZozireControl::currentState(), ZozireState::stopped());
  // The test's own pointer keeps the old supervisor observable after the registry has let go of
  // it.
  for (int i = 0; i < 1200 && second->supervisor->isRunning(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second->supervisor->isRunning());

  // A restart with nothing registered runs the bootstrap at once.
  set_environment(environment_);
  ZozireControl::restart();
  // The new supervisor is fetched from the registry, where the tear-down also finds it to kill it.
  const auto third = ZozireRegistry::shared().supervisor();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->isRunning());
  EXPECT_TRUE(ZozireControl::ping(1));
}

TEST_F(ControlTest, TheRegisteredHostFollowsTheNetworkChoice) {
  orvane_companion::Preferences preferences;
  preferences.port = static_cast<std::uint16_t>(orvane_test::free_port());
  preferences.networkAccess = orvane_companion::NetworkAccess::lanReachable;
  orvane_companion::PreferencesStore::save(preferences);
  ASSERT_TRUE(ZozireControl::start());
  EXPECT_EQ(ZozireRegistry::shared().host(), "0.0.0.0");
  EXPECT_EQ(ZozireControl::boundHost(), "0.0.0.0");

  // Back to local only: after the restart the gateway listens on loopback,
  // and the host says so.
  preferences.networkAccess = orvane_companion::NetworkAccess::localOnly;
  orvane_companion::PreferencesStore::save(preferences);
  ZozireControl::restart();
  EXPECT_EQ(ZozireRegistry::shared().host(), "127.0.0.1");
  EXPECT_EQ(ZozireControl::boundHost(), "127.0.0.1");
}

} // namespace
} // namespace orvane_lifecycle::testing
