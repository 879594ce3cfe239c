#pragma once
// The settings map: every row of the settings table as a key and JSON value,
// reloaded by one refresher task and swapped in whole.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/src/crypto/master_key.hpp"
#include "core/src/error.hpp"
#include "core/src/json.hpp"
#include "standalone/src/snapshot.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::settings {

using Map = std::map<std::string, orvane_core::json::Json>;
using SettingsMap = std::shared_ptr<Snapshot<Map>>;

SettingsMap new_map();

// The stored text of one settings row, read from the table itself (not the
// map, which may be up to a reload behind); none when there is no such row.
// Blocking.
sqlite::DbResult<std::optional<std::string>> read_stored(const sqlite::Pool& pool, std::string_view key);

// Fires once, after the first load (successful or not).
class ReadySignal {
 public:
  explicit ReadySignal(boost::asio::any_io_executor ex);
  void fire();
  // Returns once the signal fired, or once its sender is gone without firing.
  boost::asio::awaitable<void> wait();
  struct Channel;

 private:
  std::shared_ptr<Channel> channel_;
};

// One complete reload (blocking: run it on the blocking pool).
sqlite::DbResult<void> refresh(const sqlite::Pool& pool, const SettingsMap& map,
                               const orvane_core::crypto::MasterKey* master_key);

// Starts the refresher: loads at once, fires the signal, then reloads
// `interval_secs` after the end of each load.
std::shared_ptr<ReadySignal> spawn_refresh(boost::asio::any_io_executor ex, sqlite::Pool pool, SettingsMap map,
                                           std::shared_ptr<const orvane_core::crypto::MasterKey> master_key,
                                           std::uint64_t interval_secs);

} // namespace orvane_standalone::settings
