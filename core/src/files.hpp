#pragma once
// Whole-file reads and atomic replacement of files that other programs read
// (the companion's preferences, the catalog cache): readers see the old text
// or the new one, never a part.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::files {

// The file's bytes; none when it cannot be opened or read (a folder among
// them).
std::optional<std::string> read_file(const std::string& path);

// Writes `text` to a temporary file in the target's folder, flushes it to
// disk, renames it over `target` and flushes the folder so the rename lasts. The temporary file is `tmp_path` when
// given, else a fresh name "<target>.XXXXXX". The new file keeps the mode of
// the file it replaces (0644 for a new one). On failure the temporary file
// is removed and `target` is untouched; the error names the step and path.
std::expected<void, std::string> replace_file(const std::string& target, std::string_view text,
                                              std::optional<std::string> tmp_path = std::nullopt);

} // namespace orvane_core::files
