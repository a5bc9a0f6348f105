/*
 * Lists running processes and reads or sets a process's priority class and start time by pid.
 * Priorities travel as ints holding Windows priority class values. Each query opens its own handle
 * with only the access it needs and closes it before returning. loweredPriority and raisedPriority
 * give the class values used when changing a process.
 */
#include "../priority.h"

#include "../processes.h"
#include "wide.h"

#include <tlhelp32.h>

namespace tw::os {

std::vector<ProcessInfo> runningProcesses() {
  std::vector<ProcessInfo> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE)
    return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    // Entries for which executableNameFromPath yields an empty name are left out of the list.
    std::string name = executableNameFromPath(win::narrow(e.szExeFile));
    if (!name.empty())
      out.push_back({e.th32ProcessID, std::move(name)});
  }
  ::CloseHandle(snap);
  return out;
}

std::optional<int> processPriority(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h)
    return std::nullopt;
  const DWORD cls = ::GetPriorityClass(h);
  ::CloseHandle(h);
  // GetPriorityClass returns zero on failure, and no valid class is zero.
  if (cls == 0)
    return std::nullopt;
  return static_cast<int>(cls);
}

// value is passed straight through as a priority class, so it must be one, such as a value from
// loweredPriority, raisedPriority or processPriority.
bool setProcessPriority(std::uint32_t pid, int value) {
  HANDLE h = ::OpenProcess(PROCESS_SET_INFORMATION, FALSE, pid);
  if (!h)
    return false;
  const bool ok = ::SetPriorityClass(h, static_cast<DWORD>(value)) != 0;
  ::CloseHandle(h);
  return ok;
}

std::optional<std::uint64_t> processStartTime(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h)
    return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  ::CloseHandle(h);
  if (!ok)
    return std::nullopt;
  // The creation FILETIME is joined into a single count of 100-ns ticks since 1601 UTC. A
  // restarted process that reuses a pid gets a different value.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

int loweredPriority() {
  return BELOW_NORMAL_PRIORITY_CLASS;
}

int raisedPriority() {
  return HIGH_PRIORITY_CLASS;
}

// This affects only the calling thread.
bool raiseCurrentThreadPriority() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
}

} // namespace tw::os
