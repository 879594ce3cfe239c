#pragma once
// A real SQLite file in a temporary folder, opened through the gateway's pool.
#include <gtest/gtest.h>

#include <string>

#include "standalone/src/sqlite/pool.hpp"
#include "tests/support/process.hpp"

namespace orvane_test {

inline orvane_standalone::sqlite::Pool open_pool(const std::string& path,
                                                 orvane_standalone::sqlite::PoolOptions o = {}) {
  auto opts = orvane_standalone::sqlite::ConnectOptions::parse(path);
  EXPECT_TRUE(opts) << (opts ? "" : opts.error().message);
  auto pool = orvane_standalone::sqlite::Pool::connect(*opts, std::move(o));
  EXPECT_TRUE(pool) << (pool ? "" : pool.error().message);
  return std::move(*pool);
}

// Runs one statement and returns the first column of the first row as text
// ("NULL" for NULL, "" for no row).
inline std::string scalar(const orvane_standalone::sqlite::Pool& pool, const std::string& sql) {
  auto lease = pool.acquire();
  EXPECT_TRUE(lease);
  auto q = (*lease)->query(sql);
  EXPECT_TRUE(q) << sql << ": " << (q ? "" : q.error().display());
  if (!q) return "";
  auto row = q->step();
  EXPECT_TRUE(row) << sql;
  if (!row || !*row) return "";
  if (q->is_null(0)) return "NULL";
  return q->column_text(0);
}

// Runs statements; returns the error display text, or "" on success.
inline std::string exec(const orvane_standalone::sqlite::Pool& pool, const std::string& sql) {
  auto lease = pool.acquire();
  EXPECT_TRUE(lease);
  auto r = (*lease)->execute_batch(sql);
  return r ? "" : r.error().display();
}

} // namespace orvane_test
