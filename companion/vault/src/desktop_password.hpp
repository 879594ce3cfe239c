#pragma once
// The desktop vault password: the password the companion opens its vault with
// when no development password is given. Each installation has its own,
// generated on first use ("Ov1-" and base64url of 32 random bytes) and kept
// beside the vault's two files as "desktop-vault-password", mode 0600. The
// vault and the file that opens it share one folder, so a backup, a copy or
// another XDG_CONFIG_HOME never parts them. It is never logged or shown.
//
// Earlier installations kept the file in $XDG_CONFIG_HOME/orvane (else
// $HOME/.config/orvane); the first load that finds none beside the vault
// moves that one into place.
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane_vault {

class DesktopPasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DesktopVaultPassword {
  // <vault folder>/desktop-vault-password.
  static std::string file_path();
  // Where earlier installations kept it, from the environment at the time
  // of the call.
  static std::string legacy_file_path();
  // The stored password (moved from the earlier place first when only that
  // one exists); none when neither file exists. Throws DesktopPasswordError
  // when a file exists but cannot be read, moved or is empty.
  static std::optional<std::string> load();
  // The stored password, or a new one stored first (exclusively: when another
  // process stored one meanwhile, that one is used). Throws DesktopPasswordError.
  static std::string load_or_create();
};

} // namespace orvane_vault
