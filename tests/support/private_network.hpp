#pragma once
// Runs a test that needs a fixed port (the gateway's 8181) in a private
// network namespace, where no other program can hold it. The test calls
//
//   if (orvane_test::ran_in_private_network()) return;
//
// first. Outside the namespace this runs the same test again in a child
// process under `unshare -rn` (a new user and network namespace, which root
// and ordinary users alike may make), reports the child's result as this
// test's, and returns true. Inside, it brings the namespace's loopback up
// and returns false, and the test body goes on there. Programs the test
// starts inherit the namespace; the file system and process list are shared.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/process.hpp"

namespace orvane_test {

inline constexpr const char* private_network_variable = "ORVANE_TEST_PRIVATE_NETWORK";

// Brings up `lo`, which a new network namespace starts with down.
inline bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up && (request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

inline bool ran_in_private_network() {
  if (const char* inside = std::getenv(private_network_variable); inside && std::string(inside) == "1") {
    if (!bring_loopback_up()) ADD_FAILURE() << "cannot bring up loopback in the private network namespace";
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ProcessOptions options;
  options.args = {"-rn", std::filesystem::read_symlink("/proc/self/exe").string(),
                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                  "--gtest_color=no"};
  options.inherit_env = true;
  options.env = {{private_network_variable, "1"}};
  // Only bounds a hang; the test's own waits are shorter.
  options.timeout = std::chrono::minutes(4);
  const auto result = run_process("/usr/bin/unshare", options);
  // The child's own report, for a failure's details.
  std::cout << result.out << result.err;
  EXPECT_EQ(result.exit_code, 0) << "the test failed in its private network namespace";
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the test did not run in its private network namespace";
  return true;
}

}  // namespace orvane_test
