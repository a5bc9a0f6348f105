/*
 * Compile-time constants for the program's name and its version string.
 */
#pragma once

namespace tw {

inline constexpr char kAppName[] = "Tidewell";
inline constexpr char kVersion[] = "1.1.29";

} // namespace tw
