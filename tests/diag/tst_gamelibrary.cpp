// The game catalogue and its search, and detection of catalogue games on
// real files and processes: Steam trees in both library-list formats with
// broken, truncated and half-installed manifests, Epic manifests, the Riot
// folders, and a running program named like a game.
#include "tidewell/diag/gamecatalogue.h"
#include "tidewell/diag/gamedetect.h"
#include "tidewell/os/platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace tw::diag;

namespace {

// Checks the game catalogue's lookups, art ids and search, the Steam manifest parser, and game
// detection from Steam, Epic, Riot and running processes, all against files built under one
// QTemporaryDir. initTestCase builds the two Steam roots once, and steam, detect and
// detectDuplicates read them. Epic manifests are rewritten by buildEpic_ for each test that needs
// them, and Riot folders live in per-test temporary directories. The process tests start a copy of
// /bin/sleep under a game's executable name so the process scan sees it, then kill it. The helpers
// in the anonymous namespace write fixture files, build appmanifest text and pick entries out of
// the QVariantList results by their "name" key.
void write(const QString& path, const QByteArray& text) {
  // QFile does not create missing folders, so the parent path is made first; a failing QVERIFY
  // here returns only from this helper, but the failure is still recorded against the calling
  // test.
  QVERIFY(QDir().mkpath(QFileInfo(path).path()));
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
}

// Builds appmanifest text in Steam's quoted key/value layout with tab separators. The name fills
// both "name" and "installdir", and the nested UserConfig block makes the parser skip a sub-block.
// Byte offsets matter to the truncation cases: the quoted name always starts at byte 55, so
// left(70) on "Counter-Strike 2" and left(60) on "Dota 2" both end inside the name, before
// StateFlags.
QByteArray manifest(int appId, const QByteArray& name, int flags) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + QByteArray::number(appId) + "\"\n\t\"Universe\"\t\t\"1\"\n" +
         "\t\"name\"\t\t\"" + name + "\"\n\t\"StateFlags\"\t\t\"" + QByteArray::number(flags) +
         "\"\n\t\"installdir\"\t\t\"" + name +
         "\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"brazilian\"\n\t}\n}\n";
}

// Doubles backslashes because vdf strings escape them: a Windows path C:\T\SteamA is written as
// C:\\T\\SteamA, while a POSIX path has none and passes unchanged.
QByteArray escaped(const QString& path) {
  return QDir::toNativeSeparators(path).toUtf8().replace("\\", "\\\\");
}

// Keeps the order of the entries, so tests compare result ordering through this list; an entry
// without "name" gives an empty string.
QStringList names(const QVariantList& entries) {
  QStringList out;
  for (const QVariant& v : entries)
    out.append(v.toMap().value("name").toString());
  return out;
}

// Returns an empty map when no entry has that name, which tests use to assert that a game was not
// found.
QVariantMap byName(const QVariantList& entries, const QString& name) {
  for (const QVariant& v : entries) {
    if (v.toMap().value("name") == name)
      return v.toMap();
  }
  return {};
}

} // namespace

class TstGamelibrary : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  // Set by buildSteam_ in initTestCase. The roots hold libraryfolders.vdf, the libs hold only
  // manifests, and later tests pass the roots to steamGames or DetectSources.
  QString m_rootA, m_rootB, m_libA, m_libB;

  // Two Steam roots, one listing its library in the current vdf format and
  // one in the old format, with good and bad manifests spread over them.
  void buildSteam_() {
    m_rootA = m_tmp.filePath("SteamA");
    m_rootB = m_tmp.filePath("SteamB");
    // The space in this folder name checks that library paths with spaces survive both the vdf
    // file and the lookup.
    m_libA = m_tmp.filePath("Biblioteca A");
    m_libB = m_tmp.filePath("LibB");
    // Current format: numbered blocks, each holding a "path" key. Block "0" is the root itself and
    // block "1" points at m_libA.
    write(
        m_rootA + "/steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(m_rootA) +
            "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"730\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
            escaped(m_libA) + "\"\n\t}\n}\n");
    // Old format: a numbered key maps straight to a library path, alongside keys such as
    // TimeNextStatsReport that must not be taken for libraries.
    write(
        m_rootB + "/steamapps/libraryfolders.vdf",
        "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n\t\"ContentStatsID\"\t\t\"-1\"\n"
        "\t\"1\"\t\t\"" +
            escaped(m_libB) + "\"\n}\n");
    write(m_rootA + "/steamapps/appmanifest_730.acf", manifest(730, "Counter-Strike 2", 4));
    // App 999999 is absent from the catalogue (catalogue checks this), so this valid manifest must
    // be left out of steamGames' result.
    write(m_rootA + "/steamapps/appmanifest_999999.acf", manifest(999999, "Outro Jogo", 4));
    // Unparseable bytes; steamGames must skip the file rather than fail.
    write(m_rootA + "/steamapps/appmanifest_1.acf", "\x01\x02 garbage {{{ \"appid\" }}} \xff\xfe");
    // Truncated inside the name, so this copy of Dota 2 is rejected and the entry must come from
    // the good copy in m_libB.
    write(m_libA + "/steamapps/appmanifest_570.acf", manifest(570, "Dota 2", 4).left(60));
    // Flags 1026 must come out as a listed game with installed false and state 1026.
    write(m_libA + "/steamapps/appmanifest_440.acf", manifest(440, "Team Fortress 2", 1026));
    write(m_libB + "/steamapps/appmanifest_570.acf", manifest(570, "Dota 2", 6));
    // Steam runs this copy's Windows build: it has a compatibility prefix.
    QVERIFY(QDir().mkpath(m_libB + "/steamapps/compatdata/570/pfx"));
    // 2 << 20 is 2,097,152 spaces ahead of a valid manifest, which puts the file over 2 MiB.
    write(m_libB + "/steamapps/appmanifest_252490.acf",
          QByteArray(2 << 20, ' ') + manifest(252490, "Rust", 4));
  }

  // Writes five Epic .item files and returns their folder. Only A1 and B2 should yield games: C3
  // has an empty DisplayName, D4 is cut-off JSON and E5 is an array rather than an object. Both
  // epic and detect call this, and each call overwrites the same files.
  QString buildEpic_() {
    const QString dir = m_tmp.filePath("Epic/Manifests");
    write(dir + "/A1.item", "{\"DisplayName\":\"Fortnite\",\"LaunchExecutable\":\"FortniteGame/Binaries/"
                            "Win64/FortniteClient-Win64-Shipping.exe\"}");
    // The JSON escape gives Bin\Indie.exe, so the expected exe Indie.exe shows that the base name
    // is also taken across a backslash.
    write(dir + "/B2.item", "{\"DisplayName\":\"Jogo Indie\",\"LaunchExecutable\":\"Bin\\\\Indie.exe\"}");
    write(dir + "/C3.item", "{\"DisplayName\":\"\",\"LaunchExecutable\":\"x.exe\"}");
    write(dir + "/D4.item", "{\"DisplayName\":\"Quebrado\",\"LaunchExe");
    write(dir + "/E5.item", "[1,2,3]");
    return dir;
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    buildSteam_();
  }

  void catalogue() {
    const auto games = gameCatalogue();
    // The catalogue holds 65 games, with Counter-Strike 2 first and SA-MP (GTA) last; search
    // expects the same count and order.
    QCOMPARE(games.size(), std::size_t(65));
    QCOMPARE(QString(games.front().title), QString("Counter-Strike 2"));
    QCOMPARE(QString(games.back().title), QString("SA-MP (GTA)"));
    // Executable lookup ignores case: "gunbound.GME" and "CS2.EXE" both resolve, and the exe and
    // app-id lookups of Counter-Strike 2 return the same entry pointer.
    QVERIFY(catalogueByExe("gunbound.GME"));
    QCOMPARE(QString(catalogueByExe("gunbound.GME")->title), QString("Gunbound"));
    QCOMPARE(catalogueByExe("CS2.EXE"), catalogueBySteamAppId(730));
    QVERIFY(!catalogueBySteamAppId(999999));
    // An empty name finds nothing. Native names such as "cs2" or "hl2_linux" resolve only where
    // tw::os::isWindows is false.
    QVERIFY(!catalogueByExe(""));
    QCOMPARE(catalogueByExe("cs2") != nullptr, !tw::os::isWindows);
    QCOMPARE(catalogueByExe("hl2_linux") == catalogueByTitle("Team Fortress 2"), !tw::os::isWindows);
  }

  // Steam games use their app id as art id and the others a text id from a table. Games of genre
  // "Brasil" get none; withoutArt checks that rule over the whole catalogue.
  void artIds_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("art");
    QTest::newRow("steam") << "Counter-Strike 2"
                           << "730";
    QTest::newRow("steam-large") << "Marvel Rivals"
                                 << "2767030";
    QTest::newRow("table") << "Valorant"
                           << "valorant";
    QTest::newRow("table-tarkov") << "Escape from Tarkov"
                                  << "tarkov";
    QTest::newRow("table-minecraft") << "Minecraft (Java)"
                                     << "minecraft";
    QTest::newRow("none") << "Gunbound"
                          << "";
    QTest::newRow("none-brasil") << "SA-MP (GTA)"
                                 << "";
  }
  void artIds() {
    QFETCH(QString, title);
    QFETCH(QString, art);
    const CatalogueGame* g = catalogueByTitle(title);
    QVERIFY(g);
    QCOMPARE(artId(*g), art);
  }

  void withoutArt() {
    for (const CatalogueGame& g : gameCatalogue())
      QCOMPARE(artId(g).isEmpty(), QString(g.genre) == "Brasil");
  }

  // The query is trimmed and matched without regard to case against genre and title. An empty or
  // blank query returns all 65 games in catalogue order, and "brasil" matches 14 games by genre.
  void search_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<int>("count");
    QTest::newRow("genre") << "fps" << QStringList{"Counter-Strike 2", "Valorant", "Rainbow Six Siege"} << 12;
    QTest::newRow("empty") << "" << QStringList{"Counter-Strike 2", "Valorant"} << 65;
    QTest::newRow("blank") << "   " << QStringList{"Counter-Strike 2"} << 65;
    QTest::newRow("trimmed-case") << "  Rust " << QStringList{"Rust"} << 1;
    QTest::newRow("in-title") << "LEGENDS" << QStringList{"Apex Legends", "League of Legends"} << 2;
    QTest::newRow("brasil") << "brasil" << QStringList{"MushMC"} << 14;
    QTest::newRow("nothing") << "zzz" << QStringList{} << 0;
  }
  void search() {
    QFETCH(QString, query);
    QFETCH(QStringList, first);
    QFETCH(int, count);
    const QVariantList found = searchCatalog(query);
    QCOMPARE(found.size(), count);
    // Only the leading entries are compared, so each row pins the ranking of the first results,
    // not the whole list.
    QCOMPARE(names(found).mid(0, first.size()), first);
  }

  // CS2's linuxExe reads empty on Windows and "cs2" elsewhere, while Rust's entry has no linuxExe
  // key at all.
  void searchEntry() {
    const QVariantMap cs = searchCatalog("counter").value(0).toMap();
    QCOMPARE(cs.value("exe").toString(), QString("cs2.exe"));
    QCOMPARE(cs.value("genre").toString(), QString("FPS"));
    QCOMPARE(cs.value("artId").toString(), QString("730"));
    QCOMPARE(cs.value("linuxExe").toString(), tw::os::isWindows ? QString() : QString("cs2"));
    QVERIFY(!searchCatalog("rust").value(0).toMap().contains("linuxExe"));
  }

  // An expected appId of 0 means the parser must return nothing; every other row expects the given
  // appid and StateFlags.
  void manifests_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("appId");
    QTest::addColumn<int>("flags");
    QTest::newRow("installed") << manifest(730, "Counter-Strike 2", 4) << 730 << 4;
    QTest::newRow("downloading") << manifest(440, "TF2", 1026) << 440 << 1026;
    // Key names match without regard to case, so "stateflags" is read as StateFlags.
    QTest::newRow("lower-case keys") << QByteArray("\"AppState\" { \"appid\" \"570\" \"stateflags\" \"6\" }")
                                     << 570 << 6;
    // Text after // up to the line end is ignored, both on a line of its own and after a value.
    QTest::newRow("comment") << QByteArray(
                                    "// x\n\"AppState\"\n{\n\"appid\" \"1\" // y\n\"StateFlags\" \"4\"\n}\n")
                             << 1 << 4;
    // Cut inside the name string, so the AppState block never closes and the whole manifest is
    // refused.
    QTest::newRow("truncated") << manifest(730, "Counter-Strike 2", 4).left(70) << 0 << 0;
    QTest::newRow("unclosed quote") << QByteArray("\"AppState\" { \"appid\" \"730") << 0 << 0;
    QTest::newRow("no flags") << QByteArray("\"AppState\" { \"appid\" \"730\" }") << 0 << 0;
    QTest::newRow("no appid") << QByteArray("\"AppState\" { \"StateFlags\" \"4\" }") << 0 << 0;
    // A non-numeric appid, or one past int range such as 99999999999, rejects the manifest instead
    // of giving 0 or a wrapped value.
    QTest::newRow("appid text") << QByteArray("\"AppState\" { \"appid\" \"x7\" \"StateFlags\" \"4\" }") << 0
                                << 0;
    QTest::newRow("appid huge") << QByteArray(
                                       "\"AppState\" { \"appid\" \"99999999999\" \"StateFlags\" \"4\" }")
                                << 0 << 0;
    // Only a root block named AppState is accepted.
    QTest::newRow("other block") << QByteArray("\"Other\" { \"appid\" \"730\" \"StateFlags\" \"4\" }") << 0
                                 << 0;
    // An unmatched closing brace after a valid block rejects the whole text.
    QTest::newRow("extra close") << manifest(730, "CS", 4) + "}" << 0 << 0;
    // Unclosed nesting 100 levels deep must be refused.
    QTest::newRow("deep") << QByteArray("\"AppState\" {") + QByteArray("\"a\" {").repeated(100) << 0 << 0;
    QTest::newRow("empty") << QByteArray() << 0 << 0;
    // The explicit length keeps the two leading NUL bytes, where the const char* constructor would
    // stop.
    QTest::newRow("binary") << QByteArray("\0\0\xff{}\"", 7) << 0 << 0;
  }
  void manifests() {
    QFETCH(QByteArray, text);
    QFETCH(int, appId);
    QFETCH(int, flags);
    // parseAppManifest returns std::optional, empty for every rejected row; stateFlags is compared
    // as an int.
    const std::optional<SteamManifest> m = parseAppManifest(text);
    QCOMPARE(m.has_value(), appId != 0);
    if (m) {
      QCOMPARE(m->appId, appId);
      QCOMPARE(int(m->stateFlags), flags);
    }
  }

  // Seven manifests yield three games: Counter-Strike 2 from rootA, Team Fortress 2 from m_libA
  // and Dota 2 from m_libB. App 999999 is not catalogued, the garbage and the truncated Dota are
  // rejected, and Rust is too large. Finding games in both m_libA and m_libB shows that both vdf
  // formats are read.
  void steam() {
    const QVariantList found = steamGames({m_rootA.toStdString(), m_rootB.toStdString()});
    QCOMPARE(found.size(), 3);
    const QVariantMap cs = byName(found, "Counter-Strike 2");
    QCOMPARE(cs.value("src").toString(), QString("Steam"));
    // On Linux: the native build unless Steam runs the Windows one.
    QCOMPARE(cs.value("exe").toString(), QString(tw::os::isWindows ? "cs2.exe" : "cs2"));
    // Off Windows, a Steam game with a native build and no compatdata prefix is reported under its
    // native exe with runtime "Linux"; on Windows the runtime is empty.
    QCOMPARE(cs.value("runtime").toString(), QString(tw::os::isWindows ? "" : "Linux"));
    QCOMPARE(cs.value("appId").toInt(), 730);
    QCOMPARE(cs.value("installed").toBool(), true);
    const QVariantMap tf = byName(found, "Team Fortress 2");
    QCOMPARE(tf.value("installed").toBool(), false);
    // The flags value is passed through as "state" even when installed is false.
    QCOMPARE(tf.value("state").toInt(), 1026);
    const QVariantMap dota =
        byName(found, "Dota 2"); // the truncated copy in one library, a good one in the other
    QCOMPARE(dota.value("installed").toBool(), true);
    QCOMPARE(dota.value("state").toInt(), 6);
    // The compatdata/570/pfx folder made in buildSteam_ means the Windows build is run, so Dota 2
    // keeps dota2.exe and gets runtime "Proton" off Windows.
    QCOMPARE(dota.value("exe").toString(), QString("dota2.exe"));
    QCOMPARE(dota.value("runtime").toString(), QString(tw::os::isWindows ? "" : "Proton"));
    QVERIFY(byName(found, "Rust").isEmpty()); // beyond the size bound
  }

  void steamMissing() {
    // No roots, or a root that does not exist, give an empty list rather than an error.
    QVERIFY(steamGames({}).isEmpty());
    QVERIFY(steamGames({m_tmp.filePath("nowhere").toStdString()}).isEmpty());
  }

  void epic() {
    // The expected order follows the manifest files A1 then B2; C3, D4 and E5 add nothing.
    const QVariantList found = epicGames(buildEpic_());
    QCOMPARE(names(found), (QStringList{"Fortnite", "Jogo Indie"}));
    const QVariantMap fortnite = found.value(0).toMap();
    // The exe is the last component of LaunchExecutable. Genre and artId come from the catalogue
    // when DisplayName matches a catalogue title.
    QCOMPARE(fortnite.value("exe").toString(), QString("FortniteClient-Win64-Shipping.exe"));
    QCOMPARE(fortnite.value("genre").toString(), QString("Battle Royale"));
    QCOMPARE(fortnite.value("artId").toString(), QString("fortnite"));
    QCOMPARE(fortnite.value("src").toString(), QString("Epic"));
    const QVariantMap indie = found.value(1).toMap();
    QCOMPARE(indie.value("exe").toString(), QString("Indie.exe"));
    // A title outside the catalogue gets genre "Jogo" and no art id.
    QCOMPARE(indie.value("genre").toString(), QString("Jogo"));
    QCOMPARE(indie.value("artId").toString(), QString());
    // An empty manifests path yields no games.
    QVERIFY(epicGames({}).isEmpty());
  }

  void riot_data() {
    QTest::addColumn<bool>("league");
    QTest::addColumn<bool>("valorant");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("none") << false << false << QStringList{};
    QTest::newRow("league") << true << false << QStringList{"League of Legends"};
    QTest::newRow("valorant") << false << true << QStringList{"Valorant"};
    QTest::newRow("both") << true << true << QStringList{"League of Legends", "Valorant"};
  }
  // League of Legends counts only when its folder is a directory, and Valorant only when the
  // shipping executable is a file. When a game is off, its row builds an entry of the wrong type
  // at that path, so that entry must not be detected.
  void riot() {
    QFETCH(bool, league);
    QFETCH(bool, valorant);
    QFETCH(QStringList, expected);
    QTemporaryDir riot;
    if (league)
      QVERIFY(QDir(riot.path()).mkpath("League of Legends"));
    else
      write(riot.filePath("League of Legends"), "not a folder");
    const QString shipping =
        riot.filePath("VALORANT/live/ShooterGame/Binaries/Win64/VALORANT-Win64-Shipping.exe");
    if (valorant)
      write(shipping, "MZ");
    else
      QVERIFY(QDir().mkpath(shipping)); // a folder by that name is no game
    const QVariantList found = riotGames(riot.path());
    // The expected order is League of Legends before Valorant.
    QCOMPARE(names(found), expected);
    for (const QVariant& v : found)
      QCOMPARE(v.toMap().value("src").toString(), QString("Riot"));
  }

  void detect() {
    // A real process whose executable is named like the game, upper case.
    const QString exe = m_tmp.filePath("run/CS2.EXE");
    QVERIFY(QDir().mkpath(QFileInfo(exe).path()));
    // QFile::copy refuses to overwrite, so a copy left by an earlier run is removed first.
    QFile::remove(exe);
    QVERIFY(QFile::copy("/bin/sleep", exe));
    // Owner read and execute bits make the copy runnable, and the 30 second sleep keeps it alive
    // through both scans below.
    QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::ExeOwner));
    QProcess game;
    game.start(exe, {"30"});
    QVERIFY(game.waitForStarted());

    const QVariantList running = runningGames();
    // runningGames marks what it finds with src "rodando".
    QCOMPARE(byName(running, "Counter-Strike 2").value("src").toString(), QString("rodando"));

    QTemporaryDir riot;
    QVERIFY(QDir(riot.path()).mkpath("League of Legends"));
    DetectSources sources;
    sources.steamRoots = {m_rootA.toStdString(), m_rootB.toStdString()};
    sources.epicManifests = buildEpic_();
    sources.riotRoot = riot.path();
    // detectGames merges the running scan with the Steam, Epic and Riot sources. The process is
    // killed only after this call, so it is still seen.
    const QVariantList found = detectGames(sources);
    game.kill();
    game.waitForFinished();

    const QStringList order = names(found);
    // Counter-Strike 2 is both running and installed under rootA, yet appears once, with the
    // running entry's src.
    QCOMPARE(order.count("Counter-Strike 2"), 1);
    QCOMPARE(byName(found, "Counter-Strike 2").value("src").toString(), QString("rodando"));
    // Index of the first entry not from the running scan; the loop below checks that no running
    // entry comes after it, so running games lead the list.
    const int firstInstalled =
        int(std::find_if(found.begin(), found.end(),
                         [](const QVariant& v) { return v.toMap().value("src") != "rodando"; }) -
            found.begin());
    for (int i = firstInstalled; i < found.size(); ++i)
      QVERIFY(found[i].toMap().value("src") != "rodando");
    const QStringList installed = order.mid(firstInstalled);
    // No name repeats among installed entries, even though Dota 2 has manifests in two libraries.
    QCOMPARE(QSet<QString>(installed.begin(), installed.end()).size(), installed.size());
    // Each store contributes: Team Fortress 2 and Dota 2 from Steam, Fortnite and Jogo Indie from
    // Epic, and League of Legends from the Riot folder.
    for (const char* n : {"Team Fortress 2", "Dota 2", "Fortnite", "Jogo Indie", "League of Legends"})
      QVERIFY2(installed.contains(n), n);
    QCOMPARE(byName(found, "League of Legends").value("src").toString(), QString("Riot"));
  }

  // A catalogue game runs under its Windows name (under a compatibility
  // layer) or, where it has one, its native name: the entry names what runs.
  void runningNames_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("exe");
    QTest::newRow("windows build") << "CS2.EXE"
                                   << "cs2.exe";
    QTest::newRow("native build") << "cs2"
                                  << "cs2";
  }
  // Starts a sleep copy under each row's file name. runningGames reports the exe in lower case
  // ("CS2.EXE" gives "cs2.exe"), while runningApps keeps the original spelling. Both scans run
  // before the kill.
  void runningNames() {
    QFETCH(QString, file);
    QFETCH(QString, exe);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    QVERIFY(QFile::copy("/bin/sleep", path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
    QProcess game;
    game.start(path, {"30"});
    QVERIFY(game.waitForStarted());
    const QVariantMap cs = byName(runningGames(), "Counter-Strike 2");
    const QVariantList apps = runningApps();
    game.kill();
    game.waitForFinished();
    QCOMPARE(cs.value("exe").toString(), exe);
    // The program list spells the file name as it is.
    QVERIFY(apps.contains(QVariantMap{{"exe", file}}));
  }

  void detectDuplicates() {
    // The same executable from two stores is listed once, the first store's.
    QTemporaryDir epic;
    // Both Epic entries name DOTA2.exe, differing in case and folder. Steam's Dota 2 in m_libB,
    // with its compat prefix, is dota2.exe, so both Epic entries must be dropped as duplicates of
    // it.
    write(epic.filePath("x.item"),
          "{\"DisplayName\":\"Dota Epic\",\"LaunchExecutable\":\"game/bin/DOTA2.exe\"}");
    write(epic.filePath("y.item"), "{\"DisplayName\":\"Dota Epic\",\"LaunchExecutable\":\"DOTA2.exe\"}");
    DetectSources sources;
    // The running scan is off, so live processes cannot add entries.
    sources.running = false;
    // rootB lists only m_libB, whose Rust manifest is too large, so Steam contributes Dota 2
    // alone.
    sources.steamRoots = {m_rootB.toStdString()};
    sources.epicManifests = epic.path();
    const QVariantList found = detectGames(sources);
    QCOMPARE(names(found), QStringList{"Dota 2"});
    QCOMPARE(found.value(0).toMap().value("src").toString(), QString("Steam"));
  }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstGamelibrary)
#include "tst_gamelibrary.moc"
