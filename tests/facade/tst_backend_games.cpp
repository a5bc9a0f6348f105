// The game library through the facade: the catalogue search marked with the
// games already listed, detection off the UI thread on a fixture Steam
// folder, and adding the catalogue's and this platform's executables.
#include "tidewell/facade/backend.h"

#include "tidewell/core/datadir.h"
#include "tidewell/os/platform.h"

#include "facaderig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace tw;
using tw::test::Rig;

namespace {

QVariantMap byName(const QVariantList& entries, const QString& name) {
  for (const QVariant& v : entries) {
    if (v.toMap().value("name").toString() == name)
      return v.toMap();
  }
  return {};
}

} // namespace

class TstBackendGames : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    qputenv("HOME", m_tmp.path().toUtf8());
    qputenv("APPDATA", (m_tmp.path() + "/appdata").toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
    const QString apps = m_tmp.path() + "/.steam/steam/steamapps";
    QVERIFY(QDir().mkpath(apps));
    QFile f(apps + "/appmanifest_730.acf");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter-Strike 2\"\n"
            "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Counter-Strike Global Offensive\"\n}\n");
  }

  void init() { QFile::remove(Model::configPath()); }

  void searchMarksListedGames() {
    Rig rig;
    Backend& b = *rig.backend;
    QVERIFY(b.addGame("Dota 2", "dota2.exe"));
    const QVariantList found = b.searchCatalog("  MOBA ");
    QVERIFY(!found.isEmpty());
    const QVariantMap dota = byName(found, "Dota 2");
    QCOMPARE(dota.value("exe").toString(), QString("dota2.exe"));
    QCOMPARE(dota.value("genre").toString(), QString("MOBA"));
    QCOMPARE(dota.value("added").toBool(), true);
    QCOMPARE(dota.value("img").toString(), QString()); // no cover image fetched
    const QString art = dataDir() + "/gameart";
    QVERIFY(QDir().mkpath(art));
    QFile cover(art + "/570.jpg");
    QVERIFY(cover.open(QIODevice::WriteOnly));
    cover.write("jpg");
    cover.close();
    const QVariantMap withArt = byName(b.searchCatalog("dota"), "Dota 2");
    QCOMPARE(withArt.value("img").toString(), QUrl::fromLocalFile(cover.fileName()).toString());
    const QVariantMap lol = byName(found, "League of Legends");
    QCOMPARE(lol.value("added").toBool(), false);
    QVERIFY(byName(found, "Counter-Strike 2").isEmpty());
    QCOMPARE(b.searchCatalog("").size(), 65);
    QVERIFY(b.searchCatalog("zzz nada").isEmpty());
  }

  void detectsSteamGameOffTheUiThread() {
    Rig rig;
    Backend& b = *rig.backend;
    QVERIFY(b.addGame("Counter-Strike 2", "cs2.exe"));
    QSignalSpy detected(&b, &Backend::detected);
    QSignalSpy progress(&b, &Backend::detectingChanged);
    b.detectGames();
    QVERIFY(b.detecting());
    b.detectGames(); // ignored while one runs
    QVERIFY(detected.wait(20000));
    QVERIFY(!b.detecting());
    QCOMPARE(detected.size(), 1);
    QCOMPARE(progress.size(), 2);
    const QVariantMap cs2 = byName(detected.first().at(0).toList(), "Counter-Strike 2");
    QCOMPARE(cs2.value("src").toString(), QString("Steam"));
    QCOMPARE(cs2.value("genre").toString(), QString("FPS"));
    // No compatibility prefix for it: on Linux the native build is offered,
    // which the listed Windows executable would not boost.
    QCOMPARE(cs2.value("exe").toString(), QString(os::isWindows ? "cs2.exe" : "cs2"));
    QCOMPARE(cs2.value("added").toBool(), os::isWindows);
    QVERIFY(b.addGame("Counter-Strike 2", cs2.value("exe").toString()));
    QCOMPARE(b.markAdded({cs2}).value(0).toMap().value("added").toBool(), true);
  }

  // "adicionado" only when the listed executable is the one the row would
  // boost; a catalogue row stands for its Windows and its native name.
  void addedMeansTheSameProcess_data() {
    QTest::addColumn<QString>("listed");
    QTest::addColumn<bool>("detected");
    QTest::addColumn<QString>("exe");
    QTest::addColumn<bool>("added");
    QTest::newRow("running native, Windows name listed") << "cs2.exe" << true << "cs2" << false;
    QTest::newRow("running native, native name listed") << "cs2" << true << "cs2" << true;
    QTest::newRow("case differs") << "CS2.EXE" << true << "cs2.exe" << true;
    QTest::newRow("catalogue row, native name listed") << "cs2" << false << "cs2.exe" << true;
  }
  void addedMeansTheSameProcess() {
    QFETCH(QString, listed);
    QFETCH(bool, detected);
    QFETCH(QString, exe);
    QFETCH(bool, added);
    Rig rig;
    QString error;
    QVERIFY2(rig.model.addGame("Counter-Strike 2", listed, error, true), qPrintable(error));
    QVariantMap row{{"name", "Counter-Strike 2"}, {"exe", exe}, {"linuxExe", "cs2"}};
    if (detected)
      row.insert("src", "rodando");
    QCOMPARE(rig.backend->markAdded({row}).value(0).toMap().value("added").toBool(), added);
  }

  // A listed game shows the catalogue's cover once it is in the cache: found
  // by the game's title, else by its executable; none for other games.
  void listedGamesCarryTheirCover() {
    Rig rig;
    Backend& b = *rig.backend;
    const QString art = dataDir() + "/gameart";
    QVERIFY(QDir().mkpath(art));
    for (const char* id : {"730", "440"}) {
      QFile cover(art + "/" + id + ".jpg");
      QVERIFY(cover.open(QIODevice::WriteOnly));
      cover.write("jpg");
    }
    QVERIFY(b.addGame("Counter-Strike 2", "cs2.exe"));
    QVERIFY(b.addGame("Meu TF2", "hl2.exe"));
    QVERIFY(b.addGame("Rust", "RustClient.exe")); // in the catalogue, no image cached
    QVERIFY(b.addGame("Servidor Mu", "main.exe"));
    const QVariantList games = b.games();
    QCOMPARE(byName(games, "Counter-Strike 2").value("img").toString(),
             QUrl::fromLocalFile(art + "/730.jpg").toString());
    QCOMPARE(byName(games, "Meu TF2").value("img").toString(),
             QUrl::fromLocalFile(art + "/440.jpg").toString());
    QCOMPARE(byName(games, "Rust").value("img").toString(), QString());
    QCOMPARE(byName(games, "Servidor Mu").value("img").toString(), QString());
    QCOMPARE(b.heroGame().value("img").toString(), byName(games, "Counter-Strike 2").value("img").toString());
  }

  // The program list comes from the thread pool, with this process in it
  // under its own file name.
  void listsRunningProgramsOffTheUiThread() {
    Rig rig;
    Backend& b = *rig.backend;
    QProcess tool; // a system program: no game to pick
    if (!os::isWindows) {
      tool.start("/usr/bin/sleep", {"30"});
      QVERIFY(tool.waitForStarted());
    }
    QSignalSpy listed(&b, &Backend::runningAppsChanged);
    b.refreshRunningApps();
    QVERIFY(b.runningApps().isEmpty()); // not listed on the calling thread
    QVERIFY(listed.wait(20000));
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QVERIFY(b.runningApps().contains(QVariantMap{{"exe", self}}));
    QCOMPARE(b.runningApps().count(QVariantMap{{"exe", self}}), 1);
    QVERIFY(!b.runningApps().contains(QVariantMap{{"exe", "sleep"}}));
    tool.kill();
    tool.waitForFinished();
  }

  void addsCatalogueAndPlatformExecutables() {
    Rig rig;
    Backend& b = *rig.backend;
    QSignalSpy toasts(&b, &Backend::toast);
    QVERIFY(b.addGame("Gunbound", "GunBound.gme"));
    QCOMPARE(toasts.last().at(0).toString(), QString("Gunbound adicionado"));
    QCOMPARE(rig.model.games.value("Gunbound"), QString("GunBound.gme"));
    QCOMPARE(b.addGame("CS2 nativo", "cs2"), !os::isWindows);
    QCOMPARE(b.addGame("Jogo", "jogo"), !os::isWindows);
    if (os::isWindows)
      QCOMPARE(toasts.last().at(0).toString(), QString("o executável deve terminar em .exe"));
    QVERIFY(!b.addGame("Ruim", "../jogo"));
    QCOMPARE(toasts.last().at(1).toBool(), false);
    if (!os::isWindows) // no Windows wording here
      QVERIFY(!toasts.last().at(0).toString().contains(".exe"));
    const QVariantList listed = b.markAdded(b.searchCatalog("gunbound"));
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().toMap().value("added").toBool(), true);
  }
};

QTEST_MAIN(TstBackendGames)
#include "tst_backend_games.moc"
