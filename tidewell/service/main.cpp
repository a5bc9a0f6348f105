// tidewell-engine: the privileged service that runs boosts for the window
// (see engineservice.h). Started by systemd through its socket unit, which
// hands over the listening socket, or by hand (as root, for tests and
// development) with --listen PATH. It reads nothing from the environment
// besides systemd's socket hand-over.
#include "engineservice.h"

#include "tidewell/os/termination.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The first socket systemd passed to this process, or -1.
int systemdSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != long(::getpid()) || std::strtol(fds, nullptr, 10) < 1)
    return -1;
  return 3; // SD_LISTEN_FDS_START
}

} // namespace

int main(int argc, char* argv[]) {
  qSetMessagePattern(QStringLiteral("%{message}"));
  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("tidewell-engine"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Runs the boosts of local users for the Tidewell window."));
  parser.addHelpOption();
  const QCommandLineOption listen(QStringLiteral("listen"),
                                  QStringLiteral("Listen on this socket path instead of systemd's socket."),
                                  QStringLiteral("path"));
  parser.addOption(listen);
  parser.process(app);

  tw::EngineService service;
  const int inherited = systemdSocket();
  const bool listening = parser.isSet(listen) ? service.listenOnPath(parser.value(listen))
                         : inherited >= 0     ? service.listenOnDescriptor(inherited)
                                              : false;
  if (!listening) {
    if (!parser.isSet(listen) && inherited < 0)
      qCritical("service: no socket: start it through tidewell-engine.socket or with --listen PATH");
    return 1;
  }
  // SIGTERM (systemctl stop, shutdown) ends every boost and removes its rules.
  if (const int fd = tw::os::terminationRequestFd(); fd >= 0) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  }
  qInfo("service: tidewell-engine ready");
  return app.exec();
}
