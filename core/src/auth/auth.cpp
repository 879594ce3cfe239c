/*
 * Hashes API keys, builds the refusal replies, limits failures per address and remembers accepted
 * keys. IpFailureCounter keeps current windows in entries_ and a log of window starts in order_;
 * the log may lag behind the map, so a record counts only while its start equals the entry's.
 * AuthCache pairs its entries with generation_, which a caller reads before a database lookup and
 * hands back when inserting. Each class guards its state with its own mutex.
 */
#include "core/src/auth/auth.hpp"

#include "core/src/crypto/digest.hpp"
#include "core/src/json.hpp"

namespace orvane_core::auth {

using namespace std::chrono;

std::string sha256_hex(std::string_view key) { return crypto::sha256_hex(key); }

std::string error_envelope(int status, std::string_view message, std::string_view type) {
  json::Json body = {{"error", {{"code", status}, {"message", message}, {"type", type}}}};
  return json::dump(body);
}

Reply rate_limited() {
  return {429, error_envelope(429, "Too many authentication failures from this IP. Try again later.",
                              "rate_limited")};
}

Reply unauthorized() {
  return {401, error_envelope(401, "Invalid or missing API key", "authentication_error")};
}

// ---- IpFailureCounter -------------------------------------------------------

IpFailureCounter::IpFailureCounter(std::uint32_t max_failures, std::uint64_t window_secs,
                                   SteadyClock clock, std::size_t max_entries)
    : max_failures_(max_failures),
      window_secs_(window_secs),
      clock_(std::move(clock)),
      max_entries_(max_entries) {}

steady_clock::time_point IpFailureCounter::now() const {
  return clock_ ? clock_() : steady_clock::now();
}

bool IpFailureCounter::expired(const Entry& e, steady_clock::time_point t) const {
  // Whole seconds, rounded down, against the window length.
  const auto elapsed = duration_cast<seconds>(t - e.window_start).count();
  // With a 60 second window, 59.9 seconds round down to 59 and the window still holds; at 60 it
  // has ended. The sign is tested before the cast, which would turn a negative number into a huge
  // one.
  return elapsed < 0 ? false : static_cast<std::uint64_t>(elapsed) >= window_secs_;
}

bool IpFailureCounter::is_blocked(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ip);
  if (it == entries_.end()) return false;
  return !expired(it->second, now()) && it->second.count >= max_failures_;
}

// Call with mutex_ held. A popped record whose address is gone or has opened a newer window
// removes nothing, so several may be popped before one entry goes.
void IpFailureCounter::make_room() {
  while (entries_.size() >= max_entries_ && !order_.empty()) {
    auto [start, ip] = std::move(order_.front());
    order_.pop_front();
    auto it = entries_.find(ip);
    if (it != entries_.end() && it->second.window_start == start) entries_.erase(it);
  }
}

void IpFailureCounter::record_failure(const std::string& ip) {
  std::lock_guard lock(mutex_);
  const auto t = now();
  auto it = entries_.find(ip);
  if (it == entries_.end()) {
    make_room();
    entries_.emplace(ip, Entry{t, 1});
    order_.emplace_back(t, ip);
  } else if (!expired(it->second, t)) {
    // The window start stays as it was, so repeated failures do not prolong a block.
    ++it->second.count;
    return;
  } else {
    // The address's earlier record stays in order_; it no longer matches this start, which marks
    // it stale.
    it->second = Entry{t, 1};
    order_.emplace_back(t, ip);
  }
  // Stale records pile up when addresses open new windows; compact now and then.
  if (order_.size() > 2 * max_entries_ + 16) {
    std::deque<std::pair<steady_clock::time_point, std::string>> live;
    for (auto& rec : order_) {
      auto e = entries_.find(rec.second);
      if (e != entries_.end() && e->second.window_start == rec.first) live.push_back(std::move(rec));
    }
    order_ = std::move(live);
  }
}

bool IpFailureCounter::try_attempt(const std::string& ip) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ip);
    if (it != entries_.end() && !expired(it->second, now()) && it->second.count >= max_failures_) return false;
  }
  // Between the check and the count another attempt may slip in; the count
  // is what bounds them, so take it under the lock too.
  std::lock_guard lock(mutex_);
  // With a limit of 5, a count of 4 becomes 5 and the attempt goes ahead; the next one finds 5 and
  // is refused.
  const auto t = now();
  auto it = entries_.find(ip);
  if (it != entries_.end() && !expired(it->second, t)) {
    if (it->second.count >= max_failures_) return false;
    ++it->second.count;
    return true;
  }
  if (it == entries_.end()) {
    make_room();
    entries_.emplace(ip, Entry{t, 1});
  } else {
    it->second = Entry{t, 1};
  }
  order_.emplace_back(t, ip);
  return true;
}

void IpFailureCounter::forgive_attempt(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ip);
  // Takes back a single count, so other failures from the address stand, whereas record_success
  // erases the whole entry.
  if (it != entries_.end() && it->second.count > 0) --it->second.count;
}

void IpFailureCounter::record_success(const std::string& ip) {
  std::lock_guard lock(mutex_);
  entries_.erase(ip);
}

void IpFailureCounter::evict_expired() {
  std::lock_guard lock(mutex_);
  const auto t = now();
  // Entries go first, so that the pass over order_ finds their records without a match and drops
  // them too.
  std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second, t); });
  std::erase_if(order_, [&](const auto& rec) {
    auto e = entries_.find(rec.second);
    return e == entries_.end() || e->second.window_start != rec.first;
  });
}

std::size_t IpFailureCounter::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- AuthCache --------------------------------------------------------------

AuthCache::AuthCache(std::uint64_t ttl_secs, SteadyClock clock)
    : ttl_secs_(ttl_secs), clock_(std::move(clock)) {}

steady_clock::time_point AuthCache::now() const { return clock_ ? clock_() : steady_clock::now(); }

std::optional<std::string> AuthCache::get(const std::string& key_hash) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key_hash);
  if (it == entries_.end()) return std::nullopt;
  // An entry exactly ttl_secs_ old is already a miss. It stays in the map, since a shared lock
  // permits no erase here.
  if (now() - it->second.stored >= seconds(static_cast<std::int64_t>(ttl_secs_))) return std::nullopt;
  return it->second.key_id;
}

void AuthCache::insert(std::string key_hash, std::string key_id) {
  std::unique_lock lock(mutex_);
  entries_[std::move(key_hash)] = Entry{std::move(key_id), now()};
}

std::uint64_t AuthCache::generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

void AuthCache::insert_if_unchanged(std::string key_hash, std::string key_id, std::uint64_t seen_generation) {
  std::unique_lock lock(mutex_);
  // If the caller read generation 7 and a revocation has since made it 8, its answer is discarded.
  if (generation_ != seen_generation) return;
  entries_[std::move(key_hash)] = Entry{std::move(key_id), now()};
}

void AuthCache::remove(const std::string& key_hash) {
  std::unique_lock lock(mutex_);
  if (entries_.erase(key_hash) > 0) ++generation_;
}

void AuthCache::revoke(const std::string& key_hash) {
  std::unique_lock lock(mutex_);
  entries_.erase(key_hash);
  // Counts even when nothing was cached, because a lookup in progress may still hold the old
  // answer.
  ++generation_;
}

} // namespace orvane_core::auth
