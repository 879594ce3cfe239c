#pragma once
// File work of the coding-agent integrations, which edit configuration files
// that other programs read and that hold API keys:
//
// - every write goes to a temporary file in the target's folder that is then
//   renamed over it, so a reader never sees half a file;
// - a target that is a symbolic link keeps the link: the file it leads to is
//   replaced;
// - a rewritten file keeps its mode; new files and backups get 0600.
//
// All of it blocks. Error texts are one line: the failing step's system
// message and number, e.g. "Permission denied (os error 13)".
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane_standalone::console::agent_files {

// Whether the file system reports an entry at `path`, following links.
bool exists(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// The whole file as bytes.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// Creates the folder and its missing parents (0777 before the file-creation
// mask).
std::expected<void, std::string> create_dirs(const std::filesystem::path& path);

// Replaces the file at `target` (or, for a link, the file it leads to) with
// `text`. An existing file keeps its mode; a new one gets `new_mode`.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view text,
                                              mode_t new_mode = 0600);

// As write_atomic, for text that holds a credential: the file is private
// (0600) afterwards whatever mode it had, so a key never lands in a file
// other users can read.
std::expected<void, std::string> write_atomic_secret(const std::filesystem::path& target, std::string_view text);

// Writes `text` as a private file (0600) at `path`, replacing whatever entry
// is there, a link included (backups never follow links).
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view text);

// `path` as text, invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

} // namespace orvane_standalone::console::agent_files
