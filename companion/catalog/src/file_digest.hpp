#pragma once
// SHA-256 of a file read in 4 MiB chunks, never whole.
#include <atomic>
#include <expected>
#include <string>

namespace orvane_catalog {

enum class DigestFailure { unreadable, cancelled };

// 64 lower-case hexadecimal characters. `cancel`, when given, is looked at
// between chunks.
std::expected<std::string, DigestFailure> sha256_file(const std::string& path, const std::atomic<bool>* cancel = nullptr);

} // namespace orvane_catalog
