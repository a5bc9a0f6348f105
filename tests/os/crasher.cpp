// Installs the crash handler, then dies on purpose:
//   tw_crasher <data dir> <how> <info file>
// how: "null" writes through a null pointer, "overflow" recurses until the
// stack runs out, "library" has the system's library raise the fault (abort()
// on Linux, RaiseException on Windows).
// Before dying it writes to <info file> the offset, from its own load
// address, of the function that faults, in hexadecimal.
#include "crasher.h"

#include "tidewell/os/crashhandler.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include "tidewell/os/win/wide.h"

#include <windows.h>

#include <shellapi.h>
#else
#include <cstdlib>
#include <dlfcn.h>
#include <sys/resource.h>
#endif

namespace {

// --- the platform's part ---------------------------------------------------------
#ifdef _WIN32
// main()'s argv is in the ANSI code page; the wide command line is not.
std::vector<std::string> argumentsUtf8(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide)
    return out;
  for (int i = 1; i < n; ++i)
    out.push_back(tw::os::win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::uintptr_t ownImageBase() {
  return reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
}

// Raised inside kernelbase.dll.
[[noreturn]] void faultInSystemLibrary() {
  ::RaiseException(tw::ostest::kRaisedCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  ::ExitProcess(1); // not reached: the exception is not continuable
}

void prepareToCrash() {
  // No error dialog if the handler were missing: the test would wait on it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}
#else
std::vector<std::string> argumentsUtf8(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// Where the loader mapped the start of the executable's file.
std::uintptr_t ownImageBase() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&ownImageBase), &info) == 0)
    return 0;
  return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// SIGABRT, raised in the C library.
[[noreturn]] void faultInSystemLibrary() {
  std::abort();
}

// A runaway recursion overflows soon, and no core file is left behind.
void prepareToCrash() {
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0) {
    stack.rlim_cur = 1024 * 1024;
    ::setrlimit(RLIMIT_STACK, &stack);
  }
}
#endif

// --- the crash ---------------------------------------------------------------------

volatile int* volatile g_nowhere = nullptr;
volatile bool g_stop = false;

// The sanitizer's null check would end the process in its own way first.
[[gnu::noinline, gnu::no_sanitize("null")]] int writeThroughNull() {
  *g_nowhere = 42;
  return 1;
}

[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (g_stop)
    return depth;
  return recurse(depth + 1) + pad[0];
}

[[gnu::noinline]] int crash(const std::string& how) {
  // Every call is followed by work of its own, so this frame stays on the stack.
  int r = 0;
  if (how == "null")
    r = writeThroughNull();
  else if (how == "overflow")
    r = recurse(0);
  else if (how == "library")
    faultInSystemLibrary();
  return r + 1;
}

bool writeInfo(const std::string& path, const std::string& how) {
  std::uintptr_t fn = 0;
  if (how == "null")
    fn = reinterpret_cast<std::uintptr_t>(&writeThroughNull);
  else if (how == "overflow")
    fn = reinterpret_cast<std::uintptr_t>(&recurse);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f)
    return false;
  std::fprintf(f, "%llx\n", static_cast<unsigned long long>(fn ? fn - ownImageBase() : 0));
  return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
  const auto args = argumentsUtf8(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: tw_crasher <data dir> <null|overflow|library> <info file>\n");
    return 2;
  }
  tw::os::installCrashHandler(args[0]);
  if (!writeInfo(args[2], args[1]))
    return 3;
  prepareToCrash();
  const int r = crash(args[1]);
  std::printf("still alive (%d)\n", r);
  return 4; // an unknown way to crash, or a crash that did not happen
}
