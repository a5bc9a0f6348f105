// Process names by id, on every platform.
#include "harness.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/processes.h"

TEST_CASE("the running test knows its own executable name") {
  // Only on Windows does the expected name end in .exe.
  const std::string expected = tw::os::isWindows ? "tst_os_processes.exe" : "tst_os_processes";
  CHECK_EQ(tw::os::processName(tw::os::currentProcessId()), expected);
}

TEST_CASE("no process, no name") {
  // Both id 0 and an id that no running process uses give an empty name.
  CHECK_EQ(tw::os::processName(0), std::string());
  CHECK_EQ(tw::os::processName(0x7ffffff0u), std::string());
}

TEST_CASE("executable names are the last path component, lower-cased") {
  struct Row {
    const char* path;
    const char* name;
  };
  // Both separator kinds split components even when mixed, ASCII letters are lower-cased, and a
  // trailing separator or an empty path yields an empty name.
  const Row rows[] = {
      {"C:\\Games\\CS2.exe", "cs2.exe"},
      {"/usr/bin/Game", "game"},
      {"Z:/mixed\\Path/To\\FakeGame.EXE", "fakegame.exe"},
      {"plain", "plain"},
      {"trailing\\", ""},
      {"", ""},
      {"C:\\Jogos\\Ação.exe", "ação.exe"}, // non-ASCII bytes stay as they are
  };
  for (const Row& r : rows)
    CHECK_EQ(tw::os::executableNameFromPath(r.path), std::string(r.name));
}

TEST_MAIN()
