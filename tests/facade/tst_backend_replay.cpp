// The replay buffer through the facade: the clip list and its actions kept
// to the clip folder, the settings and their refusals, the switch where
// this PC cannot record, and on a real X server of the test's own a clip
// saved from a real window and listed.
#include "tidewell/capture/replayx.h"
#include "tidewell/facade/backend.h"
#include "tidewell/os/hotkey.h"

#include "facaderig.h"
#include "tests/support/framegame.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tw;
using tw::test::Rig;

namespace {

bool writeFile(const QString& path, qint64 size, const QDateTime& when) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, 'x')) != size)
    return false;
  f.close();
  return f.open(QIODevice::ReadWrite) && f.setFileTime(when, QFileDevice::FileModificationTime);
}

QStringList namesOf(const QVariantList& clips) {
  QStringList out;
  for (const QVariant& v : clips)
    out << v.toMap().value("name").toString();
  return out;
}

} // namespace

class TstBackendReplay : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  QString m_clips;

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    qputenv("HOME", m_tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
    qputenv("APPDATA", (m_tmp.path() + "/appdata").toUtf8());
    qunsetenv("DISPLAY");
  }

  void init() { QFile::remove(Model::configPath()); }

  // Only .mp4 files of the folder, newest first, with size and time texts;
  // open and delete take nothing outside the folder nor other files in it.
  void clipListAndActions() {
    Rig rig;
    Backend& b = *rig.backend;
    m_clips = b.replayDir();
    QVERIFY(m_clips.startsWith(m_tmp.path()));
    QVERIFY(QDir().mkpath(m_clips + "/sub"));
    const QDateTime now = QDateTime::currentDateTime();
    QVERIFY(writeFile(m_clips + "/replay-a_part1.mp4", 1572864, now.addSecs(-120)));
    QVERIFY(writeFile(m_clips + "/replay-b_part1.MP4", 10, now.addSecs(-60)));
    QVERIFY(writeFile(m_clips + "/notas.txt", 10, now));
    QVERIFY(writeFile(m_clips + "/sub/dentro.mp4", 10, now));
    QVERIFY(writeFile(m_tmp.path() + "/fora.mp4", 10, now));
    QVERIFY(QFile::link(m_tmp.path() + "/fora.mp4", m_clips + "/atalho.mp4"));
    b.replayRefreshClips();
    // Newest first (a link counts with its target's time); no sub-folders.
    QTRY_COMPARE(namesOf(b.replayClips()),
                 (QStringList{"atalho.mp4", "replay-b_part1.MP4", "replay-a_part1.mp4"}));
    const QVariantList clips = b.replayClips();
    for (const QVariant& v : clips) {
      const QVariantMap clip = v.toMap();
      if (clip.value("name") == "replay-a_part1.mp4") {
        QCOMPARE(clip.value("size").toString(), QString("1,5 MB"));
        QCOMPARE(clip.value("when").toString(), now.addSecs(-120).toString("dd/MM HH:mm"));
        QCOMPARE(clip.value("path").toString(), m_clips + "/replay-a_part1.mp4");
      }
    }

    // Refused: outside the folder, through a link leading outside, a
    // climb out of it, a file that is no clip.
    for (const QString& path : {m_tmp.path() + "/fora.mp4", m_clips + "/atalho.mp4", m_clips + "/../fora.mp4",
                                m_clips + "/notas.txt"})
      b.replayDeleteClip(path);
    QVERIFY(QFile::exists(m_tmp.path() + "/fora.mp4"));
    QVERIFY(QFile::exists(m_clips + "/notas.txt"));
    // Taken: a clip inside, also in a sub-folder.
    QSignalSpy listed(&b, &Backend::replayClipsChanged);
    b.replayDeleteClip(m_clips + "/replay-a_part1.mp4");
    b.replayDeleteClip(m_clips + "/sub/dentro.mp4");
    QVERIFY(!QFile::exists(m_clips + "/replay-a_part1.mp4"));
    QVERIFY(!QFile::exists(m_clips + "/sub/dentro.mp4"));
    QTRY_VERIFY(!listed.isEmpty());
    QTRY_VERIFY(!namesOf(b.replayClips()).contains("replay-a_part1.mp4"));
  }

  // Settings are stored; what makes no sense is refused with a reason and
  // leaves the stored value.
  void settings() {
    Rig rig;
    Backend& b = *rig.backend;
    QSignalSpy toasts(&b, &Backend::toast);
    b.setReplaySecs(120);
    b.setReplayKbps(90000);
    b.setReplayAudio(false);
    b.setReplayKey(" f12 ");
    QCOMPARE(rig.model.replaySecs, 120);
    QCOMPARE(rig.model.replayKbps, 60000);
    QCOMPARE(rig.model.replayAudio, false);
    QCOMPARE(b.replayKey(), QString("F12"));
    toasts.clear();
    b.setReplaySecs(5);
    QCOMPARE(rig.model.replaySecs, 120);
    QCOMPARE(toasts.last().at(1).toBool(), false);
    b.setReplayKey("ALT");
    QCOMPARE(b.replayKey(), QString("F12"));
    QVERIFY(toasts.last().at(0).toString().startsWith("Tecla inválida"));
    Model reread;
    reread.load();
    QCOMPARE(reread.replayKey, QString("F12"));
    QCOMPARE(reread.replaySecs, 120);
  }

  // Without a display nothing can be captured: the switch says so (and
  // why) instead of starting, and a save asks for the buffer first.
  void unavailableWithoutDisplay() {
    Rig rig;
    Backend& b = *rig.backend;
    QTRY_VERIFY_WITH_TIMEOUT(!b.replayUnavailable().isEmpty(), 20000);
    QVERIFY(!b.replaySupported());
    QSignalSpy results(&b, &Backend::opResult);
    QSignalSpy toasts(&b, &Backend::toast);
    b.replayToggle("cs2.exe");
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().at(0).toInt(), int(Backend::KindUnavailable));
    QVERIFY(!b.replayRecording() && !b.replayStarting());
    b.replaySave();
    QCOMPARE(toasts.last().at(0).toString(), QString("Ligue o replay buffer primeiro"));
  }

  // A real window on a real X server: the switch starts the buffer, a save
  // lands in the clip folder and in the list, the switch stops it.
  void recordsAClipOfARealWindow() {
    std::string whyNot;
    const auto x = tw::test::startXServer(whyNot);
    if (!x)
      QSKIP(whyNot.c_str());
    QTemporaryDir tmp;
    QProcess game;
    QVERIFY(tw::test::startFrameGame(game, TW_FRAMEWINDOW, tmp.filePath("twfacade.exe")));

    Rig rig([](Model& m) {
      m.replayAudio = false;
      m.replaySecs = 20;
    });
    Backend& b = *rig.backend;
    QTRY_VERIFY_WITH_TIMEOUT(b.replaySupported(), 20000);
    QSignalSpy toasts(&b, &Backend::toast);
    b.replayToggle(" twfacade.exe ");
    QTRY_VERIFY_WITH_TIMEOUT(b.replayRecording(), 20000);
    QCOMPARE(b.replayGame(), QString("twfacade.exe"));
    QTRY_VERIFY(!toasts.isEmpty());
    QVERIFY2(toasts.first().at(0).toString().startsWith("Replay buffer ativo em twfacade.exe"),
             qPrintable(toasts.first().at(0).toString()));

    QTest::qWait(1500); // let it record a little
    toasts.clear();
    b.replaySave();
    QTRY_VERIFY_WITH_TIMEOUT(!toasts.isEmpty(), 20000);
    const QString text = toasts.first().at(0).toString();
    QVERIFY2(text.startsWith("Clipe salvo: ") && toasts.first().at(1).toBool(), qPrintable(text));
    const QString path = text.mid(QStringLiteral("Clipe salvo: ").size());
    QVERIFY(QFileInfo(path).isFile());
    QTRY_VERIFY_WITH_TIMEOUT(namesOf(b.replayClips()).contains(QFileInfo(path).fileName()), 20000);

    // The game's window closes: its last seconds stay saveable, by the
    // button and by the key, which stays taken until the buffer is off.
    QTest::qWait(1000);
    game.kill();
    game.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(!b.replayRecording(), 20000);
    QVERIFY(b.replaySaveable());
    QCOMPARE(b.replayGame(), QString("twfacade.exe"));
    const int key = ReplayX::virtualKeyFor(b.replayKey());
    const auto keyFree = [key] {
      try {
        return tw::os::registerGlobalHotkey(key, [] {}) != nullptr;
      } catch (const std::exception&) {
        return false;
      }
    };
    QVERIFY(!keyFree());
    toasts.clear();
    b.replaySave();
    QTRY_VERIFY_WITH_TIMEOUT(!toasts.isEmpty(), 20000);
    const QString again = toasts.first().at(0).toString();
    QVERIFY2(again.startsWith("Clipe salvo: ") && toasts.first().at(1).toBool(), qPrintable(again));
    QVERIFY(again != text);

    b.replayToggle({});
    QVERIFY(!b.replayRecording() && !b.replaySaveable());
    QTRY_VERIFY(keyFree());
    toasts.clear();
    b.replaySave();
    QCOMPARE(toasts.last().at(0).toString(), QString("Ligue o replay buffer primeiro"));
  }
};

QTEST_MAIN(TstBackendReplay)
#include "tst_backend_replay.moc"
