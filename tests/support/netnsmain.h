#pragma once
// Test support: the main of a test that runs inside a network namespace.
// Without root, or when the topology cannot be made or its namespace joined,
// the test still runs and its cases skip with the reason.
#include <QCoreApplication>
#include <QString>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>

namespace tw::test {

struct NetnsMain {
  QString needsRoot;   // the skip reason when not run as root
  QString unavailable; // ... when the topology cannot be made
  QString cannotEnter; // ... when its namespace cannot be joined
  std::function<bool()> create;
  std::function<QString()> netns; // the namespace to join, once created
  std::function<void()> destroy;
};

// Makes the topology, joins its namespace, runs `Test`, removes the topology.
// `ready` and `skip` are what the test's cases check.
template <class Test>
int runInNetns(int argc, char** argv, const NetnsMain& main, bool& ready, QString& skip) {
  if (::geteuid() != 0) {
    skip = main.needsRoot;
  } else if (!main.create()) {
    skip = main.unavailable;
  } else {
    // Joined before any thread exists, so every thread, socket and child
    // process of the test lives there.
    const int fd = ::open(("/run/netns/" + main.netns().toStdString()).c_str(), O_RDONLY);
    ready = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
      ::close(fd);
    if (!ready)
      skip = main.cannotEnter;
  }
  int rc;
  {
    QCoreApplication app(argc, argv);
    Test test;
    rc = QTest::qExec(&test, argc, argv);
  }
  main.destroy();
  return rc;
}

} // namespace tw::test
