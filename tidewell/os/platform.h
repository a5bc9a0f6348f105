#pragma once
// Compile-time facts about the platform the OS layer was built for, so that
// code and tests outside this folder never need their own #ifdef.

namespace tw::os {

#ifdef _WIN32
inline constexpr bool isWindows = true;
#else
inline constexpr bool isWindows = false;
#endif

} // namespace tw::os
