// Captured runs of system tools and the tweaks' runner on top of them, with
// fake tools first on PATH; PowerShell quoting.
#include "faketools.h"

#include "tidewell/os/command.h"
#include "tidewell/os/platform.h"

#include <chrono>
#include <filesystem>

using namespace tw::os;
using tw::ostest::FakeTools;
using tw::ostest::listed;
using tw::ostest::thrown;
namespace fs = std::filesystem;

namespace {

// The copied fake tool needs the executable suffix on Windows for PATH lookup to find it.
const std::string kExe = isWindows ? ".exe" : "";

std::string fakeTool() {
  return tw::ostest::hostPath(TW_FAKE_TOOL);
}

} // namespace

TEST_CASE("the runner returns the output and passes every argument intact") {
  FakeTools fakes;
  // The arguments include a space, embedded quotes and an empty string; the fake answers only when
  // the call matches them.
  fakes.answer("powercfg", {"/query", "a b", "\"q\"", ""}, 0, "linha 1\nlinha 2\n");
  CHECK_EQ(runCmd("powercfg", {"/query", "a b", "\"q\"", ""}), std::string("linha 1\nlinha 2\n"));
  const std::string script = "Set-Thing -Name \"a `$b\" -Value 'c' | Out-Null; $x -join ';'";
  // The script reaches powershell as a single -Command argument after -NoProfile, unchanged, as
  // the listing below expects.
  runPowerShell(script);
  // Each argument is listed in its own brackets, so an empty one shows as [] instead of vanishing.
  CHECK_EQ(listed(fakes.runs()),
           "[powercfg][/query][a b][\"q\"][]\n[powershell][-NoProfile][-Command][" + script + "]\n");
}

TEST_CASE("the runner's failures read as the user sees them") {
  FakeTools fakes;
  // Exit code 3, with stdout and stderr both carrying padding and line breaks.
  fakes.answer("fsutil", {"*"}, 3, "  saída do programa\n", "\r\nerro grave  \n");
  fakes.answer("netsh", {"*"}, 1);
  // The message is the tool name, the exit code in parentheses, then stderr and stdout, each
  // trimmed, joined by one space.
  CHECK_EQ(thrown([] { runCmd("fsutil", {"behavior"}); }),
           std::string("fsutil falhou (3): erro grave saída do programa"));
  // With no output at all, nothing follows the colon.
  CHECK_EQ(thrown([] { runCmd("netsh", {}); }), std::string("netsh falhou (1): "));
  // A program not on PATH reports that it did not start, with no exit code.
  CHECK_EQ(thrown([] { runCmd("tidewell-no-such-tool", {"x"}); }),
           std::string("tidewell-no-such-tool não iniciou"));
}

TEST_CASE("the runner gives up after 20 seconds") {
  tw::ostest::Scratch scratch("runcmd-slow");
  // The fake tool is copied under a new name so runCmd can find it through PATH and make it sleep.
  fs::copy_file(fakeTool(), scratch.root / ("twslow" + kExe));
  tw::ostest::EnvVar path("PATH", scratch.root.string() + tw::ostest::kPathSeparator +
                                      tw::ostest::getEnv("PATH").value_or(""));
  const auto started = std::chrono::steady_clock::now();
  CHECK_EQ(thrown([] {
             runCmd("twslow", {"sleep", "60000"});
           }),
           std::string("twslow estourou o tempo limite"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The 19 to 40 second window brackets the 20-second limit with room for slow machines.
  CHECK(took >= std::chrono::seconds(19));
  CHECK(took < std::chrono::seconds(40));
}

TEST_CASE("a captured program is killed at its time limit") {
  const auto started = std::chrono::steady_clock::now();
  // The limit of 300 must stop the sleeping program well within the 15 seconds checked below.
  const CommandOutput r = runCaptured({fakeTool(), "sleep", "60000"}, 300);
  CHECK(r.result.started);
  CHECK(r.result.timedOut);
  CHECK(!r.result.succeeded());
  CHECK(std::chrono::steady_clock::now() - started < std::chrono::seconds(15));
}

TEST_CASE("a talkative program fills both pipes without blocking; 1 MiB of each is kept") {
  // 3 << 20 asks for 3 MiB on each stream; of each, only 1 << 20 bytes (1,048,576) may be kept,
  // and the run must still finish.
  const CommandOutput r = runCaptured({fakeTool(), "spew", std::to_string(3 << 20)}, 60000);
  CHECK(r.result.succeeded());
  CHECK_EQ(r.out.size(), std::size_t(1) << 20);
  CHECK_EQ(r.err.size(), std::size_t(1) << 20);
  CHECK_EQ(r.out.find_first_not_of('o'), std::string::npos);
  CHECK_EQ(r.err.find_first_not_of('e'), std::string::npos);
  // A program that cannot be found gives started false instead of an exception.
  const CommandOutput none = runCaptured({"tidewell-no-such-tool"}, 5000);
  CHECK(!none.result.started);
}

TEST_CASE("a bare program name is looked up in the PATH's order") {
  tw::ostest::Scratch scratch("runcmd-path");
  const fs::path first = scratch.root / "first", second = scratch.root / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::copy_file(fakeTool(), first / ("twprobe" + kExe));
  fs::copy_file(fakeTool(), second / ("twprobe" + kExe));
  const std::string rest = tw::ostest::getEnv("PATH").value_or("");
  const char sep = tw::ostest::kPathSeparator;
  {
    tw::ostest::EnvVar path("PATH", first.string() + sep + second.string() + sep + rest);
    // The "where" command prints the tool's own path, so the folder listed first on PATH must win.
    CHECK_EQ(runCaptured({"twprobe", "where"}, 20000).out, (first / ("twprobe" + kExe)).string());
  }
  {
    tw::ostest::EnvVar path("PATH", second.string() + sep + first.string() + sep + rest);
    CHECK_EQ(runCaptured({"twprobe", "where"}, 20000).out, (second / ("twprobe" + kExe)).string());
    if (isWindows) // the name with its extension is found too
      CHECK_EQ(runCaptured({"twprobe.exe", "where"}, 20000).out, (second / "twprobe.exe").string());
  }
  // A tool of the system is found on PATH before the system's own folder.
  FakeTools fakes;
  // The fake ipconfig sits first on PATH, so getting "fake\n" back shows it ran instead of the
  // system one.
  fakes.answer("ipconfig", {"/flushdns"}, 0, "fake\n");
  CHECK_EQ(runCmd("ipconfig", {"/flushdns"}), std::string("fake\n"));
}

TEST_CASE("console output arrives as UTF-8") {
  if (!isWindows)
    SKIP("Linux tools write UTF-8 already");
  // 0x87 is ç in every OEM code page of Latin-script Windows installations
  // (437, 850, 858, 860, 863, 865).
  tw::ostest::Scratch scratch("runcmd-oem");
  fs::copy_file(fakeTool(), scratch.root / "twoem.exe");
  tw::ostest::EnvVar path("PATH", scratch.root.string() + ";" + tw::ostest::getEnv("PATH").value_or(""));
  // The bytes are written raw to the console pipe and must come back converted to UTF-8.
  CHECK_EQ(runCmd("twoem", {"bytes", "87616f"}), std::string("çao"));
}

TEST_CASE("texts are made safe inside double-quoted PowerShell strings") {
  CHECK_EQ(psQuote("Ethernet 2"), std::string("Ethernet 2"));
  // Each of backtick, dollar, double quote and single quote gets a backtick in front; other
  // characters stay.
  CHECK_EQ(psQuote("a`b$c\"d'e"), std::string("a``b`$c`\"d`'e"));
  // Escaping only the dollar is enough to stop the subexpression from running.
  CHECK_EQ(psQuote("$(calc)"), std::string("`$(calc)"));
  // The typographic quotes PowerShell also ends a string with.
  for (const char* q : {"\u2018", "\u2019", "\u201A", "\u201B", "\u201C", "\u201D", "\u201E"})
    CHECK_EQ(psQuote(std::string("x") + q + "y"), std::string("x`") + q + "y");
  // Neighbours that are no quotes stay as they are.
  CHECK_EQ(psQuote("\u2017\u201F\u2026 ção"), std::string("\u2017\u201F\u2026 ção"));
  // Empty text stays empty.
  CHECK_EQ(psQuote(""), std::string());
}

TEST_MAIN()
