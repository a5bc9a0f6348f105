#pragma once
// The process's last-chance handler for fatal faults (an access violation, a
// stack overflow, an illegal instruction, abort() on Linux). It leaves a short
// record for the next start to report; it does not keep the process alive.
//
// The record, UTF-8, one fault per file:
//   Windows: "exception 0x<code> at 0x<address> in <frame>"
//            ("unknown exception" when the system gave no exception record)
//   Linux:   "signal <number> (<SIGNAME>) at 0x<address> in <frame>"
// where <address> is the faulting instruction's (on Linux: where the thread
// was when the signal came); then "\nstack: " and up to 24 frames, from the
// faulting one outwards, joined with " <- ". A frame is "<module file
// name>+0x<offset from the module's load address>", or "0x<address>" when no
// mapped module contains it. Numbers are lower-case hexadecimal.
//
// Linux: a signal handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; the
// process still dies of the signal afterwards. A stack overflow is caught on
// the thread that installed the handler (the alternate signal stack it runs
// on is per thread).
// Windows: the unhandled-exception filter; the process ends with the
// exception code and no error dialog. The record is written by a thread the
// installation starts, which waits idle for as long as the installing
// thread lives, so a thread with no stack left still gets its record.
#include <string>

namespace tw::os {

// Installs the process's last-chance handler for fatal faults. When the process
// dies of one, <dataDir>/crash.marker gets a one-record text describing it (and,
// on Windows, <dataDir>/crash.dmp a minidump). Call once, as early as possible.
void installCrashHandler(const std::string& dataDirUtf8);

} // namespace tw::os
