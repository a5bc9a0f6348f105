// Stands in for tidewell.exe in the setup program's test (Qt for Windows is
// not available to build the real one). Appends one line per event to the
// file named by TW_STANDIN_LOG:
//   "start <arguments>"        when it starts;
//   "exit"                     when it ends after --linger-ms N (it waits N ms
//                              first, like a program that is still running);
//   "update started|failed"    after --update <setup.exe> [--tray], which
//                              hands the setup over exactly as the updater
//                              does (tw::os::startInstaller) and then quits
//                              600 ms later, as the program does (later
//                              with --linger-ms).
#include "tidewell/os/installer.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line) {
  const char* log = std::getenv("TW_STANDIN_LOG");
  if (!log || !*log)
    return;
  if (std::FILE* f = std::fopen(log, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

} // namespace

int main(int argc, char** argv) {
  std::string line = "start";
  long lingerMs = 0;
  std::string setup;
  bool tray = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    line += " " + arg;
    if (arg == "--linger-ms" && i + 1 < argc)
      lingerMs = std::atol(argv[i + 1]);
    else if (arg == "--update" && i + 1 < argc)
      setup = argv[i + 1];
    else if (arg == "--tray")
      tray = true;
  }
  say(line);
  if (!setup.empty()) {
    const tw::os::InstallerStart start = tw::os::startInstaller(setup, tray, "");
    say(start.started ? "update started" : "update failed: " + start.error);
    if (lingerMs == 0)
      lingerMs = 600;
  }
  if (lingerMs > 0) {
    ::Sleep(static_cast<DWORD>(lingerMs));
    say("exit");
  }
  return 0;
}
