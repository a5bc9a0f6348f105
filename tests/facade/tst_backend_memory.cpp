// Anti-stutter and the RAM cleaner through the facade on Linux: the switch
// starts and joins the thread once, its toasts name only what Linux does, the
// stats the page reads, and the cleaner's result without and with root.
#include "tidewell/facade/backend.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"

#include "facaderig.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace tw;

namespace {

// The shared rig, started with anti-stutter as given.
struct Rig : tw::test::Rig {
  explicit Rig(bool antiStutter = false) : tw::test::Rig([=](Model& m) { m.antiStutter = antiStutter; }) {}
  bool running() const { return backend->antiStutterStats().value("running").toBool(); }
};

} // namespace

class TstBackendMemory : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

private slots:
  void initTestCase() {
    qputenv("APPDATA", m_tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
  }

  void switchStartsOnceAndStops() {
    Rig rig;
    QVERIFY(!rig.backend->antiStutter());
    QVERIFY(!rig.running());
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    rig.backend->setAntiStutter(true);
    rig.backend->setAntiStutter(true);
    QCOMPARE(toasts.count(), 1);
    QCOMPARE(toasts.at(0).at(1).toBool(), true);
    const QString on = toasts.at(0).at(0).toString();
    QVERIFY2(on.startsWith("Anti-stutter ligado") && !on.contains("0,5 ms") && !on.contains("standby"),
             qPrintable(on));
    QVERIFY(rig.backend->antiStutter());
    QVERIFY(rig.running());
    rig.backend->setAntiStutter(false);
    QCOMPARE(toasts.count(), 2);
    QCOMPARE(toasts.at(1).at(0).toString(), QString("Anti-stutter desligado"));
    QVERIFY(!rig.running()); // joined before the call returned
    // Saved: a new start reads it back.
    rig.backend->setAntiStutter(true);
    Model reread;
    reread.load();
    QVERIFY(reread.antiStutter);
  }

  void startsWithTheSettingAndJoinsOnDestruction() {
    Rig rig(true);
    QVERIFY(rig.running());
    rig.backend.reset(); // would abort on a thread left running
  }

  void statsCarryEveryFigure() {
    Rig rig;
    const QVariantMap s = rig.backend->antiStutterStats();
    for (const char* key : {"running", "free_mb", "total_mb", "purges", "freed_mb", "timer_available"})
      QVERIFY2(s.contains(key), key);
    QCOMPARE(s.value("timer_available").toBool(), false);
    QVERIFY(s.value("total_mb").toULongLong() > 0);
    QVERIFY(s.value("free_mb").toULongLong() <= s.value("total_mb").toULongLong());
    QCOMPARE(s.value("purges").toULongLong(), 0ull);
  }

  void cleanerReportsOrNeedsRoot() {
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->cleanRam();
    QVERIFY(results.wait(20000));
    const int kind = results.at(0).at(0).toInt();
    const QString text = results.at(0).at(2).toString();
    QCOMPARE(results.at(0).at(1).toString(), QString("Limpeza de RAM"));
    if (::geteuid() != 0) {
      QCOMPARE(kind, int(Backend::KindBlocked));
      QVERIFY2(text.contains("administrador") && !text.contains("Windows"), qPrintable(text));
      return;
    }
    QCOMPARE(kind, int(Backend::KindSuccess));
    QVERIFY2(text == "Nada a liberar: a memória já estava livre." ||
                 QRegularExpression("^\\d{1,3}(\\.\\d{3})* MB de RAM liberados\\.$").match(text).hasMatch(),
             qPrintable(text));
  }
};

QTEST_MAIN(TstBackendMemory)
#include "tst_backend_memory.moc"
