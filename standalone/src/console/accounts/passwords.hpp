#pragma once
// Console account passwords: Argon2id in the PHC string form, and the rules
// every new name and password must pass.
//
// One Argon2id computation fills about 19 MiB and keeps a core busy for tens
// of milliseconds, so every computation runs on the blocking pool and at most
// a few run at once (`Limiter`): a burst of sign-ins from the network cannot
// exhaust memory or starve the database work that shares that pool.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orvane_standalone::console::passwords {

// Argon2id cost parameters. The defaults are what new hashes are written
// with; verification always uses the parameters stored in the hash.
struct Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t iterations = 2;
  std::uint32_t parallelism = 1;
};

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kOutputBytes = 32;

// The PHC string of `password` with a fresh 16-byte salt, or the hashing
// failure's text (which never contains the password). Blocking.
std::expected<std::string, std::string> hash(std::string_view password, const Params& params = {});

// Whether `password` matches the stored PHC string, in constant time. A
// stored value that is not an Argon2id PHC string is no match. Blocking.
bool verify(std::string_view password, std::string_view stored);

// A valid PHC string of the default form that belongs to no account: sign-in
// verifies against it when the name is unknown, so an unknown name costs the
// same Argon2 work as a wrong password.
std::string_view dummy_hash();

// Names: 1 to 64 ASCII letters, digits, '.', '-' or '_'.
bool valid_username(std::string_view name);
// New passwords: at least 8 bytes; nothing else is required.
bool valid_new_password(std::string_view password);
inline constexpr std::size_t kMinPasswordBytes = 8;

// Bounds how many Argon2 computations run at once, and how many requests may
// wait for a slot; beyond that a request is turned away at once.
class Limiter {
 public:
  Limiter(std::size_t slots, std::size_t max_waiting) : slots_(slots), max_waiting_(max_waiting) {}

  bool try_acquire();
  void release();
  // Registers a waiter; false when too many are waiting already.
  bool enter_wait();
  void leave_wait();
  std::size_t busy() const;

 private:
  mutable std::mutex mutex_;
  std::size_t slots_;
  std::size_t max_waiting_;
  std::size_t busy_ = 0;
  std::size_t waiting_ = 0;
};

// The process-wide limiter: 4 computations, 64 waiters.
Limiter& limiter();

// Async forms for request handlers: wait (briefly) for a slot on `limiter`,
// then run on the blocking pool. None when no slot freed up in time; the
// caller answers 503.
boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> hash_async(std::string password,
                                                                                        Limiter* limiter = nullptr);
boost::asio::awaitable<std::optional<bool>> verify_async(std::string password, std::string stored,
                                                         Limiter* limiter = nullptr);

} // namespace orvane_standalone::console::passwords
