#pragma once
#include <cstdint>
#include <ctime>

namespace twr {

// Monotonic seconds for timers and idle expiry.
inline double monoNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall-clock seconds, for credential expiry.
inline std::uint64_t unixNow() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

} // namespace twr
