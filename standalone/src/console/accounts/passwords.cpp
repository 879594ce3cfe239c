#include "standalone/src/console/accounts/passwords.hpp"

#include <argon2.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/blocking.hpp"
#include "core/src/crypto/digest.hpp"

namespace orvane_standalone::console::passwords {

namespace asio = boost::asio;

namespace {

// Made once from a random password that was thrown away.
constexpr std::string_view kDummyHash =
    "$argon2id$v=19$m=19456,t=2,p=1$769s+VRQThc/ZcJq0fdYCg$q8+i5QPdJLauRRQ2oM9a6/AtDuutl8aJPEW2r6WwhW0";

// How long a request waits for an Argon2 slot before it is turned away.
constexpr auto kWaitStep = std::chrono::milliseconds(20);
constexpr int kWaitSteps = 100;  // 2 s

// Releases a slot when the computation is over, whatever happens.
struct SlotRelease {
  Limiter* limiter;
  ~SlotRelease() {
    if (limiter) limiter->release();
  }
};

// Waits for a slot; false when none freed up in time or too many wait.
asio::awaitable<bool> acquire(Limiter& limiter) {
  if (limiter.try_acquire()) co_return true;
  if (!limiter.enter_wait()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool got = false;
  for (int i = 0; i < kWaitSteps; ++i) {
    timer.expires_after(kWaitStep);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    if (limiter.try_acquire()) {
      got = true;
      break;
    }
  }
  limiter.leave_wait();
  co_return got;
}

} // namespace

bool Limiter::try_acquire() {
  std::lock_guard lock(mutex_);
  if (busy_ >= slots_) return false;
  ++busy_;
  return true;
}

void Limiter::release() {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) --busy_;
}

bool Limiter::enter_wait() {
  std::lock_guard lock(mutex_);
  if (waiting_ >= max_waiting_) return false;
  ++waiting_;
  return true;
}

void Limiter::leave_wait() {
  std::lock_guard lock(mutex_);
  if (waiting_ > 0) --waiting_;
}

std::size_t Limiter::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

Limiter& limiter() {
  static Limiter instance(4, 64);
  return instance;
}

std::expected<std::string, std::string> hash(std::string_view password, const Params& params) {
  std::vector<std::uint8_t> salt;
  try {
    salt = orvane_core::crypto::random_bytes(kSaltBytes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::size_t encoded_len =
      argon2_encodedlen(params.iterations, params.memory_kib, params.parallelism, static_cast<std::uint32_t>(salt.size()),
                        static_cast<std::uint32_t>(kOutputBytes), Argon2_id);
  std::string encoded(encoded_len, '\0');
  const int rc = argon2id_hash_encoded(params.iterations, params.memory_kib, params.parallelism, password.data(),
                                       password.size(), salt.data(), salt.size(), kOutputBytes, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // argon2_encodedlen counts the terminating NUL.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verify(std::string_view password, std::string_view stored) {
  // Only our own algorithm; libargon2 would otherwise also take argon2i/d.
  if (!stored.starts_with("$argon2id$")) return false;
  const std::string encoded(stored);  // the library wants a NUL-terminated string
  // argon2id_verify reads the parameters and salt from the string, recomputes
  // and compares in constant time; every failure (malformed string included)
  // is a non-zero code, and all of them mean no match.
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string_view dummy_hash() { return kDummyHash; }

bool valid_username(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_new_password(std::string_view password) { return password.size() >= kMinPasswordBytes; }

asio::awaitable<std::optional<std::expected<std::string, std::string>>> hash_async(std::string password,
                                                                                 Limiter* lim) {
  Limiter& l = lim ? *lim : limiter();
  auto wait = acquire(l);
  const bool got = co_await std::move(wait);
  if (!got) co_return std::nullopt;
  SlotRelease release{&l};
  auto work = [&password] { return hash(password); };
  auto op = orvane_core::run_blocking(std::move(work));
  auto r = co_await std::move(op);
  co_return std::optional<std::expected<std::string, std::string>>(std::move(r));
}

asio::awaitable<std::optional<bool>> verify_async(std::string password, std::string stored, Limiter* lim) {
  Limiter& l = lim ? *lim : limiter();
  auto wait = acquire(l);
  const bool got = co_await std::move(wait);
  if (!got) co_return std::nullopt;
  SlotRelease release{&l};
  auto work = [&password, &stored] { return verify(password, stored); };
  auto op = orvane_core::run_blocking(std::move(work));
  const bool ok = co_await std::move(op);
  co_return ok;
}

} // namespace orvane_standalone::console::passwords
