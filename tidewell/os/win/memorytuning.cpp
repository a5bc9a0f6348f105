/*
 * Wraps Windows timer and memory controls: a 0.5 ms timer resolution request through ntdll, a
 * registry value for global timer requests, a purge of the standby page list, and trimming of
 * other processes' working sets. Native entry points are looked up once and kept in function-local
 * statics, so a missing export only makes its call return false. setGlobalTimerRequests keeps in a
 * global whether the value existed before the last "on", which the later "off" reads to decide
 * whether to delete it. The MemoryProcFiles arguments are not used here.
 */
#include "../memorytuning.h"

#include "../hardware.h"
#include "../registry.h"
#include "wide.h"

#include <atomic>
#include <mutex>

#include <windows.h>

#include <tlhelp32.h>

namespace tw::os {
namespace {

// ntdll's native calls, declared from their documented signatures.
using NtStatus = LONG;
using NtSetTimerResolutionFn = NtStatus(NTAPI*)(ULONG desired, BOOLEAN set, PULONG current);
using NtSetSystemInformationFn = NtStatus(NTAPI*)(int infoClass, PVOID info, ULONG length);
using EmptyWorkingSetFn = BOOL(WINAPI*)(HANDLE process);

// 5000 × 100 ns = 500 µs. The same figure is passed when the request is set and when it is
// released.
constexpr ULONG kHalfMillisecond = 5000; // in 100 ns units
constexpr int kSystemMemoryListInformation = 80;
constexpr ULONG kMemoryPurgeStandbyList = 4;

NtSetTimerResolutionFn timerFn() {
  static const auto fn = win::resolve<NtSetTimerResolutionFn>(L"ntdll.dll", "NtSetTimerResolution");
  return fn;
}

// Whether the registry value existed before the last "on"; an "off" removes
// only a value we created.
std::atomic<bool> g_valueExisted{false};

bool valueExists(const std::string& key) {
  return regReadDword(key, kGlobalTimerValue) || regReadString(key, kGlobalTimerValue) ||
         regReadBinary(key, kGlobalTimerValue);
}

void enablePrivilege(HANDLE token, const wchar_t* name) {
  TOKEN_PRIVILEGES tp{};
  if (!::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
    return;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ::AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
}

// Held privileges are enabled once; without administrator rights the token
// lacks them and the purge is refused, which the caller sees as false.
void enablePurgePrivileges() {
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
      return;
    enablePrivilege(token, L"SeProfileSingleProcessPrivilege");
    enablePrivilege(token, L"SeLockMemoryPrivilege");
    ::CloseHandle(token);
  });
}

EmptyWorkingSetFn emptyWorkingSetFn() {
  static const auto fn = [] {
    if (auto k32 = win::resolve<EmptyWorkingSetFn>(L"kernel32.dll", "K32EmptyWorkingSet"))
      return k32;
    return win::resolve<EmptyWorkingSetFn>(L"psapi.dll", "EmptyWorkingSet", true);
  }();
  return fn;
}

std::uint64_t availableNow() {
  const auto m = memoryStatus();
  return m ? m->availableBytes : 0;
}

} // namespace

bool timerResolutionAvailable() {
  return timerFn() != nullptr;
}

bool requestTimerResolution() {
  const auto fn = timerFn();
  ULONG current = 0;
  // A status of zero or more is success; a missing export gives false without any call.
  return fn && fn(kHalfMillisecond, TRUE, &current) >= 0;
}

bool releaseTimerResolution() {
  const auto fn = timerFn();
  ULONG current = 0;
  return fn && fn(kHalfMillisecond, FALSE, &current) >= 0;
}

bool setGlobalTimerRequests(bool on, const std::string& keyPath) {
  try {
    if (on) {
      g_valueExisted = valueExists(keyPath);
      regWriteDword(keyPath, kGlobalTimerValue, 1);
      return true;
    }
    // If the value existed before, "off" leaves it in place (still 1) and reports success.
    // Otherwise, including an "off" with no earlier "on", it deletes the value.
    return g_valueExisted || regDeleteValue(keyPath, kGlobalTimerValue);
  } catch (const std::exception&) {
    return false; // no administrator rights
  }
}

bool purgeStandbyList(const MemoryProcFiles&) {
  static const auto fn = win::resolve<NtSetSystemInformationFn>(L"ntdll.dll", "NtSetSystemInformation");
  if (!fn)
    return false;
  enablePurgePrivileges();
  ULONG command = kMemoryPurgeStandbyList;
  // A negative status, such as a refusal when the privileges are not held, gives false.
  return fn(kSystemMemoryListInformation, &command, sizeof command) >= 0;
}

std::uint64_t cleanRam(const MemoryProcFiles&) {
  // The gain is the change in available physical memory, so other activity between the two
  // readings counts too. A drop reports 0.
  const std::uint64_t before = availableNow();
  const auto empty = emptyWorkingSetFn();
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = ::Process32FirstW(snap, &pe); more; more = ::Process32NextW(snap, &pe)) {
      // Skips our own process and process id 0.
      if (pe.th32ProcessID == self || pe.th32ProcessID == 0)
        continue;
      // Protected and other users' processes refuse these rights: skipped.
      HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA, FALSE, pe.th32ProcessID);
      if (!h)
        continue;
      // When there is no EmptyWorkingSet export, or it fails, SetProcessWorkingSetSize with both
      // sizes set to -1 trims the working set instead.
      if (!empty || !empty(h))
        ::SetProcessWorkingSetSize(h, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
      ::CloseHandle(h);
    }
    ::CloseHandle(snap);
  }
  const std::uint64_t after = availableNow();
  return after > before ? after - before : 0;
}

} // namespace tw::os
