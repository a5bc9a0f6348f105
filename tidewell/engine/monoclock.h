#pragma once
// The engine's one monotonic clock: steady (it never jumps with the wall
// clock) and process-wide, so a time stamp taken by one part compares with
// another's. Parts that tests drive take a function of the same units.
#include <QtGlobal>

#include <chrono>

namespace tw::monoclock {

inline qint64 nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline double nowSecs() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace tw::monoclock
