/*
 * Keeps an in-memory copy of the settings table up to date. spawn_refresh starts the refresher
 * coroutine, which runs refresh through run_blocking, fires the ready signal after the first
 * attempt and then alternates between sleeping and reloading. refresh builds a new map beside the
 * current one and stores it in a single step, so readers find either the old set or the new one.
 * read_stored goes to the database instead and returns the text as stored, without parsing or
 * decrypting it.
 */
#include "standalone/src/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/blocking.hpp"
#include "core/src/log.hpp"

namespace orvane_standalone::settings {

namespace asio = boost::asio;
namespace log = orvane_core::log;
namespace crypto = orvane_core::crypto;
using orvane_core::json::Json;

constexpr std::string_view kTarget = "orvane_standalone::settings";

// Holds an empty map rather than a null pointer, so readers can load it before the first refresh.
SettingsMap new_map() { return std::make_shared<Snapshot<Map>>(); }

sqlite::DbResult<std::optional<std::string>> read_stored(const sqlite::Pool& pool, std::string_view key) {
  return pool.run([key](sqlite::Connection& conn) -> sqlite::DbResult<std::optional<std::string>> {
    auto q = conn.query("SELECT value FROM settings WHERE key = ?1", key);
    if (!q) return std::unexpected(q.error());
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(q->column_text(0));
  });
}

struct ReadySignal::Channel {
  // Room for one message lets fire() leave its signal behind when nobody is waiting yet; a later
  // wait() then finds it at once.
  explicit Channel(asio::any_io_executor ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

ReadySignal::ReadySignal(asio::any_io_executor ex) : channel_(std::make_shared<Channel>(ex)) {}

void ReadySignal::fire() { channel_->ch.try_send(boost::system::error_code{}); }

// as_tuple hands a channel error back as a value, which is dropped, so such an error ends the wait
// without throwing.
asio::awaitable<void> ReadySignal::wait() {
  (void)co_await channel_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
}

sqlite::DbResult<void> refresh(const sqlite::Pool& pool, const SettingsMap& map,
                               const crypto::MasterKey* master_key) {
  auto rows = pool.run([](sqlite::Connection& conn) -> sqlite::DbResult<std::vector<std::pair<std::string, std::string>>> {
    auto q = conn.query("SELECT key, value FROM settings");
    if (!q) return std::unexpected(q.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.emplace_back(q->column_text(0), q->column_text(1));
    }
    return out;
  });
  // Returning before the store leaves the previous map in place when the table can't be read.
  if (!rows) return std::unexpected(rows.error());

  Map next;
  std::uint64_t decrypted = 0, decrypt_failed = 0, encrypted_no_key = 0;
  for (auto& [key, text] : *rows) {
    auto parsed = orvane_core::json::parse(text);
    // Text that is no valid JSON is kept as a JSON string: 42 becomes a number, while a bare hello
    // becomes "hello".
    Json value = parsed ? std::move(*parsed) : Json(text);
    // Both tests must hold: an envelope under a key not deemed sensitive, or a plain value under a
    // sensitive one, is stored as parsed.
    if (crypto::is_sensitive_key(key) && crypto::is_encrypted_envelope(value)) {
      if (master_key) {
        auto plain = master_key->decrypt(value);
        if (plain) {
          value = Json(std::move(*plain));
          ++decrypted;
        } else {
          ++decrypt_failed;
          log::error(kTarget, "decrypt failed; storing null",
                     {log::field("setting_key", key), log::field("error", plain.error().message)});
          // The key stays in the map with null, so readers get neither the ciphertext nor a value
          // left over from an earlier load.
          value = nullptr;
        }
      } else {
        ++encrypted_no_key;
        value = nullptr;
      }
    }
    next[key] = std::move(value);
  }
  // Counted before the move below, after which the contents of next can no longer be relied on.
  const auto count = next.size();
  map->store(std::move(next));
  // Values that could not be decrypted only cause this warning; the refresh still succeeds and the
  // other settings take effect.
  if (decrypt_failed || encrypted_no_key) {
    log::warn(kTarget, "some encrypted settings could not be decrypted",
              {log::field("decrypt_failed", decrypt_failed), log::field("encrypted_no_key", encrypted_no_key)});
  }
  log::trace(kTarget, "settings cache refreshed", {log::field("count", count), log::field("decrypted", decrypted)});
  return {};
}

namespace {

asio::awaitable<void> refresher(sqlite::Pool pool, SettingsMap map,
                                std::shared_ptr<const crypto::MasterKey> key, std::uint64_t interval,
                                std::shared_ptr<ReadySignal> ready) {
  auto load = [&] { return orvane_core::run_blocking([&] { return refresh(pool, map, key.get()); }); };
  if (auto r = co_await load(); !r) {
    log::warn(kTarget, "initial settings load failed; proceeding with empty cache",
              {log::field("error", r.error().display())});
  }
  // Fired after a failed load too, so that whoever waits for the signal is not held up by a
  // database error.
  ready->fire();
  ready.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Set only once a load has ended, so loads never overlap: with an interval of 30 and a load of
    // 2 seconds, starts lie about 32 seconds apart.
    timer.expires_after(std::chrono::seconds(interval));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A failed reload is only logged; the map keeps its last contents and the next round tries
    // again.
    if (auto r = co_await load(); !r) {
      log::warn(kTarget, "settings refresh failed", {log::field("error", r.error().display())});
    }
  }
}

} // namespace

std::shared_ptr<ReadySignal> spawn_refresh(asio::any_io_executor ex, sqlite::Pool pool, SettingsMap map,
                                           std::shared_ptr<const crypto::MasterKey> master_key,
                                           std::uint64_t interval_secs) {
  // Created before the coroutine is spawned and shared with it, so the caller waits on the same
  // channel that the refresher fires.
  auto ready = std::make_shared<ReadySignal>(ex);
  asio::co_spawn(ex, refresher(std::move(pool), std::move(map), std::move(master_key), interval_secs, ready),
                 asio::detached);
  return ready;
}

} // namespace orvane_standalone::settings
