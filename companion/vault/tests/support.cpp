/*
 * Gives the vault tests file helpers and a fixture that isolates each test. SetUp makes a private
 * folder and points process-wide settings at it, which code under test then picks up; TearDown
 * takes back the log and seal settings and deletes the folder. The readers report a missing file
 * as empty or zero instead of throwing.
 */
#include "support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion/vault/src/files.hpp"
#include "companion/vault/src/location.hpp"

namespace orvane_vault::testing {

namespace fs = std::filesystem;

std::vector<std::uint8_t> golden_master_secret() {
  std::vector<std::uint8_t> out;
  // Runs from 0x40 to 0x5f, which makes 32 bytes.
  for (std::uint8_t b = 0x40; b < 0x60; ++b) out.push_back(b);
  return out;
}

std::string golden_path(std::string_view name) { return std::string(ORVANE_VAULT_GOLDEN_DIR) + "/" + std::string(name); }

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool path_exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link still counts as present.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits with set-uid, set-gid and sticky, and drops the file type. A result
  // of 0 can also mean that stat failed.
  return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t enc_counter_on_disk(const std::string& enc_path) {
  const auto b = read_bytes(enc_path);
  // The counter is the 8 bytes from offset 5, so 13 bytes are needed.
  if (b.size() < 13) return 0;
  return files::read_u64_be(std::span<const std::uint8_t>(b).subspan<5, 8>());
}

std::uint64_t seal_counter_on_disk(const std::string& seal_path) {
  const auto b = read_bytes(seal_path);
  // Here it starts at offset 53, so 61 bytes are needed.
  if (b.size() < 61) return 0;
  return files::read_u64_be(std::span<const std::uint8_t>(b).subspan<53, 8>());
}

void VaultTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "orvane-vault-test-XXXXXX").string();
  // mkdtemp replaces the X characters in the string itself, so tmpl holds the real path
  // afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  vault_dir_ = root_ + "/data/orvane";
  // The folder itself is not created here, so tests can check whether the code makes it.
  VaultLocation::set_directory(vault_dir_);
  ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ::unsetenv("ORVANE_VAULT_DEV_PASSWORD");
  set_seal_write_params(fast_kdf);
  log_ = std::make_shared<orvane_platform::CapturingSystemLog>();
  orvane_platform::set_system_log(log_);
}

void VaultTest::TearDown() {
  orvane_platform::set_system_log(nullptr);
  set_seal_write_params(writer_kdf_params);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

} // namespace orvane_vault::testing
