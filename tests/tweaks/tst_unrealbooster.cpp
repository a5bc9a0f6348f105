// The Unreal Engine booster on real folder trees: which games it finds (also
// inside compatibility prefixes of Steam libraries), the lines it changes
// and those it leaves alone, byte-exact restores, and the state file treated
// as hostile input.
#include "tidewell/os/steamlibraries.h"
#include "tidewell/tweaks/unrealbooster.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using tw::UnrealBase;
using tw::UnrealBooster;
using tw::UnrealGame;

namespace {

// Creates the parent folders first, so fixtures can sit at deep paths that do not exist yet. A
// failed check here records the test failure but only returns from this helper, so the calling
// test keeps running.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
  // Compares the written count with the input size, so a short write fails the test instead of
  // leaving a truncated fixture.
  QCOMPARE(f.write(bytes), bytes.size());
}

// A missing file, a folder in the file's place and an empty file all give an empty array. Checks
// that expect "nothing was written" rely on this.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A game's settings file under a local application data folder.
QString addGame(const QString& local, const QString& folder, const QByteArray& text,
                const QString& sub = QStringLiteral("WindowsClient")) {
  // For example, local "/t/Local", folder "Pal" and the default sub give
  // "/t/Local/Pal/Saved/Config/WindowsClient/GameUserSettings.ini". The returned path is what
  // findGames is expected to report as the game's ini.
  const QString ini = local + "/" + folder + "/Saved/Config/" + sub + "/GameUserSettings.ini";
  writeFile(ini, text);
  return ini;
}

QString sha256(const QByteArray& bytes) {
  // Lowercase hex of the SHA-256 digest, 64 characters. It is compared with the "sha256" field the
  // booster keeps in each state record.
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A missing or unparsable state file gives an empty object, because the document is null and its
// object() is empty.
QJsonObject stateOf(const QString& path) {
  return QJsonDocument::fromJson(readFile(path)).object();
}

// Keeps the order of findGames, so comparing against a list also checks the order of the games.
QStringList idsOf(const QList<UnrealGame>& games) {
  QStringList ids;
  for (const UnrealGame& g : games)
    ids << g.id;
  return ids;
}

// The first failure thrown by a call, or empty when it did not throw.
template <typename F> QString failureOf(F&& call) {
  // Only std::runtime_error is caught. Any other exception escapes and fails the test. what() is
  // decoded as UTF-8 so the accented messages compare exactly.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

// All nine scalability keys at their high values. Neither preset touches ResolutionQuality, which
// stays 100, so a full boost of this text changes 8 lines.
const QByteArray kAllHigh = "[ScalabilityGroups]\n"
                            "sg.ResolutionQuality=100\n"
                            "sg.ViewDistanceQuality=3\n"
                            "sg.AntiAliasingQuality=3\n"
                            "sg.ShadowQuality=3\n"
                            "sg.PostProcessQuality=3\n"
                            "sg.TextureQuality=3\n"
                            "sg.EffectsQuality=3\n"
                            "sg.FoliageQuality=3\n"
                            "sg.ShadingQuality=3\n";

} // namespace

// m_tmp lives as long as the test object. init wipes and rebuilds its contents before every test
// function and every data row, so no fixture leaks between rows.
class TstUnrealBooster : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QString m_local; // the local application data folder of the fixture
  // Path of the booster's state file. init does not create its data folder, so the booster has to
  // create it the first time it saves.
  QString m_state;

  // Each call builds a new booster over the same state file and a single base (the fixture's local
  // folder with an empty tag). Later calls therefore see only what earlier ones saved to disk.
  UnrealBooster booster() const { return UnrealBooster(m_state, {{m_local, QString()}}); }

private slots:
  // Runs before each test function and each data row. Removing and recreating the folder clears
  // links, folders and state left by the previous case.
  void init() {
    QDir(m_tmp.path()).removeRecursively();
    QDir().mkpath(m_tmp.path());
    m_local = m_tmp.path() + "/Local";
    m_state = m_tmp.path() + "/data/unreal_state.json";
    QDir().mkpath(m_local);
  }

  // Maps a game folder to the display name findGames must report. The "hll" and unknown rows show
  // that a folder missing from the title table keeps its own spelling as the name, while the id is
  // always lowercased.
  void knownTitles_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::newRow("fortnite") << "FortniteGame"
                              << "Fortnite";
    QTest::newRow("pubg") << "TslGame"
                          << "PUBG: Battlegrounds";
    QTest::newRow("palworld") << "Pal"
                              << "Palworld";
    QTest::newRow("marvel") << "Marvel"
                            << "Marvel Rivals";
    QTest::newRow("dbd") << "DeadByDaylight"
                         << "Dead by Daylight";
    QTest::newRow("hll") << "HLL"
                         << "HLL"; // not in the table
    QTest::newRow("hell let loose") << "HellLetLoose"
                                    << "Hell Let Loose";
    QTest::newRow("the finals") << "Discovery"
                                << "The Finals";
    QTest::newRow("squad") << "SquadGame"
                           << "Squad";
    QTest::newRow("hunt") << "Indra"
                          << "Hunt: Showdown";
    QTest::newRow("borderlands") << "OakGame"
                                 << "Borderlands 3";
    QTest::newRow("fragpunk") << "Astra"
                              << "FragPunk";
    QTest::newRow("stalker") << "Stalker2"
                             << "S.T.A.L.K.E.R. 2";
    QTest::newRow("delta force") << "DeltaForce"
                                 << "Delta Force";
    QTest::newRow("unknown keeps its case") << "SomeIndieGame"
                                            << "SomeIndieGame";
  }
  void knownTitles() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    // Only this one game exists under the local folder, so exactly one entry is expected.
    const QString ini = addGame(m_local, folder, kAllHigh);
    const QList<UnrealGame> games = booster().findGames();
    QCOMPARE(games.size(), 1);
    QCOMPARE(games[0].id, folder.toLower());
    QCOMPARE(games[0].name, name);
    QCOMPARE(games[0].ini, ini);
    // No state file exists yet, so a newly found game has no record: not boosted, zero applied
    // lines and an empty preset.
    QVERIFY(!games[0].boosted);
    QCOMPARE(games[0].applied, 0);
    QCOMPARE(games[0].preset, QString());
  }

  void findsOnlyGamesWithSettings() {
    // Excluded whatever the case of their names.
    addGame(m_local, "VALORANT", kAllHigh);
    addGame(m_local, "Riot Client", kAllHigh);
    addGame(m_local, "VanGuard", kAllHigh, "Windows");
    // The first sub-path that has the file wins.
    addGame(m_local, "TslGame", kAllHigh, "WindowsNoEditor");
    // TslGame has both WindowsNoEditor and Windows. The expected path is the Windows one, so
    // Windows is checked before WindowsNoEditor.
    const QString tsl = addGame(m_local, "TslGame", kAllHigh, "Windows");
    addGame(m_local, "Pal", kAllHigh, "WindowsNoEditor");
    // Pal has both WindowsNoEditor and WindowsClient. WindowsClient is expected, so it is also
    // checked before WindowsNoEditor.
    const QString pal = addGame(m_local, "Pal", kAllHigh, "WindowsClient");
    // No settings file, a folder in its place, another file name, a file
    // where the game folders are.
    QDir().mkpath(m_local + "/Discovery/Saved/Config/Windows");
    // A folder named GameUserSettings.ini must not be taken for the settings file.
    QDir().mkpath(m_local + "/Indra/Saved/Config/Windows/GameUserSettings.ini");
    writeFile(m_local + "/OakGame/Saved/Config/Windows/Engine.ini", kAllHigh);
    // A plain file directly in the local folder must be skipped, not treated as a game folder.
    writeFile(m_local + "/notafolder", kAllHigh);

    const QList<UnrealGame> games = booster().findGames();
    // Pal comes before TslGame although TslGame was created first. The result follows name order,
    // not creation order.
    QCOMPARE(idsOf(games), (QStringList{"pal", "tslgame"}));
    QCOMPARE(games[0].ini, pal);
    QCOMPARE(games[1].ini, tsl);

    // A base that does not exist finds nothing.
    QVERIFY(UnrealBooster(m_state, {{m_tmp.path() + "/missing", QString()}}).findGames().isEmpty());
  }

  // Each row holds libraryfolders.vdf bytes and the library paths expected from them, in file
  // order.
  void libraryFoldersParse_data() {
    QTest::addColumn<QByteArray>("vdf");
    QTest::addColumn<QStringList>("paths");
    // Current layout: each numbered block holds a "path" key. The other keys, including the nested
    // "apps" block, are ignored.
    QTest::newRow("current") << QByteArray(R"("libraryfolders"
{
	"contentstatsid"		"-4312"
	"0"
	{
		"path"		"/home/u/.local/share/Steam"
		"label"		""
		"apps"
		{
			"228980"		"400"
			"1172470"		"7000"
		}
	}
	"1"
	{
		"path"		"D:\\Games\\SteamLibrary"
		"totalsize"		"0"
	}
})") << QStringList{"/home/u/.local/share/Steam", "D:\\Games\\SteamLibrary"};
    // Old layout: the top name is in a different case, numbered keys hold the path directly, the
    // other keys are skipped, and a trailing // comment is ignored.
    QTest::newRow("old") << QByteArray(R"("LibraryFolders"
{
	"TimeNextStatsReport"		"1600000000"
	"ContentStatsID"		"-4312"
	"1"		"/mnt/games/steam" // a comment
	"2"		"E:\\Steam"
})") << QStringList{"/mnt/games/steam", "E:\\Steam"};
    // The string is cut off before its closing quote. The broken entry is dropped, but "/a", read
    // before it, is kept.
    QTest::newRow("truncated in a string")
        << QByteArray("\"libraryfolders\" { \"0\" { \"path\" \"/a\" } \"1\" { \"path\" \"/b")
        << QStringList{"/a"};
    // Extra closing braces do not stop the parser. A second top block with the right name adds its
    // own paths after the first block's.
    QTest::newRow("too many closing braces")
        << QByteArray("\"libraryfolders\" { \"1\" \"/a\" } } } \"libraryfolders\" { \"2\" \"/b\" }")
        << QStringList{"/a", "/b"};
    // Only a top block named libraryfolders is read. The same shapes under "config" give nothing.
    QTest::newRow("another top block")
        << QByteArray("\"config\" { \"1\" \"/a\" \"0\" { \"path\" \"/b\" } }") << QStringList{};
    // "path" counts only as a direct key of a numbered block. Inside "apps" or at the top level it
    // is ignored.
    QTest::newRow("path outside a numbered block")
        << QByteArray("\"libraryfolders\" { \"apps\" { \"path\" \"/x\" } \"path\" \"/y\" }") << QStringList{};
    // The length 7 is passed explicitly because the bytes start with a NUL. Without it, the array
    // would stop at that first byte.
    QTest::newRow("garbage") << QByteArray("\x00\xff{{{\"\\", 7) << QStringList{};
    QTest::newRow("empty") << QByteArray() << QStringList{};
  }
  void libraryFoldersParse() {
    QFETCH(QByteArray, vdf);
    QFETCH(QStringList, paths);
    QStringList got;
    // The string_view carries the explicit size, so embedded NUL bytes reach the parser instead of
    // ending the input early.
    for (const std::string& p : tw::os::parseLibraryFolders(std::string_view(vdf.constData(), vdf.size())))
      got << QString::fromStdString(p);
    QCOMPARE(got, paths);
  }

  void steamRootsAndLibraries() {
    const QString home = m_tmp.path() + "/home";
    const QString native = home + "/.local/share/Steam";
    QDir().mkpath(native);
    QDir().mkpath(home + "/.steam");
    // The usual link to the native install counts once.
    QVERIFY(QFile::link(native, home + "/.steam/steam"));
    std::vector<std::string> roots = tw::os::defaultSteamRoots(home.toStdString());
    QCOMPARE(roots.size(), size_t(1));
    const QString flatpak = home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam";
    QDir().mkpath(flatpak);
    // The Flatpak folder is only listed once it exists: the call before mkpath gave one root, this
    // one gives two, with Flatpak second.
    roots = tw::os::defaultSteamRoots(home.toStdString());
    QCOMPARE(roots.size(), size_t(2));
    QCOMPARE(QString::fromStdString(roots[1]), flatpak);

    // Each root first, then its libraries; a missing one, a duplicate and a
    // root listed again are dropped.
    const QString lib = m_tmp.path() + "/lib";
    QDir().mkpath(lib);
    // The file lists the root itself, lib, a path that does not exist, and lib spelled again as
    // "lib/.". The expected result shows that paths are compared after the "." is resolved.
    writeFile(native + "/steamapps/libraryfolders.vdf",
              QStringLiteral("\"libraryfolders\" { \"0\" { \"path\" \"%1\" } \"1\" { \"path\" \"%2\" } "
                             "\"2\" { \"path\" \"%3/missing\" } \"3\" { \"path\" \"%2/.\" } }")
                  .arg(native, lib, m_tmp.path())
                  .toUtf8());
    std::vector<std::string> libraries =
        tw::os::steamLibraries({native.toStdString(), flatpak.toStdString()});
    // The Flatpak root has no libraryfolders.vdf, yet it still appears as a library, after the
    // native root's libraries.
    QCOMPARE(libraries,
             (std::vector<std::string>{native.toStdString(), lib.toStdString(), flatpak.toStdString()}));
    // An oversized file is not read; the root stays a library.
    writeFile(native + "/steamapps/libraryfolders.vdf", QByteArray(4 * 1024 * 1024 + 1, ' '));
    libraries = tw::os::steamLibraries({native.toStdString()});
    QCOMPARE(libraries, std::vector<std::string>{native.toStdString()});
  }

  void findsGamesInProtonPrefixes() {
    // Builds the AppData/Local folder inside a Proton prefix, for example
    // root1/steamapps/compatdata/2000/pfx/drive_c/users/steamuser/AppData/Local.
    const auto local = [](const QString& library, const QString& appid) {
      return library + "/steamapps/compatdata/" + appid + "/pfx/drive_c/users/steamuser/AppData/Local";
    };
    // Root one lists two more libraries in the current format; root two one
    // in the old format; root three has a broken file whose first entry is
    // still used.
    const QString root1 = m_tmp.path() + "/root1", lib2 = m_tmp.path() + "/lib2",
                  lib3 = m_tmp.path() + "/lib3";
    const QString root2 = m_tmp.path() + "/root2", lib4 = m_tmp.path() + "/lib4";
    const QString root3 = m_tmp.path() + "/root3", lib5 = m_tmp.path() + "/lib5";
    // Root one's file lists root1 itself, lib2 and lib3. The nested "apps" block inside lib2's
    // entry must not break parsing.
    writeFile(
        root1 + "/steamapps/libraryfolders.vdf",
        QStringLiteral("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"%1\"\n\t}\n\t\"1\"\n\t{\n"
                       "\t\t\"path\"\t\t\"%2\"\n\t\t\"apps\" { \"1234\" \"5\" }\n\t}\n\t\"2\"\n\t{\n"
                       "\t\t\"path\"\t\t\"%3\"\n\t}\n}\n")
            .arg(root1, lib2, lib3)
            .toUtf8());
    writeFile(root2 + "/steamapps/libraryfolders.vdf",
              QStringLiteral("\"LibraryFolders\"\n{\n\t\"ContentStatsID\"\t\"1\"\n\t\"1\"\t\t\"%1\"\n}\n")
                  .arg(lib4)
                  .toUtf8());
    // The file is cut inside lib4's path. Only lib5 is kept from root three; lib4 is reached
    // anyway through root two.
    writeFile(root3 + "/steamapps/libraryfolders.vdf",
              QStringLiteral("\"libraryfolders\" { \"0\" { \"path\" \"%1\" } \"1\" { \"path\" \"%2")
                  .arg(lib5, lib4)
                  .toUtf8());

    const QString fortniteMain = addGame(local(root1, "2000"), "FortniteGame", kAllHigh);
    // Fortnite appears in two prefixes. The second copy must still be found, under a different id.
    const QString fortniteOther = addGame(local(lib2, "100"), "FortniteGame", kAllHigh);
    // Valorant sits in the same prefix as a kept game. It is still excluded.
    addGame(local(lib2, "100"), "Valorant", kAllHigh);
    addGame(local(lib2, "578080"), "TslGame", kAllHigh);
    addGame(local(lib3, "9"), "Marvel", kAllHigh, "Windows");
    addGame(local(lib4, "1623730"), "Pal", kAllHigh, "WindowsNoEditor");
    addGame(local(lib5, "7"), "Indra", kAllHigh);
    addGame(local(root3, "8"), "Astra", kAllHigh);
    // Not an app id, and a prefix without the user's folder.
    addGame(local(root1, "shadercache"), "OakGame", kAllHigh);
    // Prefix 3 has pfx but no user folder. It must yield no base rather than an empty one.
    QDir().mkpath(root1 + "/steamapps/compatdata/3/pfx");

    // root1 + "/." repeats root1 and must not add its prefixes twice. Each base's tag is the
    // prefix's app id.
    const QList<UnrealBase> bases = UnrealBooster::protonBases({root1, root2, root3, root1 + "/."});
    QStringList tags;
    for (const UnrealBase& b : bases)
      tags << b.tag;
    // Libraries in order (root1, lib2, lib3, root2, lib4, root3, lib5), app
    // ids ascending inside each.
    QCOMPARE(tags, (QStringList{"2000", "100", "578080", "9", "1623730", "8", "7"}));

    const QList<UnrealGame> games = UnrealBooster(m_state, bases).findGames();
    // Ids follow base order. The first Fortnite keeps the plain id; the second gets "_" plus its
    // base tag, as in "fortnitegame_100".
    QCOMPARE(idsOf(games),
             (QStringList{"fortnitegame", "fortnitegame_100", "tslgame", "marvel", "pal", "astra", "indra"}));
    QCOMPARE(games[0].ini, fortniteMain);
    QCOMPARE(games[1].ini, fortniteOther);
    // Only the id gets the suffix. The display name is still the title table's name.
    QCOMPARE(games[1].name, QStringLiteral("Fortnite"));
  }

  // Columns: the preset name, the file before, the exact bytes expected after, and the number of
  // lines the booster reports as changed.
  void applyPreset_data() {
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("applied");

    // Competitive sets ViewDistance to 2, Texture to 1 and the other six keys to 0, and leaves
    // ResolutionQuality alone: 8 changed lines.
    QTest::newRow("competitivo") << "competitivo" << kAllHigh
                                 << QByteArray("[ScalabilityGroups]\n"
                                               "sg.ResolutionQuality=100\n"
                                               "sg.ViewDistanceQuality=2\n"
                                               "sg.AntiAliasingQuality=0\n"
                                               "sg.ShadowQuality=0\n"
                                               "sg.PostProcessQuality=0\n"
                                               "sg.TextureQuality=1\n"
                                               "sg.EffectsQuality=0\n"
                                               "sg.FoliageQuality=0\n"
                                               "sg.ShadingQuality=0\n")
                                 << 8;
    QTest::newRow("maxfps") << "maxfps" << kAllHigh
                            << QByteArray("[ScalabilityGroups]\n"
                                          "sg.ResolutionQuality=100\n"
                                          "sg.ViewDistanceQuality=0\n"
                                          "sg.AntiAliasingQuality=0\n"
                                          "sg.ShadowQuality=0\n"
                                          "sg.PostProcessQuality=0\n"
                                          "sg.TextureQuality=0\n"
                                          "sg.EffectsQuality=0\n"
                                          "sg.FoliageQuality=0\n"
                                          "sg.ShadingQuality=0\n")
                            << 8;
    // An unknown preset name behaves as maxfps. The test later expects "maxfps" recorded as the
    // preset.
    QTest::newRow("any other name is maxfps")
        << "ultra" << QByteArray("[ScalabilityGroups]\nsg.TextureQuality=3")
        << QByteArray("[ScalabilityGroups]\nsg.TextureQuality=0") << 1;
    // "sg.ShadowQuality = 0" already matches once spaces are ignored, so it is left as written.
    // The changed line is rewritten as key=value without the surrounding spaces, giving a count of
    // 1.
    QTest::newRow("spaces around = count as equal")
        << "maxfps" << QByteArray("[ScalabilityGroups]\nsg.ShadowQuality = 0\n  sg.EffectsQuality =3  \n")
        << QByteArray("[ScalabilityGroups]\nsg.ShadowQuality = 0\nsg.EffectsQuality=0\n") << 1;
    // Only the [ScalabilityGroups] section is edited. The same key in the other two sections keeps
    // 3.
    QTest::newRow("the same key in another section is untouched")
        << "maxfps"
        << QByteArray("[/Script/Engine.GameUserSettings]\nsg.ShadowQuality=3\n\n[ScalabilityGroups]\n"
                      "sg.ShadowQuality=3\n\n[Other]\nsg.ShadowQuality=3\n")
        << QByteArray("[/Script/Engine.GameUserSettings]\nsg.ShadowQuality=3\n\n[ScalabilityGroups]\n"
                      "sg.ShadowQuality=0\n\n[Other]\nsg.ShadowQuality=3\n")
        << 1;
    // The section header matches with spaces inside the brackets and in any case, and is kept as
    // written. The rewritten key takes the preset's spelling.
    QTest::newRow("names in any case, the key written as the preset has it")
        << "competitivo" << QByteArray(" [ scalabilitygroups ] \nSG.TEXTUREQUALITY=3\n")
        << QByteArray(" [ scalabilitygroups ] \nsg.TextureQuality=1\n") << 1;
    // Lines starting with ";" or "#" are comments and stay. Of the two live duplicates, only the
    // later one is changed (1 to 0), so the count is 1.
    QTest::newRow("comments and the later duplicate")
        << "maxfps"
        << QByteArray("[ScalabilityGroups]\n;sg.ShadowQuality=3\n#sg.ShadowQuality=3\nsg.ShadowQuality=2\nsg."
                      "ShadowQuality=1\n")
        << QByteArray("[ScalabilityGroups]\n;sg.ShadowQuality=3\n#sg.ShadowQuality=3\nsg.ShadowQuality=2\nsg."
                      "ShadowQuality=0\n")
        << 1;
    // A key missing from the section is not inserted, so an empty section gives 0 and an unchanged
    // file.
    QTest::newRow("keys are never added")
        << "maxfps" << QByteArray("[ScalabilityGroups]\n") << QByteArray("[ScalabilityGroups]\n") << 0;
    QTest::newRow("already at the preset")
        << "maxfps" << QByteArray("[ScalabilityGroups]\nsg.ShadowQuality=0\n")
        << QByteArray("[ScalabilityGroups]\nsg.ShadowQuality=0\n") << 0;
    QTest::newRow("no scalability section")
        << "competitivo"
        << QByteArray("[/Script/Engine.GameUserSettings]\nsg.ShadowQuality=3\nbUseVSync=False\n")
        << QByteArray("[/Script/Engine.GameUserSettings]\nsg.ShadowQuality=3\nbUseVSync=False\n") << 0;
    // Ten bytes including NUL and other control bytes, with the length given explicitly. Nothing
    // must change.
    QTest::newRow("binary garbage") << "maxfps" << QByteArray("\x00\xff[\n=\n]\x01=\x02", 10)
                                    << QByteArray("\x00\xff[\n=\n]\x01=\x02", 10) << 0;
  }
  void applyPreset() {
    QFETCH(QString, preset);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, applied);
    const QString ini = addGame(m_local, "TslGame", before);
    UnrealBooster b = booster();

    // Each run scans for the single game added by this row and boosts it.
    const QMap<QString, int> result = b.applyPreset(b.findGames(), preset);
    QCOMPARE(readFile(ini), after);
    const QString bak = ini + ".tidewell.bak";
    // With nothing changed, the booster must leave no trace: no backup, no state record, and
    // anyBoosted false.
    if (applied == 0) {
      QVERIFY(result.isEmpty());
      QVERIFY(!QFileInfo::exists(bak));
      QVERIFY(!stateOf(m_state).contains("ini_tslgame"));
      QVERIFY(!b.anyBoosted());
      return;
    }
    QCOMPARE(result, (QMap<QString, int>{{"tslgame", applied}}));
    // The backup next to the ini holds the exact pre-boost bytes.
    QCOMPARE(readFile(bak), before);
    // Any preset name other than "competitivo" is recorded as "maxfps".
    const QString recorded = preset == "competitivo" ? "competitivo" : "maxfps";
    // The record is keyed "ini_" plus the game id. It stores both paths, the display name, the
    // preset, the hash of the original bytes and the count.
    QCOMPARE(stateOf(m_state).value("ini_tslgame").toObject(), (QJsonObject{{"ini", ini},
                                                                            {"bak", bak},
                                                                            {"name", "PUBG: Battlegrounds"},
                                                                            {"preset", recorded},
                                                                            {"sha256", sha256(before)},
                                                                            {"applied", applied}}));
    const QList<UnrealGame> games = b.findGames();
    QVERIFY(games[0].boosted);
    QCOMPARE(games[0].applied, applied);
    QCOMPARE(games[0].preset, recorded);
    QVERIFY(b.anyBoosted());

    // An empty id list means restore every recorded game. The return value lists the ids that were
    // restored.
    QCOMPARE(b.restoreGames({}), QStringList{"tslgame"});
    QCOMPARE(readFile(ini), before);
    QVERIFY(!QFileInfo::exists(bak));
    QVERIFY(!b.anyBoosted());
    QVERIFY(!b.findGames()[0].boosted);
  }

  void crlfFileIsRestoredByteForByte() {
    // A byte-order mark, CRLF lines, a lone LF line, text that is not UTF-8
    // and no final line break.
    const QByteArray before = "\xEF\xBB\xBF[ScalabilityGroups]\r\n"
                              "sg.ShadowQuality=3\r\n"
                              "sg.TextureQuality = 1 \r\n"
                              "sg.EffectsQuality=2\n"
                              "\r\n"
                              "[Other]\r\n"
                              "Name=Jo\xe3o\r\n"
                              "sg.FoliageQuality=3";
    const QByteArray after = "\xEF\xBB\xBF[ScalabilityGroups]\r\n"
                             "sg.ShadowQuality=0\r\n"
                             "sg.TextureQuality = 1 \r\n"
                             "sg.EffectsQuality=0\n"
                             "\r\n"
                             "[Other]\r\n"
                             "Name=Jo\xe3o\r\n"
                             "sg.FoliageQuality=3";
    const QString ini = addGame(m_local, "FortniteGame", before);
    UnrealBooster b = booster();
    QCOMPARE(b.applyPreset(b.findGames(), "competitivo"), (QMap<QString, int>{{"fortnitegame", 2}}));
    QCOMPARE(readFile(ini), after);
    QCOMPARE(readFile(ini + ".tidewell.bak"), before);
    QCOMPARE(b.restoreGames({"fortnitegame"}), QStringList{"fortnitegame"});
    QCOMPARE(readFile(ini), before);
    QVERIFY(!QFileInfo::exists(ini + ".tidewell.bak"));
    // After the last restore the state holds no records, so it reads as an empty object.
    QVERIFY(stateOf(m_state).isEmpty());
  }

  void boostingTwiceKeepsTheFirstBackup() {
    const QString ini = addGame(m_local, "Pal", kAllHigh);
    const QString other = addGame(m_local, "Astra", kAllHigh);
    UnrealBooster b = booster();
    // QMap keys come back sorted, so the order is astra then pal.
    QCOMPARE(b.applyPreset(b.findGames(), "competitivo").keys(), (QStringList{"astra", "pal"}));
    // The game rewrites its settings from its own menu; a second boost leaves
    // the boosted game alone.
    const QByteArray byGame = "[ScalabilityGroups]\nsg.ShadowQuality=3\n";
    writeFile(ini, byGame);
    // Both games already have records, so a second boost skips them and reports nothing. The
    // backup and the recorded preset stay those of the first boost.
    QVERIFY(b.applyPreset(b.findGames(), "maxfps").isEmpty());
    QCOMPARE(readFile(ini), byGame);
    QCOMPARE(readFile(ini + ".tidewell.bak"), kAllHigh);
    QCOMPARE(stateOf(m_state).value("ini_pal").toObject().value("preset").toString(),
             QStringLiteral("competitivo"));

    // Restoring one game leaves the other boosted; restoring puts the
    // pre-boost bytes back regardless of what the game wrote since.
    QCOMPARE(b.restoreGames({"pal", "pal", "nope"}), QStringList{"pal"});
    QCOMPARE(readFile(ini), kAllHigh);
    QCOMPARE(stateOf(m_state).keys(), QStringList{"ini_astra"});
    // Astra still has its boosted bytes, so restoring one game did not touch the other.
    QVERIFY(readFile(other) != kAllHigh);
    // Pal's record is gone after the restore, so asking again restores nothing.
    QVERIFY(b.restoreGames({"pal"}).isEmpty());
  }

  // Each row damages Pal after both games are boosted. The second column is the exact message
  // restoreGames must throw.
  void failedRestoreKeepsItsRecord_data() {
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("failure");
    QTest::newRow("backup missing")
        << "missing"
        << "A cópia de segurança das configurações de Palworld não pôde ser lida; nada foi restaurado.";
    QTest::newRow("backup is a folder")
        << "folder"
        << "A cópia de segurança das configurações de Palworld não pôde ser lida; nada foi restaurado.";
    QTest::newRow("backup changed")
        << "tampered"
        << "A cópia de segurança das configurações de Palworld foi alterada; nada foi restaurado.";
    QTest::newRow("settings not writable")
        << "unwritable"
        << "Não foi possível gravar as configurações de Palworld; nada foi restaurado.";
    QTest::newRow("settings replaced by a link")
        << "link"
        << "Não foi possível gravar as configurações de Palworld; nada foi restaurado.";
  }
  void failedRestoreKeepsItsRecord() {
    QFETCH(QString, damage);
    QFETCH(QString, failure);
    const QString ini = addGame(m_local, "Pal", kAllHigh);
    const QString good = addGame(m_local, "Astra", kAllHigh);
    UnrealBooster b = booster();
    // Both games get records and backups before any damage is done.
    QCOMPARE(b.applyPreset(b.findGames(), "maxfps").size(), 2);
    const QString bak = ini + ".tidewell.bak";
    const QByteArray boosted = readFile(ini);
    if (damage == "missing") {
      QVERIFY(QFile::remove(bak));
    } else if (damage == "folder") {
      QVERIFY(QFile::remove(bak));
      QVERIFY(QDir().mkpath(bak));
    } else if (damage == "tampered") {
      // A backup with different bytes no longer matches the sha256 in the record.
      writeFile(bak, kAllHigh + "sg.Extra=1\n");
    } else if (damage == "link") {
      // The write would land on the link's target.
      writeFile(m_tmp.path() + "/victim", "victim\n");
      QVERIFY(QFile::remove(ini));
      // The settings path now points at another file. The checks below show that file must keep
      // its bytes.
      QVERIFY(QFile::link(m_tmp.path() + "/victim", ini));
    } else {
      // A folder where the file was: not writable even for root.
      QVERIFY(QFile::remove(ini));
      QVERIFY(QDir().mkpath(ini));
    }
    // Pal's record is taken before the restore, so it can be compared byte for byte afterwards.
    const QJsonObject record = stateOf(m_state).value("ini_pal").toObject();

    // Restoring everything goes on past the failure and reports it.
    QString thrown = failureOf([&] { b.restoreGames({}); });
    QCOMPARE(thrown, failure);
    // Astra is restored even though Pal fails in the same call.
    QCOMPARE(readFile(good), kAllHigh);
    // Only the failed game's record remains, and it is exactly as it was.
    QCOMPARE(stateOf(m_state).keys(), QStringList{"ini_pal"});
    QCOMPARE(stateOf(m_state).value("ini_pal").toObject(), record);
    // When the backup is unusable, the settings file keeps its boosted bytes; nothing partial is
    // written.
    if (damage == "tampered" || damage == "missing")
      QCOMPARE(readFile(ini), boosted);
    if (damage == "link")
      QCOMPARE(readFile(m_tmp.path() + "/victim"), QByteArray("victim\n"));
    // The surviving record keeps anyBoosted true.
    QVERIFY(b.anyBoosted());
    // Asked again by id: the same.
    QCOMPARE(failureOf([&] { b.restoreGames({"pal"}); }), failure);
    QVERIFY(stateOf(m_state).contains("ini_pal"));
  }

  // Each row writes a state record by hand that points somewhere unexpected or has a malformed
  // field.
  void hostileRecordsAreRefused_data() {
    QTest::addColumn<QString>("target"); // relative to the test folder
    QTest::addColumn<QString>("bak");    // empty: target + ".tidewell.bak"
    QTest::addColumn<QString>("sha");    // empty: the backup's
    QTest::addColumn<QJsonValue>("applied");
    const QString settings = "Local/Pal/Saved/Config/Windows/GameUserSettings.ini";
    QTest::newRow("another file") << "victim/notes.txt"
                                  << ""
                                  << "" << QJsonValue(3);
    QTest::newRow("settings name elsewhere") << "etc/GameUserSettings.ini"
                                             << ""
                                             << "" << QJsonValue(3);
    QTest::newRow("backup elsewhere") << settings << "victim/other.bak"
                                      << "" << QJsonValue(3);
    QTest::newRow("dot-dot") << "Local/Pal/Saved/Config/Windows/../Windows/GameUserSettings.ini"
                             << ""
                             << "" << QJsonValue(3);
    // The leading "!" marks a relative path. The test strips it and writes the real file under the
    // test folder.
    QTest::newRow("relative") << "!Local/Pal/Saved/Config/Windows/GameUserSettings.ini"
                              << ""
                              << "" << QJsonValue(3);
    QTest::newRow("hash not hex") << settings << "" << QString(64, 'Z') << QJsonValue(3);
    QTest::newRow("count as text") << settings << ""
                                   << "" << QJsonValue("3");
    // An integer count outside the accepted range is refused like the text "3" above.
    QTest::newRow("count out of range") << settings << ""
                                        << "" << QJsonValue(9);
    // A null value here makes the test store an array instead of an object.
    QTest::newRow("not an object") << settings << ""
                                   << "" << QJsonValue();
  }
  void hostileRecordsAreRefused() {
    QFETCH(QString, target);
    QFETCH(QString, bak);
    QFETCH(QString, sha);
    QFETCH(QJsonValue, applied);
    const bool relative = target.startsWith('!');
    const QString ini = relative ? target.mid(1) : m_tmp.path() + "/" + target;
    const QString onDisk = relative ? m_tmp.path() + "/" + target.mid(1) : ini;
    // The backup path, unless the row names another, is the target plus ".tidewell.bak", the name
    // the booster itself uses.
    const QString backup = bak.isEmpty() ? ini + ".tidewell.bak" : m_tmp.path() + "/" + bak;
    const QByteArray kept = "what the user has\n";
    const QByteArray planted = "what the record wants written\n";
    writeFile(onDisk, kept);
    // The planted backup's hash goes into the record, unless a row overrides it. So the hash check
    // alone does not cause the refusal.
    writeFile(relative ? onDisk + ".tidewell.bak" : backup, planted);
    QJsonObject state;
    state.insert("ini_pal", applied.isNull()
                                ? QJsonValue(QJsonArray{ini})
                                : QJsonValue(QJsonObject{{"ini", ini},
                                                         {"bak", backup},
                                                         {"name", "Palworld"},
                                                         {"preset", "maxfps"},
                                                         {"sha256", sha.isEmpty() ? sha256(planted) : sha},
                                                         {"applied", applied}}));
    writeFile(m_state, QJsonDocument(state).toJson());

    UnrealBooster b = booster();
    QCOMPARE(
        failureOf([&] { b.restoreGames({}); }),
        QStringLiteral("O registro do Unreal Booster de pal foi alterado fora do Tidewell e foi recusado."));
    // The file at the target keeps the user's bytes; the planted backup was not copied over it.
    QCOMPARE(readFile(onDisk), kept);
    // The refused record is neither removed nor rewritten in the state file.
    QCOMPARE(stateOf(m_state), state);
    // The record still counts: the game is not boosted over it.
    QVERIFY(b.anyBoosted());
    // Only rows whose target sits under the local Pal folder have a game to find.
    if (QFileInfo(m_local + "/Pal").isDir()) {
      QVERIFY(b.findGames()[0].boosted);
      // The game counts as boosted because of the refused record, so a new boost skips it and the
      // file stays unchanged.
      QVERIFY(b.applyPreset(b.findGames(), "maxfps").isEmpty());
      QCOMPARE(readFile(onDisk), kept);
    }
  }

  void hostileFilesAreLeftAlone() {
    // Over 1 MiB: not read, not changed.
    const QByteArray big = kAllHigh + QByteArray(1024 * 1024, ';');
    // kAllHigh plus 1 MiB of ';' goes past the size limit. Such a file is neither read nor backed
    // up.
    const QString bigIni = addGame(m_local, "Pal", big);
    UnrealBooster b = booster();
    QVERIFY(b.applyPreset(b.findGames(), "maxfps").isEmpty());
    QCOMPARE(readFile(bigIni), big);
    QVERIFY(!QFileInfo::exists(bigIni + ".tidewell.bak"));

    // The backup cannot be written (a folder in its place): the settings
    // stay as they are and the failure is reported.
    const QString ini = addGame(m_local, "Astra", kAllHigh);
    QVERIFY(QDir().mkpath(ini + ".tidewell.bak"));
    // Astra's display name is FragPunk, so the message names that title.
    QCOMPARE(failureOf([&] { b.applyPreset(b.findGames(), "maxfps"); }),
             QStringLiteral("Não foi possível gravar as configurações de FragPunk."));
    QCOMPARE(readFile(ini), kAllHigh);
    // No record is saved for a boost whose backup could not be written.
    QVERIFY(stateOf(m_state).isEmpty());

    // Links in place of the settings file or of its backup: their targets
    // are neither read nor written.
    QVERIFY(QDir(ini + ".tidewell.bak").removeRecursively());
    const QString victim = m_tmp.path() + "/victim.ini";
    writeFile(victim, kAllHigh);
    // The backup path is a link to another file. The boost is skipped without an exception and
    // neither file changes.
    QVERIFY(QFile::link(victim, ini + ".tidewell.bak"));
    QVERIFY(b.applyPreset(b.findGames(), "maxfps").isEmpty());
    QCOMPARE(readFile(victim), kAllHigh);
    QCOMPARE(readFile(ini), kAllHigh);
    QVERIFY(QFile::remove(ini + ".tidewell.bak"));
    QVERIFY(QFile::remove(ini));
    // Now the settings path itself is a link. The target must again stay unread and unwritten.
    QVERIFY(QFile::link(victim, ini));
    QVERIFY(b.applyPreset(b.findGames(), "maxfps").isEmpty());
    QCOMPARE(readFile(victim), kAllHigh);
    QVERIFY(stateOf(m_state).isEmpty());

    // A game handed in with a path that is not a settings file.
    const QString notes = m_tmp.path() + "/notes.ini";
    writeFile(notes, kAllHigh);
    // A game built by hand, not found by findGames. Its ini is not a GameUserSettings.ini under a
    // base, so applyPreset refuses it and reports nothing.
    UnrealGame fake;
    fake.id = "fake";
    fake.name = "Fake";
    fake.ini = notes;
    QVERIFY(b.applyPreset({fake}, "maxfps").isEmpty());
    QCOMPARE(readFile(notes), kAllHigh);
  }

  void unreadableStateCountsAsEmpty() {
    addGame(m_local, "Pal", kAllHigh);
    // JSON cut off in the middle. The booster must treat it as no records and keep the bytes in a
    // ".bad" copy beside the state path.
    const QByteArray broken = "{\"ini_pal\": {\"ini\": ";
    writeFile(m_state, broken);
    UnrealBooster b = booster();
    QVERIFY(!b.findGames()[0].boosted);
    QCOMPARE(readFile(m_state + ".bad"), broken);
    // The state cannot be saved (a folder in its place): the change is taken
    // back and reported.
    QFile::remove(m_state);
    // A folder in place of the state file makes every save fail.
    QVERIFY(QDir().mkpath(m_state));
    const QString ini = m_local + "/Pal/Saved/Config/WindowsClient/GameUserSettings.ini";
    // Only the start of the message is fixed; the rest can vary.
    QVERIFY(failureOf([&] {
              b.applyPreset(b.findGames(), "maxfps");
            }).startsWith(QStringLiteral("Não foi possível salvar o estado do Unreal Booster")));
    // The settings file is returned to its original bytes and the backup is deleted, because the
    // change could not be recorded.
    QCOMPARE(readFile(ini), kAllHigh);
    QVERIFY(!QFileInfo::exists(ini + ".tidewell.bak"));
  }
};

QTEST_GUILESS_MAIN(TstUnrealBooster)
#include "tst_unrealbooster.moc"
