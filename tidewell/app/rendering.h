#pragma once
#include <QtGlobal>

namespace tw {

inline constexpr unsigned kLowEndMinProcessors = 4;
inline constexpr quint64 kLowEndMinMemory = 4ull * 1024 * 1024 * 1024;

// Fewer than 4 logical processors or less than 4 GiB of memory.
bool isLowEnd(unsigned logicalProcessors, quint64 physicalMemory);

// Applies the low-end rule to this process: on a low-end machine software
// rendering is chosen unless QT_QUICK_BACKEND is already set by the user.
// Returns the low-end flag (lite mode), whatever the variable held.
bool applyLowEndRule(unsigned logicalProcessors, quint64 physicalMemory);

} // namespace tw
