#pragma once
// Where the vault's two files live. The folder is process-wide and settable
// (tests point it at a temporary folder); by default it is the data root.
#include <string>

namespace orvane_vault {

struct VaultLocation {
  static std::string directory();
  static void set_directory(std::string directory);
  // <directory>/vault.seal and <directory>/vault.enc, from the current folder.
  static std::string seal_file();
  static std::string enc_file();
};

} // namespace orvane_vault
