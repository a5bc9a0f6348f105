#pragma once
// Runs a program quietly and waits for it: no console window, no output,
// a time limit. The one way this program runs a system tool whose result is
// only its exit status.
#include <string>
#include <vector>

namespace tw::os {

struct CommandResult {
  bool started = false;  // false: the program could not be run
  bool timedOut = false; // killed at the time limit
  int exitCode = -1;     // -1 unless it exited by itself (Windows: also a crash's exception code)
  int signal = 0;        // Linux: the signal that ended it, 0 otherwise
  bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

// argv[0] is looked up on the PATH. Standard input, output and error are the
// null device.
CommandResult runQuietly(const std::vector<std::string>& argv, int timeoutMs);

// One argument quoted for a Windows command line as the C runtime and
// CommandLineToArgvW split it again (backslashes doubled only before a
// quote). Exposed for tests; used by the Windows half.
std::string quoteWindowsArgument(const std::string& argument);

} // namespace tw::os
