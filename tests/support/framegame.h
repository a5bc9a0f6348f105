#pragma once
// Test support for the replay buffer: a stand-in game, the OS-layer tests'
// frame window (a real X11 window of another process cycling through a
// palette) started under an executable name of the test's choosing, and the
// test's own X server to show it on.
#include "tests/os/harness.h"
#include "tests/os/linux/tempdir.h"
#include "tests/os/linux/xvfbserver.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <memory>
#include <string>

namespace tw::test {

// The frame window at `windowProgram`, run as a file named `exe` (a hard link
// or a copy: a process is named by its executable's file, which a symbolic
// link would not change); true once it shows its first frame.
inline bool startFrameGame(QProcess& game, const QString& windowProgram, const QString& exe) {
  const QFileInfo at(exe);
  if (ostest::namedCopy(windowProgram.toStdString(), at.absolutePath().toStdString(),
                        at.fileName().toStdString())
          .empty())
    return false;
  game.start(exe, {"--size", "320x240", "--period-ms", "400"});
  return game.waitForStarted() && game.waitForReadyRead(10000) && game.readLine().trimmed() == "ready";
}

// A private Xvfb (DISPLAY points at it while it lives); null with the reason
// when Xvfb is not installed.
inline std::unique_ptr<ostest::XvfbServer> startXServer(std::string& whyNot) {
  try {
    return std::make_unique<ostest::XvfbServer>();
  } catch (const ostest::Skip& s) {
    whyNot = s.reason;
    return nullptr;
  }
}

} // namespace tw::test
