#pragma once
// Shared set-up of the vault tests: a private temporary folder for the vault
// and the desktop password, cheap Argon2 parameters for new seals, and a
// capturing system log.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "companion/platform/src/system_log.hpp"
#include "companion/vault/src/kdf.hpp"

namespace orvane_vault::testing {

// Small enough to cost almost nothing, valid for Argon2id.
inline constexpr KdfParams fast_kdf{64, 1, 1};

// A password every rating accepts.
inline constexpr std::string_view strong_password = "Correct-Horse-Battery-9";

// The golden files' password and master secret (see golden/make_golden.py).
inline constexpr std::string_view golden_password = "G\u00f6lden p\u00e4ssphrase 7 \u2013 tiers!";
std::vector<std::uint8_t> golden_master_secret();
std::string golden_path(std::string_view name);

std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::string read_text(const std::string& path);
bool path_exists(const std::string& path);
unsigned file_mode(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);
std::uint64_t enc_counter_on_disk(const std::string& enc_path);
std::uint64_t seal_counter_on_disk(const std::string& seal_path);

// The text of the exception `f` throws, or "(no error)".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string root_;       // removed after the test
  std::string vault_dir_;  // VaultLocation::directory()
  std::string seal_path() const { return vault_dir_ + "/vault.seal"; }
  std::string enc_path() const { return vault_dir_ + "/vault.enc"; }
  std::shared_ptr<orvane_platform::CapturingSystemLog> log_;
};

} // namespace orvane_vault::testing
