#include "harness.h"

#include "tidewell/os/discordipc.h"
#include "tidewell/os/platform.h"

#include <cstdlib>
#include <list>

using tw::os::discordIpcEndpoints;

namespace {

// putenv keeps the pointer it is given, so the strings live to the end.
void putEnv(const std::string& name, const std::string& value) {
  static std::list<std::string> kept;
  kept.push_back(name + "=" + value);
  ::putenv(kept.back().data());
}

std::vector<std::string> tenIn(const std::string& dir) {
  std::vector<std::string> out;
  for (int n = 0; n < 10; ++n)
    out.push_back(dir + "/discord-ipc-" + std::to_string(n));
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v)
    s += e + "\n";
  return s;
}

} // namespace

TEST_CASE("Windows: the ten pipe names in order") {
  if (!tw::os::isWindows)
    SKIP("the pipe names are the Windows endpoints");
  std::vector<std::string> expected;
  for (int n = 0; n < 10; ++n)
    expected.push_back("discord-ipc-" + std::to_string(n));
  CHECK_EQ(joined(discordIpcEndpoints()), joined(expected));
}

TEST_CASE("Linux: folder by folder, ten sockets each, empty and repeated folders skipped") {
  if (tw::os::isWindows)
    SKIP("socket paths are the Linux endpoints");
  putEnv("XDG_RUNTIME_DIR", "/run/user/4242/");
  putEnv("TMPDIR", "/var/tmp/tw");
  putEnv("TMP", "");
  putEnv("TEMP", "/var/tmp/tw/"); // the same folder as TMPDIR
  std::vector<std::string> expected;
  for (const char* dir : {"/run/user/4242", "/run/user/4242/app/com.discordapp.Discord",
                          "/run/user/4242/snap.discord", "/var/tmp/tw", "/tmp"}) {
    const auto ten = tenIn(dir);
    expected.insert(expected.end(), ten.begin(), ten.end());
  }
  CHECK_EQ(joined(discordIpcEndpoints()), joined(expected));

  // Read again on every call: without a runtime folder only the temporary
  // ones are left, and /tmp named twice counts once.
  putEnv("XDG_RUNTIME_DIR", "");
  putEnv("TMPDIR", "/tmp");
  putEnv("TEMP", "");
  CHECK_EQ(joined(discordIpcEndpoints()), joined(tenIn("/tmp")));
}

TEST_MAIN()
