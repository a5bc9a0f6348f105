#pragma once
// Handing a downloaded and verified update over to what replaces the
// program: our own setup program on Windows, the package manager on Linux.
// The caller quits right after a successful start.
#include <string>

namespace tw::os {

// How this copy of the program was installed, which decides how it updates.
enum class InstallKind {
  Installer,     // Windows: our own setup program replaces it (run with /S)
  DebianPackage, // Linux: the package manager owns the executable
  Unmanaged,     // built or unpacked by hand: it cannot update itself
};

// The kind of the running executable.
InstallKind installKind();

// The same decision for a given executable path and package database root.
// Linux: DebianPackage when the path is a whole line of
// <dpkgInfoDir>/tidewell.list (the running program uses "/var/lib/dpkg/info"),
// Unmanaged otherwise, also when the list cannot be read. Windows: always
// Installer.
InstallKind installKindFor(const std::string& executablePath, const std::string& dpkgInfoDir);

struct InstallerStart {
  bool started = false;
  long long pid = 0; // the process started (see startInstaller)
  std::string error; // English, for the log; empty when started
};

// Starts the verified update at `path`, detached from this process, which
// is about to quit. `expectedSha256` is the SHA-256, 64 lower-case hex
// digits, of the bytes the caller verified.
// Windows: runs the installer `path` with "/S" and, when toTray, "/autotray";
// no console, no inherited handles, its own folder as working directory;
// relaunchExe and expectedSha256 are unused (the installer starts the
// program again). pid is the installer's.
// Linux: nothing is started without a well-formed expectedSha256 or when
// /usr/bin/pkexec (never looked up on PATH) is missing. Otherwise runs, in a
// session of its own with the null device as standard input and output, a
// shell that starts
//   /usr/bin/pkexec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin
//       /bin/sh -c <script> tidewell-update <expectedSha256>
// with the package, opened by that shell, as its standard input, and then
// replaces itself with `relaunchExe` (plus "--tray" when toTray) whether or
// not the install went through. With the administrator's consent the script
// runs as root in that fixed environment: it copies its standard input (at
// most 512 MiB) into a folder it makes with mktemp -d under /var/cache
// (root's, mode 0700), checks that the copy's SHA-256 is expectedSha256,
// hands only that copy to "/usr/bin/dpkg -i" and removes the folder, so a
// package changed after the caller's check is never installed. Every value
// travels as its own argument, never inside shell text. pid is the shell's,
// which becomes the program started again; it is not a child of ours
// (nothing to reap).
InstallerStart startInstaller(const std::string& path, bool toTray, const std::string& relaunchExe,
                              const std::string& expectedSha256 = {});

// Test seam: the program run instead of /usr/bin/pkexec on Linux; empty
// restores /usr/bin/pkexec. Unused on Windows.
void setPkexecForTesting(const std::string& path);

} // namespace tw::os
