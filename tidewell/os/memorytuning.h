#pragma once
// Memory tuning for smooth frame pacing: the system timer's resolution, the
// standby-list purge and trimming other processes' working sets.
//
// Windows: ntdll's NtSetTimerResolution and NtSetSystemInformation, resolved
// at run time, and the working-set calls of kernel32/psapi. Linux has no
// settable timer resolution (its timers are high-resolution already); the
// counterpart of the standby list is the clean page cache, dropped through
// /proc/sys/vm/drop_caches, which only root may write.
#include <cstdint>
#include <string>

namespace tw::os {

// Files of the Linux counterparts; tests point them at fakes. Windows ignores
// them.
struct MemoryProcFiles {
  std::string dropCaches = "/proc/sys/vm/drop_caches";
  std::string meminfo = "/proc/meminfo";
};

// True when the system timer's resolution can be requested here (Windows with
// ntdll's export); false on Linux.
bool timerResolutionAvailable();

// Asks for a 0.5 ms system timer (5000 × 100 ns) / drops that request. False
// when not available or refused. Needs no administrator rights.
bool requestTimerResolution();
bool releaseTimerResolution();

// The registry value "GlobalTimerResolutionRequests" under the kernel key of
// Session Manager, which makes Windows 11 honour a process's timer request
// for the whole system. On: remember whether it existed, then set it to 1.
// Off: remove it only when it did not exist before the last "on". True when
// the value is now as asked (an "off" that leaves a value which existed before
// counts as done); false without rights or without a registry (Linux).
// `keyPath` is for tests; the product uses the default.
inline constexpr char kKernelKeyPath[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel";
inline constexpr char kGlobalTimerValue[] = "GlobalTimerResolutionRequests";
bool setGlobalTimerRequests(bool on, const std::string& keyPath = kKernelKeyPath);

// Empties the standby list (Windows: memory-list command 4 after enabling the
// profile and lock-memory privileges once per process) or drops the clean
// page cache (Linux: "1" into drop_caches). False without rights.
bool purgeStandbyList(const MemoryProcFiles& files = {});

// Frees physical memory for the game and returns how many bytes of available
// memory it gained (0 when none). Windows: trims the working set of every
// other process that can be opened for it; the rest are skipped, so it never
// fails. Linux: drops the clean page cache and measures free memory before
// and after (what the cache held is free now); throws "limpeza de memória: sem permissão ..." without root
// and "limpeza de memória não suportada ..." when the kernel has no such file.
std::uint64_t cleanRam(const MemoryProcFiles& files = {});

} // namespace tw::os
