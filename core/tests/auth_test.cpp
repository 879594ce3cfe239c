#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/src/auth/auth.hpp"
#include "core/src/crypto/digest.hpp"

using namespace std::chrono;
namespace auth = orvane_core::auth;

namespace {

struct FakeClock {
  std::shared_ptr<steady_clock::time_point> now =
      std::make_shared<steady_clock::time_point>(steady_clock::time_point(hours(1000)));
  auth::SteadyClock fn() const {
    return [n = now] { return *n; };
  }
  void advance(milliseconds d) { *now += d; }
};

} // namespace

TEST(AuthReplies, ExactBodies) {
  EXPECT_EQ(auth::unauthorized().status, 401);
  EXPECT_EQ(auth::unauthorized().body,
            R"({"error":{"code":401,"message":"Invalid or missing API key","type":"authentication_error"}})");
  EXPECT_EQ(auth::rate_limited().status, 429);
  EXPECT_EQ(auth::rate_limited().body,
            R"({"error":{"code":429,"message":"Too many authentication failures from this IP. Try again later.","type":"rate_limited"}})");
  EXPECT_EQ(auth::sha256_hex("abc"), orvane_core::crypto::sha256_hex("abc"));
}

TEST(IpFailureCounter, BlocksAtTheFiftiethFailureUntilTheWindowEnds) {
  FakeClock clock;
  auth::IpFailureCounter c(50, 60, clock.fn());
  const std::string ip = "10.0.0.1";
  for (int i = 0; i < 49; ++i) c.record_failure(ip);
  EXPECT_FALSE(c.is_blocked(ip));
  clock.advance(seconds(59));
  c.record_failure(ip);  // the 50th, at second 59
  EXPECT_TRUE(c.is_blocked(ip));
  clock.advance(milliseconds(999));  // 59.999 s after the first failure
  EXPECT_TRUE(c.is_blocked(ip));
  clock.advance(milliseconds(1));    // 60 s
  EXPECT_FALSE(c.is_blocked(ip));
  c.record_failure(ip);              // a new window with count 1
  for (int i = 0; i < 48; ++i) c.record_failure(ip);
  EXPECT_FALSE(c.is_blocked(ip));
}

TEST(IpFailureCounter, SpreadOutFailuresSuccessAndAddressForms) {
  FakeClock clock;
  auth::IpFailureCounter c(50, 60, clock.fn());
  for (int i = 0; i < 100; ++i) {
    c.record_failure("a");
    clock.advance(seconds(61));
  }
  EXPECT_FALSE(c.is_blocked("a"));

  c.record_failure("b");
  c.record_success("b");
  for (int i = 0; i < 49; ++i) c.record_failure("b");
  EXPECT_FALSE(c.is_blocked("b"));

  for (int i = 0; i < 50; ++i) c.record_failure("127.0.0.5");
  EXPECT_TRUE(c.is_blocked("127.0.0.5"));
  EXPECT_FALSE(c.is_blocked("::ffff:127.0.0.5"));
}

TEST(IpFailureCounter, EvictionAndBoundedSize) {
  FakeClock clock;
  auth::IpFailureCounter c(50, 60, clock.fn(), 3);
  c.record_failure("1");
  clock.advance(seconds(1));
  c.record_failure("2");
  c.record_failure("3");
  c.record_failure("4");  // beyond the cap: the oldest window ("1") goes
  EXPECT_EQ(c.size(), 3u);
  clock.advance(seconds(1));
  for (int i = 0; i < 49; ++i) c.record_failure("1");  // evicts "2", the oldest now
  EXPECT_FALSE(c.is_blocked("1"));  // its earlier failure was forgotten
  EXPECT_EQ(c.size(), 3u);
  clock.advance(seconds(59));
  c.evict_expired();
  EXPECT_EQ(c.size(), 1u);  // "1" opened its window a second after the others
}

TEST(AuthCache, EntriesExpireFromTheirStoreTimeNotTheirUse) {
  FakeClock clock;
  auth::AuthCache cache(300, clock.fn());
  cache.insert("h", "id-1");
  clock.advance(seconds(200));
  EXPECT_EQ(cache.get("h"), "id-1");
  clock.advance(seconds(99));
  EXPECT_EQ(cache.get("h"), "id-1");  // second 299
  clock.advance(seconds(1));
  EXPECT_EQ(cache.get("h"), std::nullopt);  // second 300
  cache.insert("h", "id-2");
  EXPECT_EQ(cache.get("h"), "id-2");
  cache.remove("absent");
  cache.remove("h");
  EXPECT_EQ(cache.get("h"), std::nullopt);
}

TEST(AuthCache, ALookupOverlappingARevocationIsNotCached) {
  auth::AuthCache cache(300);
  // A lookup starts, the key is revoked meanwhile, the lookup's (older)
  // answer arrives: it must not bring the key back for the next 300 s.
  auto seen = cache.generation();
  cache.revoke("h");
  cache.insert_if_unchanged("h", "id-1", seen);
  EXPECT_EQ(cache.get("h"), std::nullopt);

  // Without a revocation in between the answer is cached.
  seen = cache.generation();
  cache.insert_if_unchanged("h", "id-1", seen);
  EXPECT_EQ(cache.get("h"), "id-1");

  // Unknown keys turned away (nothing cached for them) do not count, so a
  // flood of bad keys cannot keep good ones out of the cache.
  seen = cache.generation();
  for (int i = 0; i < 100; ++i) cache.remove("unknown-" + std::to_string(i));
  cache.insert_if_unchanged("g", "id-2", seen);
  EXPECT_EQ(cache.get("g"), "id-2");
}
