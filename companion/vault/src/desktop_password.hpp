#pragma once
// The desktop vault password: the password the companion opens its vault with
// when no development password is given. Each installation has its own,
// generated on first use ("Ov1-" and base64url of 32 random bytes) and kept in
// $XDG_CONFIG_HOME/orvane/desktop-vault-password (else $HOME/.config/...),
// mode 0600 in a 0700 folder, apart from the vault folder so that copying
// one does not copy the other. It is never logged or shown.
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane_vault {

class DesktopPasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DesktopVaultPassword {
  // The file's path from the environment at the time of the call.
  static std::string file_path();
  // The stored password; none when the file does not exist. Throws
  // DesktopPasswordError when it exists but cannot be read or is empty.
  static std::optional<std::string> load();
  // The stored password, or a new one stored first (exclusively: when another
  // process stored one meanwhile, that one is used). Throws DesktopPasswordError.
  static std::string load_or_create();
};

} // namespace orvane_vault
