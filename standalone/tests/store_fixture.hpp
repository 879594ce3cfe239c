#pragma once
// The set-up most gateway tests share: the log captured (from any thread) and
// a migrated store in a temporary folder, opened through the gateway's pool.
#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "db_fixture.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

namespace orvane_test {

// A fixture with the log captured first (so the store's own lines are kept)
// and then a fresh store at <temporary folder>/o.db with every migration run.
class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(std::string_view log_filter = "info") : log_(log_filter) {}

  void SetUp() override { open_store(); }

  // Opens (again) the store in a new temporary folder: a fresh database.
  void open_store() {
    store_.reset();
    dirs_.emplace_back();
    auto s = orvane_standalone::sqlite::store::SqliteAuditStore::open(dirs_.back() / "o.db");
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(*s));
  }

  orvane_standalone::sqlite::store::SqliteAuditStore& store() { return *store_; }
  const orvane_standalone::sqlite::Pool& pool() const { return store_->pool(); }
  // The temporary folder of the store.
  const TempDir& dir() const { return dirs_.back(); }

  // The first column of the first row as text ("NULL", "" for no row).
  std::string scalar(const std::string& sql) const { return orvane_test::scalar(pool(), sql); }
  // Runs statements; the error display text, or "" on success.
  std::string exec(const std::string& sql) const { return orvane_test::exec(pool(), sql); }

  LogCapture log_;
  std::list<TempDir> dirs_;
  std::optional<orvane_standalone::sqlite::store::SqliteAuditStore> store_;
};

} // namespace orvane_test
