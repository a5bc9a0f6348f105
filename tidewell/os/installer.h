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
// is about to quit.
// Windows: runs the installer `path` with "/S" and, when toTray, "/autotray";
// no console, no inherited handles, its own folder as working directory;
// relaunchExe is unused (the installer starts the program again). pid is
// the installer's.
// Linux: runs, in a session of its own with the null device as standard
// input and output, a shell that installs the package through polkit
// ("pkexec /usr/bin/dpkg -i -- <path>", pkexec looked up on PATH) and then
// replaces itself with `relaunchExe` (plus "--tray" when toTray) whether or
// not the install went through. Every value travels as its own argument,
// never inside shell text. pid is that shell's, which becomes the program
// started again; it is not a child of ours (nothing to reap).
InstallerStart startInstaller(const std::string& path, bool toTray, const std::string& relaunchExe);

} // namespace tw::os
