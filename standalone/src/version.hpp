/*
 * Holds the product version and build name as compile-time constants.
 */
#pragma once
#include <string_view>

namespace orvane_standalone {

inline constexpr std::string_view kProductVersion = "0.5.0.29";
inline constexpr std::string_view kBuild = "standalone";

} // namespace orvane_standalone
