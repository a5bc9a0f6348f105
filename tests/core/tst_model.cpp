// Configuration model: load rules per key, save, relay text, games, regions.
#include "tidewell/core/model.h"

#include "tidewell/os/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using tw::Model;

// initTestCase points APPDATA at m_tmp once, and init wipes <tmp>/Tidewell before every test, so
// each test starts with no config.json.
class TstModel : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  // With APPDATA set to m_tmp, the model's file lives at <tmp>/Tidewell/config.json.
  QString configPath() const { return m_tmp.path() + "/Tidewell/config.json"; }

  void writeConfig(const QByteArray& bytes) {
    // The folder is created first because some tests write a config before any save has made it.
    QDir().mkpath(m_tmp.path() + "/Tidewell");
    QFile f(configPath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  QByteArray readConfig() {
    QFile f(configPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A freshly constructed Model's JSON is the reference, so tests compare against what the
  // constructor sets.
  static QJsonObject defaults() { return Model().toJson(); }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    qputenv("APPDATA", m_tmp.path().toUtf8());
  }
  void init() {
    // removeRecursively does nothing when Tidewell is a regular file, which is why QFile::remove
    // follows.
    QDir(m_tmp.path() + "/Tidewell").removeRecursively();
    QFile::remove(m_tmp.path() + "/Tidewell"); // a file some tests put in its place
  }

  void defaultsMatchTheTable() {
    const QJsonObject d = defaults();
    // 29 keys. Adding or removing a saved key must change this count and the one in
    // saveWritesEveryKeyIndentedAndReloads.
    QCOMPARE(d.size(), 29);
    QCOMPARE(d["hud_pinned"], QJsonValue(false));
    QCOMPARE(d["lite_fx_chosen"], QJsonValue(false)); // the low-end rule decides until the user does
    QCOMPARE(d["tcp_boost"], QJsonValue(true));
    QCOMPARE(d["replay_audio"], QJsonValue(true));
    QCOMPARE(d["send_reports"], QJsonValue(true));
    QCOMPARE(d["auto_update"], QJsonValue(true));
    QCOMPARE(d["multipath"], QJsonValue(false));
    QCOMPARE(d["loss_protection"], QJsonValue(false));
    QCOMPARE(d["performance_preset"], QJsonValue("custom"));
    QCOMPARE(d["replay_secs"], QJsonValue(60));
    QCOMPARE(d["replay_kbps"], QJsonValue(8000));
    QCOMPARE(d["replay_key"], QJsonValue("F9"));
    QCOMPARE(d["relays"], QJsonValue(QJsonArray()));
    QCOMPARE(d["games"], QJsonValue(QJsonObject()));
    QCOMPARE(d["window"], QJsonValue(QJsonObject()));
  }

  // Each row: the file's content, one key, and what that key loads as.
  void loadRules_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("expected");
    // A relays value of the wrong type loads as an empty list, but elements inside a list are
    // converted: the number 5 and true become "5" and "true".
    QTest::newRow("relays as string")
        << QByteArray(R"({"relays":"1.2.3.4:5"})") << "relays" << QJsonValue(QJsonArray());
    QTest::newRow("relay elements to string") << QByteArray(R"({"relays":["a:1",5,true]})") << "relays"
                                              << QJsonValue(QJsonArray{"a:1", "5", "true"});
    // tcp_boost loads false for any non-boolean value and true only when absent, so absence is the
    // only way to its default.
    QTest::newRow("tcp_boost string")
        << QByteArray(R"({"tcp_boost":"yes"})") << "tcp_boost" << QJsonValue(false);
    QTest::newRow("tcp_boost absent") << QByteArray(R"({})") << "tcp_boost" << QJsonValue(true);
    QTest::newRow("tcp_boost false") << QByteArray(R"({"tcp_boost":false})") << "tcp_boost"
                                     << QJsonValue(false);
    // replay_audio given 1 loads false, while send_reports given "no" keeps its default true; the
    // two keys treat a wrong type differently.
    QTest::newRow("replay_audio number")
        << QByteArray(R"({"replay_audio":1})") << "replay_audio" << QJsonValue(false);
    QTest::newRow("send_reports string")
        << QByteArray(R"({"send_reports":"no"})") << "send_reports" << QJsonValue(true);
    QTest::newRow("hud true") << QByteArray(R"({"hud":true})") << "hud" << QJsonValue(true);
    // The preset must match a lower-case name exactly; "Maximum" or a number falls back to custom.
    QTest::newRow("preset capitalised")
        << QByteArray(R"({"performance_preset":"Maximum"})") << "performance_preset" << QJsonValue("custom");
    QTest::newRow("preset maximum") << QByteArray(R"({"performance_preset":"maximum"})")
                                    << "performance_preset" << QJsonValue("maximum");
    QTest::newRow("preset recommended") << QByteArray(R"({"performance_preset":"recommended"})")
                                        << "performance_preset" << QJsonValue("recommended");
    QTest::newRow("preset number") << QByteArray(R"({"performance_preset":3})") << "performance_preset"
                                   << QJsonValue("custom");
    QTest::newRow("secret number") << QByteArray(R"({"secret":42})") << "secret" << QJsonValue("");
    // replay_secs takes only a whole number; 90.5 and "90" both give the default 60.
    QTest::newRow("replay_secs int") << QByteArray(R"({"replay_secs":120})") << "replay_secs"
                                     << QJsonValue(120);
    QTest::newRow("replay_secs fraction")
        << QByteArray(R"({"replay_secs":90.5})") << "replay_secs" << QJsonValue(60);
    QTest::newRow("replay_secs string")
        << QByteArray(R"({"replay_secs":"90"})") << "replay_secs" << QJsonValue(60);
    // 4294967296 is 2^32 and does not fit a 32-bit int, so the default 8000 applies. -5 fits and
    // is kept as it is.
    QTest::newRow("replay_kbps beyond 32 bits")
        << QByteArray(R"({"replay_kbps":4294967296})") << "replay_kbps" << QJsonValue(8000);
    QTest::newRow("replay_kbps negative")
        << QByteArray(R"({"replay_kbps":-5})") << "replay_kbps" << QJsonValue(-5);
    // window is kept as any object, unknown keys included; anything else loads as an empty object.
    QTest::newRow("window kept") << QByteArray(R"({"window":{"x":10,"max":true,"extra":"k"}})") << "window"
                                 << QJsonValue(QJsonObject{{"x", 10}, {"max", true}, {"extra", "k"}});
    QTest::newRow("window array") << QByteArray(R"({"window":[1,2]})") << "window"
                                  << QJsonValue(QJsonObject());
    // games values are converted to strings, so 7 becomes "7"; a games value that is not an object
    // loads empty.
    QTest::newRow("games values to string") << QByteArray(R"({"games":{"CS2":"cs2.exe","Odd":7}})") << "games"
                                            << QJsonValue(QJsonObject{{"CS2", "cs2.exe"}, {"Odd", "7"}});
    QTest::newRow("games as array") << QByteArray(R"({"games":["a.exe"]})") << "games"
                                    << QJsonValue(QJsonObject());
    // An unknown key does not stop the known keys from loading.
    QTest::newRow("unknown key ignored")
        << QByteArray(R"({"bogus":1,"hud":true})") << "hud" << QJsonValue(true);
  }
  void loadRules() {
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QJsonValue, expected);
    writeConfig(file);
    Model m;
    m.load();
    QCOMPARE(m.toJson().value(key), expected);
  }

  void unusableFileGivesDefaultsAndIsKept_data() {
    QTest::addColumn<QByteArray>("file");
    // Three ways a file can be unusable: JSON cut short, valid JSON whose top level is not an
    // object, and bytes that are not JSON.
    QTest::newRow("truncated") << QByteArray(R"({"hud":true,"relays":[)");
    QTest::newRow("top-level array") << QByteArray(R"([{"hud":true}])");
    // The explicit length 12 is needed because the literal starts with a NUL byte.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
  }
  void unusableFileGivesDefaultsAndIsKept() {
    QFETCH(QByteArray, file);
    writeConfig(file);
    Model m;
    m.load();
    QCOMPARE(m.toJson(), defaults());
    // The next save rewrites config.json, but what the user had survives.
    QVERIFY(m.save());
    QFile kept(configPath() + ".bad");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // Compared byte for byte, so config.json.bad is the unmodified original, NUL byte included.
    QCOMPARE(kept.readAll(), file);
  }

  void missingFileKeepsDefaultsAndWritesNothing() {
    Model m;
    m.load();
    QCOMPARE(m.toJson(), defaults());
    // Loading with no file does not write the defaults out.
    QVERIFY(!QFile::exists(configPath()));
  }

  void saveWritesEveryKeyIndentedAndReloads() {
    Model m;
    // Relay entries with pipes and a secret with non-ASCII text and symbols must both survive a
    // save and load.
    m.relays = {"Lon|eu|relay.example:6000", "1.2.3.4:5000"};
    m.secret = "s3nh@ ção";
    // The four keys that defaultsMatchTheTable shows defaulting to true are set false below and
    // many others set true, so a key lost on save shows up as a difference after reload.
    m.multipath = m.lossProtection = m.autoBoost = m.hud = m.tourDone = m.smartShaper = m.antiStutter = true;
    m.discordPresence = m.multiInternet = m.liteFx = m.liteFxChosen = m.autostart = true;
    m.tcpBoost = m.sendReports = m.autoUpdate = m.replayAudio = false;
    m.region = "sa";
    m.performancePreset = "maximum";
    m.shaperExempt = {"obs64.exe"};
    m.altIfIp = "192.168.0.7";
    m.seenBadges = {"b1", "b2"};
    m.replaySecs = 30;
    m.replayKbps = 12000;
    m.replayKey = "F10";
    m.window = QJsonObject{{"x", 5}, {"y", 6}, {"w", 800}, {"h", 600}, {"max", false}};
    m.games = {{"Counter-Strike 2", "cs2.exe"}, {"Valorant", "VALORANT-Win64-Shipping.exe"}};
    QVERIFY(m.save());

    const QByteArray text = readConfig();
    // Four-space indentation before a top-level key shows the file is written in indented form,
    // not compact.
    QVERIFY(text.contains("\n    \"alt_if_ip\": \"192.168.0.7\""));
    Model back;
    back.load();
    // The whole object is compared, so every key round-trips; the size check also rules out extra
    // keys.
    QCOMPARE(back.toJson(), m.toJson());
    QCOMPARE(back.toJson().size(), 29);
  }

  void saveCreatesTheDataDirectory() {
    // init removed the folder, so save must create it.
    QVERIFY(!QDir(m_tmp.path() + "/Tidewell").exists());
    Model m;
    QVERIFY(m.save());
    QVERIFY(QFile::exists(configPath()));
  }

  // A write that fails half-way (here: the file-size limit, as a full disk
  // would) must leave the previous configuration whole.
  void failedSaveLeavesPreviousFileIntact() {
    Model m;
    m.relays = {"a:1"};
    QVERIFY(m.save());
    const QByteArray before = readConfig();
    // Over 100 bytes, so the limit computed below leaves room for a partial write but not the
    // whole new file.
    QVERIFY(before.size() > 100);

    // 200 extra relays make the next file several kilobytes, well past the limit.
    for (int i = 0; i < 200; ++i)
      m.relays << QString("relay-%1.example.net:%2").arg(i).arg(40000 + i);

    struct rlimit old {};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring
    // the signal turns it into a failed write instead.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The limit is the old size plus 64 bytes; for a 300-byte file that is 364 bytes.
    small.rlim_cur = static_cast<rlim_t>(before.size() + 64);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = m.save();
    // The limit and the handler are restored before any check, so a failing QVERIFY cannot leave
    // them set for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!saved);
    // The previous file is unchanged byte for byte, so save must write elsewhere and replace
    // config.json only when the write succeeds.
    QCOMPARE(readConfig(), before);
    const QStringList leftovers = QDir(m_tmp.path() + "/Tidewell").entryList(QDir::Files);
    // No temporary file is left behind; config.json is the only file in the folder.
    QCOMPARE(leftovers, QStringList{"config.json"});
  }

  void relayEntryParsing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // One field is the address, and the name defaults to the host. Two fields are name|address,
    // three are name|region|address. A bracketed IPv6 address loses its brackets.
    QTest::newRow("address only") << "1.2.3.4:5000"
                                  << "1.2.3.4"
                                  << ""
                                  << "1.2.3.4" << 5000;
    QTest::newRow("name and address") << " Lon | relay.x:6000 "
                                      << "Lon"
                                      << ""
                                      << "relay.x" << 6000;
    QTest::newRow("three fields") << "Lon|eu-west|relay.x:6000"
                                  << "Lon"
                                  << "eu-west"
                                  << "relay.x" << 6000;
    QTest::newRow("ipv6 bracketed") << "[2001:db8::1]:7000"
                                    << "2001:db8::1"
                                    << ""
                                    << "2001:db8::1" << 7000;
    // parse accepts a missing or non-numeric port as 0 and keeps 65536 unchecked; only a number
    // too large for int (99999999999) gives 0.
    QTest::newRow("no port") << "relay.x"
                             << "relay.x"
                             << ""
                             << "relay.x" << 0;
    QTest::newRow("port not a number") << "relay.x:http"
                                       << "relay.x"
                                       << ""
                                       << "relay.x" << 0;
    QTest::newRow("port too large") << "relay.x:65536"
                                    << "relay.x"
                                    << ""
                                    << "relay.x" << 65536;
    QTest::newRow("port overflows int") << "relay.x:99999999999"
                                        << "relay.x"
                                        << ""
                                        << "relay.x" << 0;
    // An empty name field falls back to the host.
    QTest::newRow("empty name falls back") << "|relay.x:1"
                                           << "relay.x"
                                           << ""
                                           << "relay.x" << 1;
    // More than three fields yields an entry with every part empty and port 0.
    QTest::newRow("four fields") << "a|b|c|d:1"
                                 << ""
                                 << ""
                                 << "" << 0;
  }
  void relayEntryParsing() {
    QFETCH(QString, text);
    const tw::RelayEntry e = tw::RelayEntry::parse(text);
    QTEST(e.name, "name");
    QTEST(e.region, "region");
    QTEST(e.host, "host");
    QTEST(e.port, "port");
  }

  void relaysFromText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("relays"); // expected list on success
    QTest::addColumn<QString>("error");      // expected error, empty on success
    // Text splits on commas and line breaks, each piece is trimmed and empty pieces are dropped.
    // The stored text is each trimmed entry as written, not its parsed parts.
    QTest::newRow("comma separated mix")
        << "1.2.3.4:5000, Lon|eu|relay.x:6000" << QStringList{"1.2.3.4:5000", "Lon|eu|relay.x:6000"} << "";
    QTest::newRow("lines, blanks skipped") << "\n a:1 \r\n\n b:2 ,, " << QStringList{"a:1", "b:2"} << "";
    QTest::newRow("ipv6") << "[::1]:7000" << QStringList{"[::1]:7000"} << "";
    QTest::newRow("port 65535") << "a:65535" << QStringList{"a:65535"} << "";
    // Whitespace-only text succeeds with an empty list.
    QTest::newRow("empty text") << "   " << QStringList{} << "";
    // One bad entry rejects the whole text, even with a valid one before it; the message quotes
    // the trimmed bad entry.
    QTest::newRow("no port") << "ok:1, relay.x " << QStringList{}
                             << "relay inválido 'relay.x' (use host:porta)";
    // Here ports must be 1 to 65535 and the host non-empty, stricter than RelayEntry::parse alone.
    QTest::newRow("port 0") << "a:0" << QStringList{} << "relay inválido 'a:0' (use host:porta)";
    QTest::newRow("port 65536") << "a:65536" << QStringList{} << "relay inválido 'a:65536' (use host:porta)";
    QTest::newRow("negative port") << "a:-1" << QStringList{} << "relay inválido 'a:-1' (use host:porta)";
    QTest::newRow("empty host") << ":5000" << QStringList{} << "relay inválido ':5000' (use host:porta)";
  }
  void relaysFromText() {
    QFETCH(QString, text);
    QFETCH(QStringList, relays);
    QFETCH(QString, error);
    Model m;
    // keep:1 is the earlier value that a rejected text must leave in place.
    m.relays = {"keep:1"};
    QString err;
    const bool ok = m.setRelaysFromText(text, err);
    QCOMPARE(ok, error.isEmpty());
    QCOMPARE(err, error);
    // Reloading from disk shows that a successful call also saved the list.
    Model saved;
    saved.load();
    if (ok) {
      QCOMPARE(m.relays, relays);
      QCOMPARE(saved.relays, relays);
    } else {
      QCOMPARE(m.relays, QStringList{"keep:1"}); // unchanged, nothing saved
      // init removed the folder and m was never saved, so an absent config.json means the failed
      // call wrote nothing.
      QVERIFY(!QFile::exists(configPath()));
    }
  }

  void addGame_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("key"); // empty: refused
    QTest::addColumn<QString>("stored");
    // 64 and 65 letters; the limit applies to the name before the .exe extension.
    const QString n64(64, 'a'), n65(65, 'a');
    // Display name and executable are both trimmed before storing.
    QTest::newRow("trimmed") << "  CS2 "
                             << "  cs2.exe  "
                             << "CS2"
                             << "cs2.exe";
    QTest::newRow("upper-case extension") << "X"
                                          << "GAME.EXE"
                                          << "X"
                                          << "GAME.EXE";
    // A blank display name falls back to the executable as the key.
    QTest::newRow("empty display name") << "  "
                                        << "r5apex.exe"
                                        << "r5apex.exe"
                                        << "r5apex.exe";
    QTest::newRow("dots, dashes, spaces") << "V"
                                          << "VALORANT-Win64 Shipping.v2.exe"
                                          << "V"
                                          << "VALORANT-Win64 Shipping.v2.exe";
    QTest::newRow("64 before extension") << "L" << n64 + ".exe"
                                         << "L" << n64 + ".exe";
    QTest::newRow("65 before extension") << "L" << n65 + ".exe"
                                         << ""
                                         << "";
    // Linux also takes a native program's name.
    QTest::newRow("no extension") << "X"
                                  << "game" << (tw::os::isWindows ? "" : "X")
                                  << (tw::os::isWindows ? "" : "game");
    QTest::newRow("native with dots")
        << "X"
        << "cs2.x86_64" << (tw::os::isWindows ? "" : "X") << (tw::os::isWindows ? "" : "cs2.x86_64");
    QTest::newRow("native too long") << "L" << n65 << ""
                                     << "";
    // ".", ".." and a bare ".exe" are refused on every platform.
    QTest::newRow("dot") << "X"
                         << "."
                         << ""
                         << "";
    QTest::newRow("dot dot") << "X"
                             << ".."
                             << ""
                             << "";
    QTest::newRow("only extension") << "X"
                                    << ".exe"
                                    << ""
                                    << "";
    // A backslash or a slash is refused, so only a bare file name is ever stored.
    QTest::newRow("path separator") << "X"
                                    << "..\\evil.exe"
                                    << ""
                                    << "";
    QTest::newRow("slash") << "X"
                           << "bin/game.exe"
                           << ""
                           << "";
  }
  void addGame() {
    QFETCH(QString, display);
    QFETCH(QString, exe);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    Model m;
    QString err;
    const bool ok = m.addGame(display, exe, err);
    QCOMPARE(ok, !key.isEmpty());
    if (!ok) {
      // The refusal text depends on the platform: Windows reports the missing .exe, other
      // platforms the file-name rule.
      QCOMPARE(err, tw::os::isWindows
                        ? QString("o executável deve terminar em .exe")
                        : QString("o executável deve ser só o nome do arquivo, com até 64 letras, "
                                  "números, espaços, pontos ou hífens"));
      // A refused add leaves games empty.
      QVERIFY(m.games.isEmpty());
      return;
    }
    Model saved;
    saved.load();
    // Reloading shows that addGame saved at once.
    QCOMPARE(saved.games.value(key), stored);
    QCOMPARE(saved.games.size(), 1);
  }

  void catalogueExecutableTakenAsIs() {
    Model m;
    QString err;
    // Without the fourth argument, a name not ending in .exe is refused on Windows only.
    QCOMPARE(m.addGame("Gunbound", "GunBound.gme", err), !tw::os::isWindows);
    // With the fourth argument true, the name is taken as it stands even on Windows, but a path
    // component is still refused.
    QVERIFY(m.addGame("Gunbound", "GunBound.gme", err, true));
    QVERIFY(!m.addGame("X", "../GunBound.gme", err, true));
    Model saved;
    saved.load();
    QCOMPARE(saved.games.value("Gunbound"), QString("GunBound.gme"));
  }

  void addOverwritesAndRemoveSaves() {
    Model m;
    QString err;
    // The same key overwrites the earlier executable instead of adding a second entry.
    QVERIFY(m.addGame("CS", "old.exe", err));
    QVERIFY(m.addGame("CS", "cs2.exe", err));
    QVERIFY(m.addGame("Apex", "r5apex.exe", err));
    QCOMPARE(m.games.value("CS"), QString("cs2.exe"));
    // removeGame saves by itself; the reload below shows only Apex left.
    m.removeGame("CS");
    Model saved;
    saved.load();
    QCOMPARE(saved.games.keys(), QStringList{"Apex"});
  }

  // What a damaged or hostile config.json holds is bounded on reading: an
  // over-long entry is skipped (the rest stays), a list stops at its limit.
  void hostileValuesAreBounded_data() {
    QTest::addColumn<QJsonObject>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("expected");
    // 1 << 20 is 1,048,576 characters.
    const QString huge(1 << 20, 'r'); // a 1 MB relay entry
    // Only the oversized entry is dropped; the entries on either side stay, in order.
    QTest::newRow("1 MB relay entry skipped")
        << QJsonObject{{"relays",
                        QJsonArray{"A|sa|10.0.0.1:7000", huge + "|sa|10.0.0.2:7000", "10.0.0.3:7000"}}}
        << "relays" << QJsonValue(QJsonArray{"A|sa|10.0.0.1:7000", "10.0.0.3:7000"});
    const QString longest = QString(Model::kMaxRelayEntryChars - 14, 'n') + "|10.0.0.1:7000";
    QTest::newRow("longest relay entry kept")
        << QJsonObject{{"relays", QJsonArray{longest}}} << "relays" << QJsonValue(QJsonArray{longest});
    // One character over the limit drops that game alone; CS2 stays.
    QTest::newRow("game name too long")
        << QJsonObject{{"games", QJsonObject{{QString(Model::kMaxGameNameChars + 1, 'g'), "g.exe"},
                                             {"CS2", "cs2.exe"}}}}
        << "games" << QJsonValue(QJsonObject{{"CS2", "cs2.exe"}});
    // 65,536 x's plus ".exe", far beyond the file-name limit used by addGame.
    QTest::newRow("executable name too long")
        << QJsonObject{{"games", QJsonObject{{"Big", QString(1 << 16, 'x') + ".exe"}, {"CS2", "cs2.exe"}}}}
        << "games" << QJsonValue(QJsonObject{{"CS2", "cs2.exe"}});
    // Text values over their limit load as an empty string rather than cut short.
    QTest::newRow("secret too long") << QJsonObject{{"secret", QString(Model::kMaxSecretChars + 1, 's')}}
                                     << "secret" << QJsonValue("");
    QTest::newRow("region too long") << QJsonObject{{"region", QString(1000, 'x')}} << "region"
                                     << QJsonValue("");
    // Over-long badge ids are dropped one by one; the rest of the list stays.
    QTest::newRow("badge id too long") << QJsonObject{{"seen_badges", QJsonArray{"ok", QString(1000, 'b')}}}
                                       << "seen_badges" << QJsonValue(QJsonArray{"ok"});
  }
  void hostileValuesAreBounded() {
    QFETCH(QJsonObject, file);
    QFETCH(QString, key);
    QFETCH(QJsonValue, expected);
    writeConfig(QJsonDocument(file).toJson(QJsonDocument::Compact));
    Model m;
    m.load();
    QCOMPARE(m.toJson().value(key), expected);
  }

  void listsStopAtTheirLimit() {
    QJsonArray relays, exempt;
    // Ten items over each limit.
    for (int i = 0; i < Model::kMaxRelays + 10; ++i)
      relays << QString("r%1.example:7000").arg(i);
    for (int i = 0; i < Model::kMaxListItems + 10; ++i)
      exempt << QString("app%1.exe").arg(i);
    QJsonObject games;
    for (int i = 0; i < Model::kMaxGames + 10; ++i)
      games.insert(QString("Jogo %1").arg(i, 5, 10, QChar('0')), "g.exe");
    writeConfig(QJsonDocument(QJsonObject{{"relays", relays}, {"shaper_exempt", exempt}, {"games", games}})
                    .toJson(QJsonDocument::Compact));
    Model m;
    m.load();
    QCOMPARE(m.relays.size(), Model::kMaxRelays);
    // The first entries are kept and the surplus is cut from the end.
    QCOMPARE(m.relays.first(), QString("r0.example:7000"));
    QCOMPARE(m.shaperExempt.size(), Model::kMaxListItems);
    QCOMPARE(m.games.size(), Model::kMaxGames);
  }

  // A config.json far larger than any this program writes is not read; it is
  // moved aside whole before the next save replaces it.
  void oversizedFileIsNotReadAndIsKept() {
    QByteArray file = R"({"hud":true,"relays":[)";
    // Grows past 5 MiB (5,242,880 bytes) while staying valid JSON once closed below.
    while (file.size() <= 5 * 1024 * 1024)
      file += R"("relay.example.net:7000",)";
    file += R"("a:1"]})";
    writeConfig(file);
    Model m;
    m.load();
    // A file this large is not parsed even though it is valid, so hud stays at its default.
    QCOMPARE(m.toJson(), defaults());
    QVERIFY(m.save());
    // config.json.bad has exactly the original size, so the file was moved whole.
    QCOMPARE(QFileInfo(configPath() + ".bad").size(), qint64(file.size()));
    // The replacement is written from defaults and is far smaller.
    QVERIFY(readConfig().size() < 4096);
  }

  // Saving where it cannot be done (also as root: a file where the folder
  // must be, a folder where the file must be) fails with the cause in
  // Portuguese, and the setters leave the model as it was.
  void failedSaveSaysWhyAndChangesNothing_data() {
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<QString>("reason");
    QTest::newRow("file instead of the folder") << "folder"
                                                << "existe um arquivo chamado %1 no lugar da pasta";
    QTest::newRow("folder instead of config.json")
        << "config"
        << "existe uma pasta chamada %1/config.json no lugar do arquivo";
  }
  void failedSaveSaysWhyAndChangesNothing() {
    QFETCH(QString, blocker);
    QFETCH(QString, reason);
    const QString dir = m_tmp.path() + "/Tidewell";
    // arg fills %1 with the folder path in either row's text.
    reason = reason.arg(dir);
    Model m;
    QString err;
    // addGame saves, so the folder and config.json exist before they are blocked.
    QVERIFY(m.addGame("CS", "cs2.exe", err));
    if (blocker == "folder") {
      QVERIFY(QDir(dir).removeRecursively());
      QFile f(dir);
      QVERIFY(f.open(QIODevice::WriteOnly));
    } else {
      QVERIFY(QFile::remove(configPath()));
      // mkpath leaves a folder named config.json where the file must go.
      QVERIFY(QDir().mkpath(configPath()));
    }
    QString why;
    // save(&why) gives the reason alone; the setters below put a fixed prefix before the same
    // reason.
    QVERIFY(!m.save(&why));
    QCOMPARE(why, reason);

    const QString failed = "Não foi possível salvar a configuração: " + reason;
    QVERIFY(!m.addGame("Apex", "r5apex.exe", err));
    QCOMPARE(err, failed);
    QVERIFY(!m.removeGame("CS", &err));
    QCOMPARE(err, failed);
    // The failed removeGame keeps CS in memory, and the failed addGame added nothing.
    QCOMPARE(m.games.keys(), QStringList{"CS"});
    QVERIFY(!m.setRelaysFromText("10.0.0.1:7000", err));
    QCOMPARE(err, failed);
    // The failed setRelaysFromText leaves relays empty, as they were.
    QVERIFY(m.relays.isEmpty());
  }

  void regionsAndAddress() {
    Model m;
    m.relays = {"a|sa|h1:1", "b|eu|h2:2", "c|sa|h3:3", "h4:4", "d|EU|h5:5", "e||h6:6"};
    // Distinct non-empty region fields are listed case-sensitively and sorted by code point, so
    // "EU" comes before "eu". Entries with no region or an empty one add nothing.
    QCOMPARE(m.regions(), (QStringList{"EU", "eu", "sa"}));
    // The name and region are dropped, the rest trimmed and the IPv6 brackets removed: "
    // [::1]:7000 " gives "::1:7000".
    QCOMPARE(Model::relayAddress("Lon|eu| [::1]:7000 "), QString("::1:7000"));
    QCOMPARE(Model::relayAddress("relay.x:6000"), QString("relay.x:6000"));
  }

  void runtimeHistoryKeepsTheLast60AndIsNotSaved() {
    Model m;
    for (int i = 0; i < 75; ++i) {
      // Sample i has rtt i and is answered when i is even.
      m.addRelaySample("h:1", i, i % 2 == 0);
      m.addDirectLatency(i);
    }
    QCOMPARE(m.relayHistory["h:1"].size(), 60);
    // 75 samples with the last 60 kept: the first kept is i = 15, giving 15.0, and the last is i =
    // 74, even and so answered.
    QCOMPARE(m.relayHistory["h:1"].first().rttMs, 15.0);
    QCOMPARE(m.relayHistory["h:1"].last().answered, true);
    QCOMPARE(m.directHistory.size(), 60);
    QCOMPARE(m.directHistory.last(), 74.0);
    QVERIFY(m.save());
    // The relay key h:1 is absent from the saved file, so history stays in memory only.
    QVERIFY(!readConfig().contains("h:1"));
  }
};

QTEST_GUILESS_MAIN(TstModel)
#include "tst_model.moc"
