// The program-name rule of the traffic shaper on both platforms, and on
// Windows (under Wine) the exact PowerShell commands that make and remove
// the QoS policies, run against a fake powershell first on PATH.
#include "faketools.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/trafficshaper.h"

using tw::ostest::FakeTools;
using tw::ostest::listed;
using tw::ostest::thrown;

TEST_CASE("program names: plain executable names only, native names on Linux only") {
  struct Row {
    const char* name;
    bool windows, linux;
  };
  // Each row gives the expected answer on Windows and on Linux. Names without ".exe" are native
  // names, valid only on Linux. ".", "..", "" and ".exe" fail on both, as does any path separator,
  // double quote, dollar, backtick, semicolon, newline or byte above 0x7F. The last two rows bound
  // the stem: 64 letters before ".exe" pass, 65 fail.
  const Row rows[] = {
      {"steam.exe", true, true},
      {"Battle.net.EXE", true, true},
      {"my game-2_x.exe", true, true},
      {"..exe", true, true},
      {"steam", false, true},
      {"transmission-qt", false, true},
      {".", false, false},
      {"..", false, false},
      {"", false, false},
      {".exe", false, false},
      {"a/b.exe", false, false},
      {"..\\b.exe", false, false},
      {"a\"b.exe", false, false},
      {"a$b.exe", false, false},
      {"a`b.exe", false, false},
      {"a;b.exe", false, false},
      {"a\nb.exe", false, false},
      {"jogo\xc3\xa9.exe", false, false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.exe", true, true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.exe", false, false},
  };
  for (const Row& r : rows) {
    // isWindows picks the column, so the same table runs on both platforms.
    const bool want = tw::os::isWindows ? r.windows : r.linux;
    // The row's name goes into the failure so the broken case shows.
    if (tw::os::shaperNameValid(r.name) != want)
      throw tw::ostest::Failure{std::string("name rule wrong for [") + r.name + "]"};
  }
}

TEST_CASE("Windows: the policies are made and removed with exactly these commands") {
  if (!tw::os::isWindows)
    SKIP("the QoS policies are Windows's; Linux is tested in namespaces");
  FakeTools fakes;
  tw::os::limitProgram("a.exe", 2500000);
  tw::os::removeProgramLimit("a.exe");
  tw::os::markProgram("my game.exe");
  tw::os::removeProgramMark("my game.exe");
  // Each recorded run is printed as its arguments, each in brackets; the whole PowerShell command
  // is a single -Command argument.
  const std::string p = "[powershell][-NoProfile][-Command]";
  // Each policy is named after the program with a "Tidewell-" prefix, or "Tidewell-DSCP-" for
  // marks, and both names are double-quoted, so "my game.exe" keeps its space.
  CHECK_EQ(listed(fakes.runs()),
           p +
               "[New-NetQosPolicy -Name \"Tidewell-a.exe\" -AppPathNameMatchCondition \"a.exe\" "
               "-ThrottleRateActionBitsPerSecond 2500000 -PolicyStore ActiveStore | Out-Null]\n" +
               p +
               "[Remove-NetQosPolicy -Name \"Tidewell-a.exe\" -PolicyStore ActiveStore -Confirm:$false]\n" +
               p +
               "[New-NetQosPolicy -Name \"Tidewell-DSCP-my game.exe\" -AppPathNameMatchCondition "
               "\"my game.exe\" -DSCPAction 46 -PolicyStore ActiveStore | Out-Null]\n" +
               p +
               "[Remove-NetQosPolicy -Name \"Tidewell-DSCP-my game.exe\" -PolicyStore ActiveStore "
               "-Confirm:$false]\n");
}

TEST_CASE("Windows: a refused command is reported, a hostile name never reaches PowerShell") {
  if (!tw::os::isWindows)
    SKIP("the QoS policies are Windows's; Linux is tested in namespaces");
  FakeTools fakes;
  // The "*" matches any script: every PowerShell run exits with code 1 and prints "Policy exists"
  // on stderr.
  fakes.answer("powershell", {"-NoProfile", "-Command", "*"}, 1, "", "Policy exists");
  // The error message is the tool's name, its exit code and its stderr.
  CHECK_EQ(thrown([] { tw::os::limitProgram("a.exe", 1000000); }),
           std::string("powershell falhou (1): Policy exists"));
  CHECK_EQ(thrown([] { tw::os::removeProgramMark("a.exe"); }),
           std::string("powershell falhou (1): Policy exists"));
  // The refused runs above are cleared so the count below covers only the hostile names.
  fakes.clearRuns();
  for (const char* hostile :
       {"a\" ; Remove-Item C:\\ ; \".exe", "$(calc).exe", "a`\"b.exe", "..\\x.exe", ""}) {
    CHECK(thrown([hostile] { tw::os::limitProgram(hostile, 1000000); }) != "<none>");
    CHECK(thrown([hostile] { tw::os::removeProgramLimit(hostile); }) != "<none>");
    CHECK(thrown([hostile] { tw::os::markProgram(hostile); }) != "<none>");
    CHECK(thrown([hostile] { tw::os::removeProgramMark(hostile); }) != "<none>");
  }
  // No run at all shows that each name was refused before PowerShell was started.
  CHECK_EQ(fakes.runs().size(), std::size_t(0));
}

TEST_MAIN()
