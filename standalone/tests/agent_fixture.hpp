/*
 * Brings up a whole gateway for one gtest case and adds small file and HTTP helpers. SetUp fixes
 * the environment first, then opens the store, builds the state and from it the router, binds the
 * server and starts the runtime. base_ then holds the address that get and post put before each
 * path. TearDown stops the server before the runtime it runs on, and the blocking pool last.
 */
#pragma once
// The gateway's router on a real loopback server over a migrated store,
// with HOME pointing at a fresh folder, for the coding-agent routes. The
// environment is this test process's own (each test runs in a process of its
// own under CTest); SHELL names a shell that finds nothing, so no real login
// shell runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "core/src/runtime.hpp"
#include "state_fixture.hpp"
#include "store_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"
#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/http/server.hpp"
#include "standalone/src/routes/table.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "standalone/src/state.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace orvane_test {

// A file that cannot be opened reads as an empty string, so a test cannot tell it from an empty
// file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode changes or anyone runs it.
  std::ofstream(p, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(p, std::filesystem::perms(0755));
}

// Returns 0 when stat fails. The mask drops the file-type bits and keeps the permissions with
// setuid, setgid and sticky.
inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AgentServer : public StoreTest {
 protected:
  void SetUp() override {
    namespace s = orvane_standalone;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HERMES_HOME");
    ::setenv("PATH", "/usr/bin:/bin", 1);
    write_file(home_ / "no-shell", "#!/bin/sh\nexit 1\n", true);
    ::setenv("SHELL", (home_ / "no-shell").c_str(), 1);

    StoreTest::SetUp();
    // A failed ASSERT leaves SetUp early but TearDown still runs, which is why TearDown checks
    // server_ for null.
    ASSERT_TRUE(s::console::chat::ensure_desktop_sentinel_key(pool()));
    auto [tx, rx] = orvane_core::audit::channel(10, io_.get_executor());
    // Keeps the receiving end alive for the whole test; shared_ptr<void> hides its type but still
    // destroys it properly.
    audit_rx_ = std::make_shared<decltype(rx)>(std::move(rx));
    state_.emplace(orvane_test::test_state(pool(), std::move(tx)));
    // Set before build receives the state. It is a fixed text for expectations, not the port the
    // server listens on.
    state_->bind = "127.0.0.1:8181";  // the address the agent routes hand to OpenCode
    auto router = std::make_shared<s::http::Router>(s::routes::build(*state_));
    server_ = std::make_unique<s::http::Server>(runtime_.contexts(), router);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // local_port reports it below.
    ASSERT_TRUE(server_->bind("127.0.0.1:0"));
    server_->start();
    runtime_.start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_port());
  }

  void TearDown() override {
    if (server_) server_->shutdown_and_wait();
    server_.reset();
    runtime_.stop();
    orvane_core::stop_blocking_pool();
  }

  HttpResult get(const std::string& path) { return http(base_ + path); }
  HttpResult post(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt,
                  std::vector<std::string> headers = {}) {
    if (body) headers.push_back("Content-Type: application/json");
    return http(base_ + path, {.method = "POST", .headers = std::move(headers),
                               .body = body ? std::optional<std::string>(body->dump()) : std::nullopt,
                               .timeout_ms = 60000});
  }
  static nlohmann::json json_of(const HttpResult& r) { return nlohmann::json::parse(r.body); }

  std::string logs() const { return log_.text(); }

  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path data_root() const { return home() / ".local/share/orvane"; }

  TempDir home_;
  orvane_core::Runtime runtime_{2};
  // Has to stay below runtime_, which it refers to. Members die in reverse order, so the server
  // and state go before the runtime.
  boost::asio::io_context& io_ = runtime_.io();
  std::shared_ptr<void> audit_rx_;
  std::optional<orvane_standalone::state::AppState> state_;
  std::unique_ptr<orvane_standalone::http::Server> server_;
  std::string base_;
};

} // namespace orvane_test
