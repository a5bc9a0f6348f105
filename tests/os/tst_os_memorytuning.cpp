// Timer resolution, the GlobalTimerResolutionRequests value, the standby
// purge and the RAM cleaner. Under Wine against its real registry; Wine stubs
// the timer, the purge and working-set trimming, so those assertions skip
// there. Natively: what Linux has and honestly lacks.
#include "harness.h"

#include "tidewell/os/admin.h"
#include "tidewell/os/hardware.h"
#include "tidewell/os/memorytuning.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/processes.h"
#include "tidewell/os/registry.h"

#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace tw::os;

namespace {

// The text of the exception `fn` throws ("<none>" when it returns).
template <typename Fn> std::string thrown(Fn&& fn) {
  // Only exceptions derived from std::exception are caught; any other kind passes on to the
  // harness.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

#ifdef _WIN32
// A key of this run only, removed afterwards.
struct TestKey {
  // The process id in the key name keeps concurrent runs apart; the destructor deletes the whole
  // tree, including values a failed check left behind.
  std::string sub = "Software\\TidewellTest\\memorytuning-" + std::to_string(::GetCurrentProcessId());
  std::string path = "HKCU\\" + sub;
  ~TestKey() { ::RegDeleteTreeA(HKEY_CURRENT_USER, sub.c_str()); }
};

// A console child that has finished starting (it answered a command) and
// waits for more input.
struct IdleChild {
  PROCESS_INFORMATION pi{};
  HANDLE inWrite = nullptr, outRead = nullptr;
  IdleChild() {
    // Inheritable handles, so the child can use the pipe ends it is given as standard handles; the
    // parent's own ends are then made non-inheritable.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inRead = nullptr, outWrite = nullptr;
    if (!::CreatePipe(&inRead, &inWrite, &sa, 0) || !::CreatePipe(&outRead, &outWrite, &sa, 0))
      throw tw::ostest::Failure{"no pipes"};
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // Standard input reads from the first pipe; output and error both write into the second, which
    // the parent reads.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = si.hStdError = outWrite;
    // CreateProcessW may write into its command-line buffer, so it must be a writable array; /q
    // turns echo off and /k keeps cmd.exe running after the command.
    wchar_t cmd[] = L"cmd.exe /q /k";
    const BOOL ok =
        ::CreateProcessW(nullptr, cmd, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    // The parent has closed its copies of the child's pipe ends, so a child that dies makes
    // ReadFile fail or return zero bytes instead of blocking the loop below.
    if (!ok)
      throw tw::ostest::Failure{"cmd.exe did not start"};
    // The echoed marker shows that cmd.exe has started and is reading input; the loop stops on the
    // marker or on a failed or empty read.
    const char line[] = "echo tw-ready\r\n";
    DWORD n = 0;
    ::WriteFile(inWrite, line, sizeof line - 1, &n, nullptr);
    std::string seen;
    char buf[256];
    while (seen.find("tw-ready\r\n") == std::string::npos &&
           ::ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n)
      seen.append(buf, n);
  }
  ~IdleChild() {
    ::TerminateProcess(pi.hProcess, 0);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
  }
  // The local struct follows the field order of the system's process memory counters, with cb set
  // to its size; the function is looked up in kernel32 by name, and a missing export or a failed
  // call throws.
  std::size_t workingSet() const {
    struct Counters {
      DWORD cb, pageFaults;
      SIZE_T peakWs, ws, quota[4], pagefile, peakPagefile;
    } c{};
    c.cb = sizeof c;
    using Fn = BOOL(WINAPI*)(HANDLE, Counters*, DWORD);
    const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
    if (!fn || !fn(pi.hProcess, &c, sizeof c))
      throw tw::ostest::Failure{"no working-set figure"};
    return c.ws;
  }
};
#endif

} // namespace

TEST_CASE("timer resolution: requested and released where the system has it") {
  // Without Windows, every timer call reports false rather than pretending success.
  if (!isWindows) {
    CHECK(!timerResolutionAvailable());
    CHECK(!requestTimerResolution());
    CHECK(!releaseTimerResolution());
    return;
  }
  CHECK(timerResolutionAvailable());
  // Availability is checked before the Wine skip, so it is still asserted under Wine.
  if (runningUnderWine())
    SKIP("Wine stubs NtSetTimerResolution: it accepts a request and refuses its release");
  CHECK(requestTimerResolution());
  CHECK(releaseTimerResolution());
}

TEST_CASE("GlobalTimerResolutionRequests: one we created goes, one that existed stays") {
#ifdef _WIN32
  // A per-run key under HKCU lets the create-and-remove logic be exercised without administrator
  // rights.
  TestKey key;
  // Absent before: on writes 1, off removes it again.
  CHECK(setGlobalTimerRequests(true, key.path));
  CHECK(regReadDword(key.path, kGlobalTimerValue) == std::optional<std::uint32_t>(1));
  CHECK(setGlobalTimerRequests(false, key.path));
  CHECK(!regReadDword(key.path, kGlobalTimerValue));
  // Switching off when there is no value to remove still counts as success.
  CHECK(setGlobalTimerRequests(false, key.path)); // nothing left to remove

  // Existed before (any type): on sets 1, off leaves it in place.
  for (const bool text : {false, true}) {
    if (text)
      regWriteString(key.path, kGlobalTimerValue, "x");
    else
      regWriteDword(key.path, kGlobalTimerValue, 7);
    CHECK(setGlobalTimerRequests(true, key.path));
    CHECK(regReadDword(key.path, kGlobalTimerValue) == std::optional<std::uint32_t>(1));
    CHECK(setGlobalTimerRequests(false, key.path));
    CHECK(regReadDword(key.path, kGlobalTimerValue) == std::optional<std::uint32_t>(1));
    // Deleting the value makes each iteration and the part after the loop start from an absent
    // value.
    CHECK(regDeleteValue(key.path, kGlobalTimerValue));
  }

  // An "on" after one that found the value forgets that: the flag is of the
  // last "on" only.
  regWriteDword(key.path, kGlobalTimerValue, 1);
  // This on finds the value and so marks it as not created here; the next on, after the deletion,
  // finds it absent and marks it created, so off removes it.
  CHECK(setGlobalTimerRequests(true, key.path));
  CHECK(regDeleteValue(key.path, kGlobalTimerValue));
  CHECK(setGlobalTimerRequests(true, key.path));
  CHECK(setGlobalTimerRequests(false, key.path));
  CHECK(!regReadDword(key.path, kGlobalTimerValue));
#else
  CHECK(!setGlobalTimerRequests(true));
  CHECK(!setGlobalTimerRequests(false));
#endif
}

TEST_CASE("GlobalTimerResolutionRequests at the kernel key itself") {
  if (!isWindows)
    SKIP("no registry on Linux (covered by the case above)");
  // The prior state is recorded first, a monostate prev meaning the value was absent, so it can be
  // restored whatever happens below.
  const auto before = regRecord(kKernelKeyPath, kGlobalTimerValue, false);
  // A refused on is taken as a lack of rights for HKLM rather than as a failure.
  if (!setGlobalTimerRequests(true))
    SKIP("needs administrator rights for HKLM");
  CHECK(regReadDword(kKernelKeyPath, kGlobalTimerValue) == std::optional<std::uint32_t>(1));
  CHECK(setGlobalTimerRequests(false));
  const bool existed = !std::holds_alternative<std::monostate>(before.prev);
  // Off removes the value only if it was absent before; a value that existed must still be there.
  CHECK_EQ(regReadDword(kKernelKeyPath, kGlobalTimerValue).has_value(), existed);
  restoreRegRecords({before});
}

TEST_CASE("standby purge: done with the rights, refused without") {
  if (isWindows && runningUnderWine())
    SKIP("Wine stubs the standby-list purge: class 80 reports success without rights or effect");
  // The purge must succeed exactly when the process is an administrator.
  CHECK_EQ(purgeStandbyList(), isAdmin());
}

TEST_CASE("RAM cleaner: trims other processes and reports a figure") {
#ifdef _WIN32
  // The child is another process with a settled working set, so a trim by cleanRam shows up as a
  // smaller figure.
  IdleChild child;
  const std::size_t before = child.workingSet();
  const std::uint64_t freed = cleanRam();
  const auto total = memoryStatus();
  CHECK(total.has_value());
  // The freed figure can never exceed total RAM; this runs before the Wine skip, so it is checked
  // there as well.
  CHECK(freed <= total->totalBytes);
  if (runningUnderWine())
    SKIP("Wine stubs working-set trimming");
  CHECK(child.workingSet() < before);
#else
  if (!isAdmin()) {
    // Without root, cleanRam must throw, and its message must contain the expected permission
    // text.
    CHECK(thrown([] { cleanRam(); }).find("sem permissão") != std::string::npos);
    return;
  }
  const auto total = memoryStatus();
  CHECK(total.has_value());
  CHECK(cleanRam() <= total->totalBytes);
#endif
}

TEST_MAIN()
