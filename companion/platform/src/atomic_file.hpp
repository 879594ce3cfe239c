#pragma once
// Files that other programs read are replaced whole: the bytes go to a
// temporary file in the same folder, are flushed to disk, and the temporary
// file is renamed over the target, so a reader sees the old file or the new
// one, never a part.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane_platform {

struct FileError {
  std::string operation;  // e.g. "write /path/config.json"
  std::error_code code;
  // operation + ": " + the system's text for the error
  std::string message() const;
};

// Writes `bytes` to `path` atomically. The folder must exist. The file gets
// the mode 0600 when `private_file` is set, else 0644.
std::expected<void, FileError> atomic_write(const std::string& path, std::string_view bytes,
                                            bool private_file = false);

// The whole file, or the error that kept it from being read.
std::expected<std::string, FileError> read_file(const std::string& path);

} // namespace orvane_platform
