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

// What a program printed, with how it ended.
struct CommandOutput {
  CommandResult result;
  std::string out; // standard output, as the program wrote it (at most 1 MiB kept)
  std::string err; // standard error, likewise
};

// Runs a program with its standard input on the null device, collecting its
// output, without a console window. argv[0] is looked up on the PATH, in
// the PATH's order (Windows: also with ".exe" appended). The program is
// killed at timeoutMs.
CommandOutput runCaptured(const std::vector<std::string>& argv, int timeoutMs);

// The tweaks' command runner: `program` with `args`, at most 20 s. Returns
// its standard output converted to UTF-8 (Windows: from the local 8-bit code
// page). Throws "<program> não iniciou", "<program> estourou o tempo limite"
// or, for an exit code other than 0, "<program> falhou (<code>): <standard
// error and output, trimmed>".
std::string runCmd(const std::string& program, const std::vector<std::string>& args);

// PowerShell without a profile: runCmd("powershell", {"-NoProfile",
// "-Command", script}).
std::string runPowerShell(const std::string& script);

// A UTF-8 text made safe inside a double-quoted PowerShell string: a backtick
// goes before every backtick, dollar sign and double quote, including the
// typographic quotes PowerShell also takes as quotes (U+2018..U+201B,
// U+201C..U+201E).
std::string psQuote(const std::string& text);

// One argument quoted for a Windows command line as the C runtime and
// CommandLineToArgvW split it again (backslashes doubled only before a
// quote). Exposed for tests; used by the Windows half.
std::string quoteWindowsArgument(const std::string& argument);

} // namespace tw::os
