#pragma once
// Version-4 UUIDs as text.
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::uuid {

// A fresh random (version 4) UUID, lower-case, hyphenated.
std::string new_v4();

// Accepts the hyphenated, simple (32 digits), braced and "urn:uuid:" forms,
// either case; returns the lower-case hyphenated form.
std::optional<std::string> parse(std::string_view text);

} // namespace orvane_core::uuid
