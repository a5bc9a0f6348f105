// "Priorizar o jogo" across a crash: what was lowered is in the tweak store,
// so a later run (or "Reverter tudo") puts it back — but only for the
// process that was lowered, never for one that took its number since.
#include "tidewell/os/priority.h"
#include "tidewell/tweaks/backgroundpriority.h"
#include "tidewell/tweaks/tweakstore.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace tw;

class TstBackgroundPriority : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

  // A record of `pid`, started at `start`, lowered from `prio`.
  static QJsonValue record(qint64 pid, std::uint64_t start, int prio) {
    return QJsonArray{
        QJsonObject{{"pid", double(pid)}, {"start", QString::number(qulonglong(start))}, {"prio", prio}}};
  }

private slots:
  void restoresWhatACrashedRunLowered_data() {
    QTest::addColumn<bool>("sameProcess");
    QTest::newRow("the lowered process") << true;
    QTest::newRow("its number taken by another") << false;
  }
  void restoresWhatACrashedRunLowered() {
    QFETCH(bool, sameProcess);
    if (::geteuid() != 0)
      QSKIP("needs root: only root may raise a priority back");
    QProcess program; // stands for a browser lowered by the run that crashed
    program.start("sleep", {"60"});
    QVERIFY(program.waitForStarted());
    const auto pid = std::uint32_t(program.processId());
    const auto start = os::processStartTime(pid);
    QVERIFY(start.has_value());
    const auto before = os::processPriority(pid);
    QVERIFY(before.has_value() && *before != os::loweredPriority());
    QVERIFY(os::setProcessPriority(pid, os::loweredPriority()));

    auto store = std::make_shared<TweakStore>(m_tmp.filePath(QString("state-%1.json").arg(sameProcess)));
    QVERIFY(
        store->set(BackgroundPriority::kStoreKey, record(pid, sameProcess ? *start : *start + 1, *before)));
    BackgroundPriority next(store); // the next run, from the store alone
    QVERIFY(next.active());
    next.restore();
    QCOMPARE(*os::processPriority(pid), sameProcess ? *before : os::loweredPriority());
    QVERIFY(!store->contains(BackgroundPriority::kStoreKey));
    QVERIFY(!next.active());
    program.kill();
    program.waitForFinished();
  }
};

QTEST_GUILESS_MAIN(TstBackgroundPriority)
#include "tst_backgroundpriority.moc"
