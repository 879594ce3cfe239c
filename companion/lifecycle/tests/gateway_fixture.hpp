#pragma once
// Shared pieces of the lifecycle tests: HOME in a temporary folder, a vault
// boot of the test's own, the supervisor's main loop on a thread, the real
// orvane-standalone, and an orphan kill limited to this build's gateways so
// tests of other checkouts on the machine are left alone.
#include "companion/lifecycle/src/environment.hpp"
#include "companion/lifecycle/src/orphan_kill.hpp"
#include "companion/lifecycle/src/zozire_control.hpp"
#include "companion/platform/src/executors.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane_lifecycle::testing {

using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A listening socket on 127.0.0.1:`port` (0: any), closed on destruction.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // As the gateway and the port scan do: connections of a gateway that
    // just ended (TIME_WAIT) must not make the port look taken.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RunningMainLoop {
 public:
  RunningMainLoop() : loop_(std::make_shared<orvane_platform::ThreadMainLoop>()), thread_([this] { loop_->run(); }) {}
  ~RunningMainLoop() {
    loop_->quit();
    thread_.join();
  }
  std::shared_ptr<orvane_platform::ThreadMainLoop> loop() const { return loop_; }

 private:
  std::shared_ptr<orvane_platform::ThreadMainLoop> loop_;
  std::thread thread_;
};

// A name of this build's gateway that is the test's own: a link in the
// test's folder. The orphan kill of one test (and the companion's own, which
// looks for "orvane-standalone --secrets-from-stdin serve") then never ends
// a gateway that another test, run at the same time, started.
inline std::string own_gateway_binary(const orvane_test::TempDir& home) {
  const std::string path = home / "bin/orvane-standalone-under-test";
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_symlink(ORVANE_STANDALONE_BIN, path);
  }
  return path;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ORVANE_DB_PATH", "ORVANE_VAULT_DEV_PASSWORD", "ORVANE_BIND",
                             "ORVANE_MASTER_KEY", "ORVANE_CONSOLE_TOKEN", "ORVANE_LOG"}) {
      ::unsetenv(name);
    }
    ZozireRegistry::shared().reset();
    environment_.vault = &vault_;
    environment_.runtime = orvane_supervisor::SupervisorRuntime::with_main(loop_.loop());
    environment_.runtime.install_signal_handlers = false;
    environment_.zozire_binary = [binary = gateway_binary()] { return binary; };
    environment_.kill_orphans = [this](std::uint16_t port) {
      kill_leftover_zozires(port, gateway_command_line(), record_path());
    };
    environment_.record_gateway = [this](std::int32_t pid) { record_gateway(pid, record_path()); };
    set_environment(environment_);
    environment_ = current_environment();
  }

  void TearDown() override {
    for (const auto& supervisor : supervisors_) supervisor->forceKill();
    if (auto registered = ZozireRegistry::shared().supervisor()) registered->forceKill();
    ZozireRegistry::shared().reset();
    set_environment({});
  }

  // Keeps the supervisor for the tear-down.
  BootstrapResult keep(BootstrapResult result) {
    supervisors_.push_back(result.supervisor);
    return result;
  }

  BootstrapResult run_bootstrap() { return keep(Bootstrap::run(environment_)); }

  // The error text of a bootstrap that must fail.
  std::string bootstrap_error(const LifecycleEnvironment& environment) {
    try {
      keep(Bootstrap::run(environment));
    } catch (const BootstrapError& e) {
      return e.description();
    }
    ADD_FAILURE() << "the bootstrap succeeded";
    return {};
  }

  // The gateway this test starts, and its command line as the bootstrap
  // starts it.
  std::string gateway_binary() const { return own_gateway_binary(home_); }
  std::string gateway_command_line() const { return gateway_binary() + " --secrets-from-stdin serve"; }

  std::string data(const std::string& name) const { return home_ / (".local/share/orvane/" + name); }
  std::string record_path() const { return home_ / ".local/state/orvane/gateway.pid"; }
  std::string gateway_log() const { return slurp(home_ / ".local/state/orvane/log/orvane.log"); }

  orvane_test::TempDir home_;
  RunningMainLoop loop_;
  orvane_vault::VaultBoot vault_;
  LifecycleEnvironment environment_;
  std::vector<std::shared_ptr<orvane_supervisor::VuzuvaDavevozoro>> supervisors_;
};

} // namespace orvane_lifecycle::testing
