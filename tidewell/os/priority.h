#pragma once
// Running processes and their scheduling priority, for raising a game's
// priority during a boost and restoring it afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw::os {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name; // lower-case executable file name, as processName() gives it
};

// Every process this user can see.
std::vector<ProcessInfo> runningProcesses();

// The platform's own priority value: a Windows priority class
// (HIGH_PRIORITY_CLASS = 128), or a Unix nice value (-20..19).
std::optional<int> processPriority(std::uint32_t pid);
bool setProcessPriority(std::uint32_t pid, int value);

// When the process started, in the platform's own unit (Windows: its
// creation FILETIME; Linux: clock ticks after boot); with the pid it names
// one process, not a later one that reused the number.
std::optional<std::uint64_t> processStartTime(std::uint32_t pid);

// The value that raises a game: high priority class / nice -10.
int raisedPriority();

// The value that lowers a background program: below-normal priority class
// / nice 10.
int loweredPriority();

// Puts the calling thread ahead of the process's other threads (the
// packet path's threads, so a busy window does not delay game datagrams):
// highest thread priority / nice -10 for this thread. Without the right to
// raise (an unprivileged Linux user) it changes nothing and says so.
bool raiseCurrentThreadPriority();

} // namespace tw::os
