#pragma once
// The platform parts of the crash-handler test and of the program it crashes
// (tests/os/linux/crashrun.cpp, tests/os/win/crashrun.cpp).
#include <cstdint>
#include <string>
#include <vector>

namespace tw::ostest {

// How a child process ended.
struct Ending {
  bool started = false;
  bool timedOut = false; // killed at the time limit
  bool exited = false;   // ended through exit with exitCode (on Windows also a crash: the exception code)
  std::uint32_t exitCode = 0;
  int signal = 0; // Linux: the signal that killed it
};

// Runs `program` with `args` (UTF-8) and waits for it to end.
Ending runToEnd(const std::string& program, const std::vector<std::string>& args, int timeoutMs);

// --- in the crasher ---

// The command line's arguments after the program name, UTF-8.
std::vector<std::string> argumentsUtf8(int argc, char** argv);

// Load address of the running executable: frames are named relative to it.
std::uintptr_t ownImageBase();

// Ends the process with a fault raised inside the system's own library:
// abort() on Linux (SIGABRT, raised in the C library), RaiseException with
// kRaisedCode on Windows (raised in kernelbase.dll).
[[noreturn]] void faultInSystemLibrary();
inline constexpr std::uint32_t kRaisedCode = 0xe0775701u;

// Makes a runaway recursion overflow soon and keeps a crash from leaving a
// core file behind.
void prepareToCrash();

} // namespace tw::ostest
