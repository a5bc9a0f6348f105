// Installs the crash handler, then dies on purpose:
//   tw_crasher <data dir> <how> <info file>
// how: "null" writes through a null pointer, "overflow" recurses until the
// stack runs out, "library" has the system's library raise the fault (abort()
// on Linux, RaiseException on Windows).
// Before dying it writes to <info file> the offset, from its own load
// address, of the function that faults, in hexadecimal.
#include "crashrun.h"

#include "tidewell/os/crashhandler.h"

#include <cstdio>
#include <string>

namespace {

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
    tw::ostest::faultInSystemLibrary();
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
  std::fprintf(f, "%llx\n", static_cast<unsigned long long>(fn ? fn - tw::ostest::ownImageBase() : 0));
  return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
  const auto args = tw::ostest::argumentsUtf8(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: tw_crasher <data dir> <null|overflow|library> <info file>\n");
    return 2;
  }
  tw::os::installCrashHandler(args[0]);
  if (!writeInfo(args[2], args[1]))
    return 3;
  tw::ostest::prepareToCrash();
  const int r = crash(args[1]);
  std::printf("still alive (%d)\n", r);
  return 4; // an unknown way to crash, or a crash that did not happen
}
