/*
 * Tests runQuietly on real child processes started through the platform shell. The cases cover
 * exit codes, death by a signal, a program that cannot be found and a time limit being hit, and a
 * table of quoting cases covers quoteWindowsArgument.
 */
#include "harness.h"

#include "tidewell/os/command.h"
#include "tidewell/os/platform.h"

using tw::os::runQuietly;

namespace {

// A shell command: exit codes and a process that hangs, on either platform.
std::vector<std::string> shell(const std::string& command) {
  // Using cmd /c on Windows and sh -c elsewhere lets one command string such as "exit 3" give the
  // same exit code on both platforms.
  if (tw::os::isWindows)
    return {"cmd", "/c", command};
  return {"sh", "-c", command};
}

} // namespace

TEST_CASE("the exit code comes back") {
  const auto ok = runQuietly(shell("exit 0"), 20000);
  CHECK(ok.started);
  CHECK(ok.succeeded());
  const auto three = runQuietly(shell("exit 3"), 20000);
  CHECK(three.started);
  CHECK(!three.timedOut);
  CHECK_EQ(three.exitCode, 3);
  CHECK(!three.succeeded());
}

TEST_CASE("a program killed by a signal says which") {
  if (tw::os::isWindows)
    throw tw::ostest::Skip{"Windows ends processes with exit codes, not signals"};
  // The shell sends SIGKILL to itself, so there is no exit code: exitCode is -1 and signal holds
  // 9.
  const auto r = runQuietly(shell("kill -9 $$"), 20000);
  CHECK(r.started);
  CHECK(!r.timedOut);
  CHECK_EQ(r.exitCode, -1);
  CHECK_EQ(r.signal, 9);
  CHECK(!r.succeeded());
}

TEST_CASE("a program that does not exist is reported as not started") {
  const auto r = runQuietly({"tidewell-no-such-program-here"}, 5000);
  CHECK(!r.started);
  CHECK(!r.succeeded());
}

TEST_CASE("a program past its time limit is killed") {
  // Both commands run far longer than the 300 ms limit, so only the kill can end them in time.
  const auto r = runQuietly(tw::os::isWindows ? std::vector<std::string>{"ping", "-n", "30", "127.0.0.1"}
                                              : std::vector<std::string>{"sleep", "30"},
                            300);
  CHECK(r.started);
  CHECK(r.timedOut);
  CHECK(!r.succeeded());
}

TEST_CASE("arguments are quoted for a Windows command line") {
  using tw::os::quoteWindowsArgument;
  CHECK_EQ(quoteWindowsArgument("plain"), std::string("plain"));
  CHECK_EQ(quoteWindowsArgument(""), std::string("\"\""));
  CHECK_EQ(quoteWindowsArgument("two words"), std::string("\"two words\""));
  CHECK_EQ(quoteWindowsArgument("say \"hi\""), std::string("\"say \\\"hi\\\"\""));
  // A trailing backslash is doubled so that it does not escape the closing quote.
  CHECK_EQ(quoteWindowsArgument("C:\\Program Files\\"), std::string("\"C:\\Program Files\\\\\""));
  // Backslashes that are not followed by a quote are kept as they are.
  CHECK_EQ(quoteWindowsArgument("a\\\\b c"), std::string("\"a\\\\b c\""));
  // An argument without a space or a quote gets no quotes.
  CHECK_EQ(quoteWindowsArgument("no\\quote"), std::string("no\\quote"));
}

TEST_MAIN()
