#pragma once
// API-key authentication building blocks for the /v1 routes: the lookup hash,
// the cache of accepted keys, the per-address failure counter and the two
// refusal replies.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane_core::auth {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Lower-case hexadecimal SHA-256: the form in which keys are stored and cached.
std::string sha256_hex(std::string_view key);

// A refusal in the OpenAI error envelope, sent as application/json.
struct Reply {
  int status;
  std::string body;
};
Reply rate_limited();
Reply unauthorized();

// {"error":{"code":status,"message":message,"type":type}}
std::string error_envelope(int status, std::string_view message, std::string_view type);

// What the API-key middleware attaches to an admitted request.
struct AuthInfo {
  std::optional<std::string> api_key_id;  // hyphenated UUID of the api_keys row
};

// Counts authentication failures per client address (IPv4 and IPv6 texts are
// distinct keys). An address with `max_failures` failures inside one window
// of `window_secs` seconds from its first failure is blocked until that
// window ends.
class IpFailureCounter {
 public:
  // `max_entries` bounds memory under a flood of spoofed sources: beyond it
  // the entry with the oldest window is dropped.
  IpFailureCounter(std::uint32_t max_failures, std::uint64_t window_secs,
                   SteadyClock clock = {}, std::size_t max_entries = 100000);

  bool is_blocked(const std::string& ip);
  void record_failure(const std::string& ip);
  void record_success(const std::string& ip);
  // Counts an attempt as a failure before it is checked, unless the address
  // is blocked already (false): concurrent attempts can never exceed the
  // limit. A successful attempt is then forgiven.
  bool try_attempt(const std::string& ip);
  void forgive_attempt(const std::string& ip);
  void evict_expired();
  std::size_t size();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
  };
  std::chrono::steady_clock::time_point now() const;
  bool expired(const Entry& e, std::chrono::steady_clock::time_point t) const;
  void make_room();

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Window starts in order, for dropping the oldest; stale records are skipped.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
  std::uint32_t max_failures_;
  std::uint64_t window_secs_;
  SteadyClock clock_;
  std::size_t max_entries_;
};

// Accepted key hashes and their key ids; an entry is trusted for `ttl_secs`
// after it was stored, however often it is used.
class AuthCache {
 public:
  explicit AuthCache(std::uint64_t ttl_secs, SteadyClock clock = {});

  std::optional<std::string> get(const std::string& key_hash) const;
  void insert(std::string key_hash, std::string key_id);
  // Counts revocations (and removals of cached keys). A caller that looks a
  // key up in the database reads it first and inserts with it: if a key was
  // revoked meanwhile, the answer it read may predate the revocation, and it
  // is not cached.
  std::uint64_t generation() const;
  void insert_if_unchanged(std::string key_hash, std::string key_id, std::uint64_t seen_generation);
  // Drops a key found invalid; counts only if it was cached, so a stream of
  // unknown keys does not keep valid ones out of the cache.
  void remove(const std::string& key_hash);
  // Drops a key that has just been revoked in the database; always counts.
  void revoke(const std::string& key_hash);

 private:
  struct Entry {
    std::string key_id;
    std::chrono::steady_clock::time_point stored;
  };
  std::chrono::steady_clock::time_point now() const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t generation_ = 0;
  std::uint64_t ttl_secs_;
  SteadyClock clock_;
};

} // namespace orvane_core::auth
