#pragma once
// The vault's files as the command-line modes see them, without opening the
// vault: the sealed master secret and the item store in the data folder, and
// the generated desktop vault password that belongs to them.
#include <expected>
#include <string>

namespace orvane_companion::vault_files {

// <vault folder>/vault.seal (the data folder unless set otherwise)
std::string seal_file();
// <vault folder>/vault.enc
std::string enc_file();
// <vault folder>/desktop-vault-password.
std::string desktop_password_file();

// Removes vault.seal, then vault.enc, then the desktop vault password file
// (and one an earlier installation left in $XDG_CONFIG_HOME/orvane, else
// ~/.config/orvane). Missing files are no error; the first failure stops and
// is returned as text ("remove <path>: <reason>").
std::expected<void, std::string> wipe();

} // namespace orvane_companion::vault_files
