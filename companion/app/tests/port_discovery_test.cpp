/*
 * Exercises the choice of TCP ports against real loopback sockets rather than a fake. Holder
 * occupies a port, first_free works out which port the allocator is expected to give, and the
 * tests compare the two. The ModelPorts tests point HOME at a temporary folder, so remembered
 * ports are saved to and loaded from a preferences file of their own. Expected ports are computed
 * at run time because other programs on the machine may hold part of the range.
 */
#include "companion/app/src/port_discovery.hpp"
#include "companion/app/src/preferences.hpp"
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace orvane_companion {
namespace {

// A socket listening on 127.0.0.1:port, as another program would hold it.
class Holder {
 public:
  explicit Holder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that is already taken makes bind fail and leaves held_ false; nothing throws, so a
    // test that must own the port asserts held() itself.
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Holder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// The port is free again on return, not reserved. A failed lookup is recorded as a test failure
// and gives 0.
std::uint16_t kernel_port() {
  const auto port = PortDiscovery::findKernelAssigned();
  EXPECT_TRUE(port.has_value());
  return port.value_or(0);
}

// The first port of the model range that is free and not in `skip`.
std::uint16_t first_free(std::initializer_list<std::uint16_t> skip) {
  // Both ends count, which makes 81 candidates, tried from the lowest up; 0 tells the caller that
  // none was left.
  for (std::uint16_t port = 8100; port <= 8180; ++port) {
    if (std::find(skip.begin(), skip.end(), port) == skip.end() && PortDiscovery::isPortFree(port)) return port;
  }
  return 0;
}

TEST(PortDiscovery, BindTestAndPreferenceOrder) {
  const auto busy = kernel_port();
  Holder holder(busy);
  ASSERT_TRUE(holder.held());
  EXPECT_FALSE(PortDiscovery::isPortFree(busy));
  const auto free = kernel_port();
  EXPECT_TRUE(PortDiscovery::isPortFree(free));
  // The repeated busy candidate is passed over twice before the free one wins.
  EXPECT_EQ(PortDiscovery::find({busy, busy, free}), free);

  // When the candidates are used up, or there were none, find still has to give a usable port.
  const auto fallback = PortDiscovery::find({busy});
  EXPECT_NE(fallback, busy);
  EXPECT_NE(fallback, 0);
  EXPECT_NE(PortDiscovery::find({}), 0);
}

TEST(PortDiscovery, ErrorTexts) {
  // The numbers are Linux errno values, and the quoted texts are the system's own messages for
  // them.
  EXPECT_EQ((PortDiscoveryError{PortDiscoveryError::Kind::bindFailed, 0, 98}.description()),
            "bind(:0) failed: errno=98 (Address already in use)");
  EXPECT_EQ((PortDiscoveryError{PortDiscoveryError::Kind::socketCreateFailed, 0, 24}.description()),
            "socket() failed: errno=24 (Too many open files)");
  EXPECT_EQ((PortDiscoveryError{PortDiscoveryError::Kind::getsocknameFailed, 0, 9}.description()),
            "getsockname() failed: errno=9 (Bad file descriptor)");
}

class ModelPorts : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  orvane_test::TempDir home;
};

TEST_F(ModelPorts, ANewModelSkipsABusyPortAndTheChoiceIsSaved) {
  Holder holder(8100);  // may already be held by another program: the same for this test
  const auto expected = first_free({8100});
  ASSERT_NE(expected, 0);
  EXPECT_EQ(ModelPortAllocator::port("alpha"), expected);
  EXPECT_EQ(PreferencesStore::load().modelPorts.at("alpha"), expected);
}

TEST_F(ModelPorts, ARememberedFreePortIsKeptWithoutASave) {
  const auto port = first_free({});
  ASSERT_NE(port, 0);
  Preferences p;
  p.modelPorts["alpha"] = port;
  p.port = 9000;
  PreferencesStore::save(p);
  // The file's modification time stands as the evidence that no save took place.
  const auto before = std::filesystem::last_write_time(PreferencesStore::path());
  EXPECT_EQ(ModelPortAllocator::port("alpha"), port);
  EXPECT_EQ(std::filesystem::last_write_time(PreferencesStore::path()), before);
}

TEST_F(ModelPorts, ABusyRememberedPortIsReplacedByOneNoModelRemembers) {
  const auto own = first_free({});
  // Nothing listens on own yet, so it has to be skipped by hand. With the whole range free, own is
  // 8100, other is 8101 and the expected replacement is 8102.
  const auto other = first_free({own});
  ASSERT_NE(other, 0);
  Preferences p;
  p.modelPorts = {{"alpha", own}, {"beta", other}};
  PreferencesStore::save(p);
  Holder holder(own);
  ASSERT_TRUE(holder.held());
  const auto expected = first_free({own, other});
  const auto got = ModelPortAllocator::port("alpha");
  EXPECT_EQ(got, expected);
  const auto saved = PreferencesStore::load().modelPorts;
  EXPECT_EQ(saved.at("alpha"), expected);
  EXPECT_EQ(saved.at("beta"), other);
}

TEST_F(ModelPorts, PortsRememberedByModelsThatDoNotRunAreSkipped) {
  Preferences p;
  p.modelPorts = {{"a", 8100}, {"b", 8101}};
  PreferencesStore::save(p);
  // Nothing needs to listen on 8100 or 8101: being remembered for "a" and "b" is enough to rule
  // them out.
  EXPECT_EQ(ModelPortAllocator::port("c"), first_free({8100, 8101}));
}

TEST_F(ModelPorts, EveryPortTakenOrRememberedGivesAKernelPort) {
  std::vector<std::unique_ptr<Holder>> holders;
  // 71 ports are held here and the 10 from 8171 to 8180 are remembered below, which uses up all
  // 81. The unique_ptr matters: a growing vector would copy a bare Holder, and destroying the old
  // one would close the descriptor both share.
  for (std::uint16_t port = 8100; port <= 8170; ++port) holders.push_back(std::make_unique<Holder>(port));
  Preferences p;
  for (std::uint16_t port = 8171; port <= 8180; ++port) p.modelPorts["m" + std::to_string(port)] = port;
  PreferencesStore::save(p);
  const auto got = ModelPortAllocator::port("new");
  EXPECT_TRUE(got < 8100 || got > 8180) << got;
  EXPECT_EQ(PreferencesStore::load().modelPorts.at("new"), got);
}

} // namespace
} // namespace orvane_companion
