#include "harness.h"

#include "tidewell/os/platform.h"
#include "tidewell/os/priority.h"
#include "tidewell/os/processes.h"

#include <chrono>
#include <thread>

TEST_CASE("this process is listed under its executable name") {
  const auto self = tw::os::currentProcessId();
  bool found = false;
  for (const auto& p : tw::os::runningProcesses()) {
    if (p.pid == self) {
      found = true;
      CHECK_EQ(p.name, std::string(tw::os::isWindows ? "tst_os_priority.exe" : "tst_os_priority"));
    }
  }
  CHECK(found);
}

TEST_CASE("priority is read back as set and restored") {
  const auto self = tw::os::currentProcessId();
  const auto before = tw::os::processPriority(self);
  CHECK(before.has_value());
  // Lowering is allowed to every user; raising may need privileges.
  const int lower = tw::os::isWindows ? 0x4000 /* below normal */ : *before + 1;
  CHECK(tw::os::setProcessPriority(self, lower));
  const auto now = tw::os::processPriority(self);
  if (tw::os::runningUnderWine() && now != lower)
    SKIP("process priorities are stubs under Wine");
  CHECK_EQ(*now, lower);
  tw::os::setProcessPriority(self, *before);
}

TEST_CASE("a process that does not exist has no priority") {
  CHECK(!tw::os::processPriority(0x7ffffff0u).has_value());
  CHECK(!tw::os::setProcessPriority(0x7ffffff0u, 0));
  CHECK(!tw::os::processStartTime(0x7ffffff0u).has_value());
}

// The start time tells this process from a later one with its number.
TEST_CASE("a process has one start time") {
  const auto self = tw::os::currentProcessId();
  const auto started = tw::os::processStartTime(self);
  CHECK(started.has_value());
  CHECK(*started > 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CHECK_EQ(*tw::os::processStartTime(self), *started);
}

// The packet path raises its own threads only: the game's share of the CPU
// against the rest of the machine is the process priority's business.
TEST_CASE("raising a thread leaves the process priority alone") {
  const auto self = tw::os::currentProcessId();
  const auto before = tw::os::processPriority(self);
  CHECK(before.has_value());
  bool raised = false;
  std::thread([&] { raised = tw::os::raiseCurrentThreadPriority(); }).join();
  if (!raised)
    SKIP("no right to raise a thread here");
  CHECK_EQ(*tw::os::processPriority(self), *before);
}

TEST_MAIN()
