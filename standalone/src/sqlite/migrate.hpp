#pragma once
// The embedded, checksummed migration runner.
//
// Each migration runs once per database in its own transaction and is
// recorded in the history table with the SHA-384 of its exact text. A
// recorded migration whose text changed, a recorded version that is no
// longer embedded, or a partly applied one stops the start-up.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/crypto/digest.hpp"
#include "core/src/error.hpp"
#include "standalone/src/sqlite/pool.hpp"

namespace orvane_standalone::sqlite {

inline constexpr std::string_view kMigrationHistoryTable = "_orvane_migrations";

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string_view sql;
  orvane_core::crypto::Sha384 checksum{};

  // Computes the checksum from the text.
  static Migration make(std::int64_t version, std::string_view description, std::string_view sql);
};

struct Migrator {
  std::vector<Migration> migrations;  // ascending versions

  std::expected<void, Error> run(const Pool& pool) const;
};

} // namespace orvane_standalone::sqlite
