// Process entry: builds the application, prepares the data directory and log,
// decides how the UI renders, creates the long-lived objects in a fixed order
// and runs the event loop. Every long-lived object is a local here, so they
// are destroyed in reverse order when the loop returns.
#include "bootmarker.h"
#include "hud.h"
#include "options.h"
#include "qmllocation.h"
#include "rendering.h"
#include "singleinstance.h"
#include "tray.h"
#include "trustanchor.h"
#include "version.h"
#include "windowicon.h"

#include "tidewell/cloud/account.h"
#include "tidewell/cloud/reporter.h"
#include "tidewell/cloud/updater.h"
#include "tidewell/core/apibase.h"
#include "tidewell/core/datadir.h"
#include "tidewell/core/deviceid.h"
#include "tidewell/core/log.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/engine/servicepacketpath.h"
#include "tidewell/engine/serviceprotocol.h"
#include "tidewell/facade/backend.h"
#include "tidewell/os/admin.h"
#include "tidewell/os/crashhandler.h"
#include "tidewell/os/divert.h"
#include "tidewell/os/paths.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/shell.h"
#include "tidewell/os/sysinfo.h"
#include "tidewell/os/termination.h"
#include "tidewell/ui_qml/qml/backendtype.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(twPlugin)

int main(int argc, char* argv[]) {
  tw::os::removeCurrentDirFromDllSearch();
  QElapsedTimer clock;
  clock.start();
  tw::log::useAreaPrefix(); // also for what is said before the log file opens
  // Qt would load a plug-in or a library named on the command line.
  argc = tw::dropQtOptions(argc, argv);

  // The help needs no display; without one, a window cannot open: say so
  // instead of letting the platform plug-in abort.
  if (tw::asksForHelp(argc, argv)) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(tw::kAppName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(tw::kVersion));
    QCommandLineParser parser;
    tw::parseOptions(parser, app); // prints the help and exits
    return 0;
  }
  if (const QString problem = tw::displayProblem(); !problem.isEmpty()) {
    std::fprintf(stderr, "tidewell: %s\n", qUtf8Printable(problem));
    return 2;
  }

  QApplication app(argc, argv);
  tw::os::setAppUserModelId(tw::kAppName);
  // Data of an earlier version in ~/Tidewell moves to the XDG data folder
  // before anything opens a file there; said in the log once it is open.
  const QString moved = tw::migrateLegacyDataDir();
  // Before anything else can fail: a crash leaves a marker (and on Windows
  // a minidump) that the next start reports.
  tw::os::installCrashHandler(tw::dataDir().toStdString());
  // Caught from here on: a SIGTERM that arrives while the program is still
  // starting is answered once the event loop runs, like any later one.
  const int terminationFd = tw::os::terminationRequestFd();

  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QApplication::setApplicationName(QString::fromLatin1(tw::kAppName));
  QApplication::setApplicationDisplayName(QString::fromLatin1(tw::kAppName));
  QApplication::setApplicationVersion(QString::fromLatin1(tw::kVersion));
  // Matches the window to its desktop entry (icon, name) on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral("tidewell"));

  const QIcon icon = tw::loadWindowIcon();
  QApplication::setWindowIcon(icon);

  QCommandLineParser parser;
  const tw::Options options = tw::parseOptions(parser, app);

  const QString dataDir = tw::dataDir();
  QDir().mkpath(dataDir);
  // One copy per user: a second start brings the first one's window up and
  // leaves, before it touches the log or the stored login.
  tw::SingleInstance instance(dataDir);
  if (instance.claim(QCoreApplication::arguments().mid(1)) == tw::SingleInstance::Role::HandedOff) {
    std::printf("tidewell: já está aberto — a janela foi trazida para a frente\n");
    return 0;
  }
  tw::log::install(dataDir);
  const QString deviceId = tw::deviceId(dataDir);
  // The log's sink from here on; lives until the end of main.
  tw::Reporter reporter(tw::apiBase(), QString::fromLatin1(tw::kVersion), deviceId);

  qInfo("tidewell native %s starting (demo=%d)", tw::kVersion, options.demo ? 1 : 0);
  if (!moved.isEmpty())
    qCInfo(tw::lcCore, "%s", qUtf8Printable(moved));

  // A marker of this very version means the last start died before it had
  // run 15 s: render in software this time.
  const QString bootMarker = dataDir + QStringLiteral("/boot.marker");
  switch (tw::readBootMarker(bootMarker, QString::fromLatin1(tw::kVersion))) {
  case tw::BootMarkerVerdict::DiedEarly:
    qputenv("QT_QUICK_BACKEND", "software");
    qCInfo(tw::lcUi, "this build died early last boot — software rendering");
    break;
  case tw::BootMarkerVerdict::Stale:
    qCInfo(tw::lcUi, "stale boot marker from another build — ignoring");
    break;
  case tw::BootMarkerVerdict::None: break;
  }
  tw::writeBootMarker(bootMarker, QString::fromLatin1(tw::kVersion));
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [bootMarker] { QFile::remove(bootMarker); });
  QTimer::singleShot(15000, Qt::CoarseTimer, &app, [bootMarker] { QFile::remove(bootMarker); });

  // Firewall rules of a run that was killed mid-boost: nobody owns them any
  // more. Removed off the UI thread (it runs iptables). Without the network
  // rights the service keeps the rules, and cleans up after itself.
  const bool packetPathHere = tw::os::packetPathAllowed();
  if (packetPathHere)
    QThreadPool::globalInstance()->start([] {
      if (tw::os::removeDiversionLeftovers())
        qCInfo(tw::lcCapture, "removed the packet diversion rules an earlier run left behind");
    });

  const bool lowEnd = tw::applyLowEndRule(tw::os::logicalProcessorCount(), tw::os::totalPhysicalMemory());

  tw::installTrustAnchor(tw::trustAnchorPath());

  tw::Model model;
  model.load();
  reporter.setEnabled(model.sendReports);

  tw::Engine engine(model, options.demo ? 1.0 : 3.0);
  if (!packetPathHere) {
    // This window holds no network rights: the privileged service runs the
    // boost's packet path for this user. TIDEWELL_ENGINE_SOCKET points a
    // development copy at a service of its own.
    const QString socket = qEnvironmentVariableIsSet("TIDEWELL_ENGINE_SOCKET")
                               ? qEnvironmentVariable("TIDEWELL_ENGINE_SOCKET")
                               : QString::fromLatin1(tw::service::kSocketPath);
    engine.setPathFactory(
        [socket](std::shared_ptr<const tw::PacketPath::Settings> settings) {
          return std::make_unique<tw::ServicePacketPath>(socket, std::move(settings));
        },
        [socket] { return tw::ServicePacketPath::available(socket); });
  }
  // However the program ends, relayed connections still finishing after a
  // stop end with it, before the engine goes: quitting never waits for a
  // match. (The user's "Sair" asked first; a signal or the system's
  // shutdown does not ask.)
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &engine, [&engine] { engine.stopBoostNow(); });
#ifndef QT_NO_SESSIONMANAGER
  // Logging out or shutting down: the session manager may end the process
  // without the event loop returning.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &engine,
                   [&engine](QSessionManager&) { engine.stopBoostNow(); });
#endif

  qCInfo(tw::lcUi, "core up in %lld ms", static_cast<long long>(clock.elapsed()));
  // The account service, except in a demo that names no server of its own.
  std::unique_ptr<tw::Account> account;
  if (!options.demo || qEnvironmentVariableIsSet("TIDEWELL_API")) {
    account = std::make_unique<tw::Account>(tw::apiBase(), tw::trustAnchorPath());
  }
  reporter.checkPreviousCrash(dataDir);
  tw::Backend backend(model, engine, account.get(), options.demo);
  // Without a tray a window started hidden could never be opened.
  const bool trayAvailable = tw::Tray::canCreate(icon);
  backend.setTrayAvailable(trayAvailable);
  backend.setStartHidden(options.tray && trayAvailable);
  // The program may have moved since the logon start was made.
  backend.refreshAutostart();
  backend.setLowEnd(lowEnd);
  // The user's quit, once the facade has nothing to ask or was answered;
  // queued, so the tray's or the window's handler returns first.
  QObject::connect(&backend, &tw::Backend::quitConfirmed, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);

  tw::Updater updater(tw::apiBase(), QString::fromLatin1(tw::kVersion), tw::trustAnchorPath());
  backend.setUpdater(&updater);
  QObject::connect(&updater, &tw::Updater::quitRequested, &app,
                   [] { QTimer::singleShot(600, qApp, &QCoreApplication::quit); });
  QTimer::singleShot(6000, Qt::CoarseTimer, &updater, &tw::Updater::check);

  qCInfo(tw::lcUi, "pre-qml init done in %lld ms", static_cast<long long>(clock.elapsed()));

  const QString importPath =
      tw::locateQml(QFile::exists(QStringLiteral(":/tw/Main.qml")),
                    QString::fromStdString(tw::os::executableDir()), QDir::currentPath());
  if (importPath.isEmpty())
    qFatal("QML files not found");
  if (importPath.startsWith(QLatin1String("qrc:")))
    qCInfo(tw::lcUi, "qml loaded from embedded resources");
  else
    qCInfo(tw::lcUi, "qml loaded from %s", qUtf8Printable(importPath));

  QQmlApplicationEngine qml;
  qml.addImportPath(importPath);
  qml.addImportPath(QStringLiteral("qrc:/"));
  tw::exposeBackend(qml, backend);
  qml.setInitialProperties({{QStringLiteral("demo"), options.demo}});
  const QString mainQml = importPath + QStringLiteral("/Main.qml");
  qml.load(importPath.startsWith(QLatin1String("qrc:")) ? QUrl(mainQml) : QUrl::fromLocalFile(mainQml));
  if (qml.rootObjects().isEmpty()) {
    qCWarning(tw::lcUi, "Main.qml produced no root object");
    return 1;
  }
  qCInfo(tw::lcUi, "main window created at %lld ms", static_cast<long long>(clock.elapsed()));
  auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().constFirst());
  if (window) {
    window->setIcon(icon);
    tw::os::styleWindow(static_cast<std::uintptr_t>(window->winId()));
    if (tw::os::isWindows)
      qCInfo(tw::lcUi, "dwm attributes applied");
  }

  tw::Hud hud(backend, importPath);
  backend.setOverlay(&hud); // shown while a boost or a game runs, when enabled
  qCInfo(tw::lcUi, "hud view ready");

  std::unique_ptr<tw::Tray> tray;
  if (trayAvailable) {
    tray = std::make_unique<tw::Tray>(window, icon);
    tray->follow(backend);
    tray->start(options.tray);
  }

  instance.onArrival([&tray, window](const QStringList& arguments) {
    if (arguments.contains(QStringLiteral("--tray")))
      return; // the logon start of a copy that already runs: nothing to show
    qCInfo(tw::lcUi, "window shown for another start");
    if (tray)
      tray->openWindow();
    else if (window) {
      window->showNormal();
      window->raise();
      window->requestActivate();
    }
  });

  // SIGTERM at logout or a Ctrl+C ends the process without asking: the
  // boost ends at once, even with a match on the relay, then the loop
  // returns and every object is torn down in order.
  if (terminationFd >= 0) {
    auto* request = new QSocketNotifier(terminationFd, QSocketNotifier::Read, &app);
    QObject::connect(request, &QSocketNotifier::activated, &engine, [&engine] {
      qCInfo(tw::lcUi, "termination requested");
      engine.stopBoostNow();
      QCoreApplication::quit();
    });
  }

  qCInfo(tw::lcUi, "entering event loop");
  return app.exec();
}
