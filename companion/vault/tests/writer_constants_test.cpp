// The few tests that pay for Argon2id at the writer's own parameters
// (128 MiB, 4 passes, 4 lanes).
#include <filesystem>

#include "companion/vault/src/files.hpp"
#include "companion/vault/src/vault.hpp"
#include "support.hpp"

namespace orvane_vault::testing {
namespace {

class VaultAtWriterConstants : public VaultTest {
 protected:
  // The base fixture runs first, so the parameters chosen here are the last ones set before the
  // test body starts.
  void SetUp() override {
    VaultTest::SetUp();
    set_seal_write_params(writer_kdf_params);
  }
};

// The seal is copied in from a stored file, not written by this program. Reading it back checks
// the format and the derivation against fixed data, where a round trip could hide an error made on
// both sides.
TEST_F(VaultAtWriterConstants, ReadsAnIndependentSealWithTheConstants) {
  std::filesystem::create_directories(vault_dir_);
  std::filesystem::copy_file(golden_path("writer.seal"), seal_path());
  const auto seal = files::read_seal(golden_password);
  const auto expected = golden_master_secret();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seal.master_secret.bytes().begin()));
  EXPECT_EQ(seal.counter, 1u);
}

TEST_F(VaultAtWriterConstants, NewSealsCarryTheConstants) {
  const auto created = Vault::create(strong_password);
  const auto seal = read_bytes(seal_path());
  // The packed parameters fill the 16 bytes after the first 5. A memory cost of 131072 KiB is the
  // 128 MiB named above.
  const auto params = files::unpack_kdf_params(std::span<const std::uint8_t>(seal).subspan(5, 16));
  EXPECT_EQ(params, (KdfParams{131072, 4, 4}));
  EXPECT_TRUE(Vault::unlock(strong_password).master_key().equals(created.vault.master_key()));
}

} // namespace
} // namespace orvane_vault::testing
