// PC tweaks through the facade on Linux: results and their kinds, the
// recorded state the page shows, the switch to the custom preset, the logon
// start, and the background programs' priority. The TCP settings are changed
// in a network namespace of the test's own (root), so the machine's stay as
// they are.
#include "tidewell/facade/backend.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tw;

namespace {

struct Rig {
  Model model;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Backend> backend;
  Rig() {
    engine = std::make_unique<Engine>(model, 1.0);
    engine->setFpsToolPath("/nonexistent/PresentMon");
    backend = std::make_unique<Backend>(model, *engine, nullptr, false);
  }
  ~Rig() {
    backend.reset();
    engine.reset();
  }
};

QByteArray readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// The one result of the operation just started.
QList<QVariant> resultOf(QSignalSpy& spy) {
  if (spy.isEmpty() && !spy.wait(20000))
    return {};
  return spy.takeFirst();
}

} // namespace

class TstBackendTweaks : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  bool m_ownNetns = false;

private slots:
  void initTestCase() {
    m_ownNetns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    qputenv("APPDATA", m_tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
  }
  void init() { QDir(m_tmp.path() + "/Tidewell").removeRecursively(); }

  void tcpThroughTheFacade() {
    if (!m_ownNetns)
      QSKIP("needs root: the TCP settings are changed in a network namespace of the test's own");
    Rig rig;
    rig.model.performancePreset = QStringLiteral("recommended");
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    QSignalSpy tweaks(rig.backend.get(), &Backend::tweaksChanged);

    rig.backend->setTcpTweak(true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, "TCP de baixa latência", "Latência TCP reduzida nas suas interfaces."}));
    QCOMPARE(readText("/proc/sys/net/ipv4/tcp_autocorking"), QByteArray("0"));
    QCOMPARE(rig.backend->tweakState(), QVariantList{"tcp"});
    QVERIFY(!tweaks.isEmpty());
    QVERIFY(!rig.backend->busy());
    // A single tweak leaves the preset.
    QCOMPARE(rig.model.performancePreset, QStringLiteral("custom"));

    rig.backend->setTcpTweak(false);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, "TCP de baixa latência", "TCP voltou ao padrão do sistema."}));
    QCOMPARE(readText("/proc/sys/net/ipv4/tcp_autocorking"), QByteArray("1"));
    QVERIFY(rig.backend->tweakState().isEmpty());
  }

  void whatLinuxHasNotSaysSo() {
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    const QString unavailable = QStringLiteral("Este ajuste não está disponível neste PC.");

    rig.backend->setExtraTweak("ntfs", true);
    QCOMPARE(resultOf(results), (QList<QVariant>{6, "Registro de último acesso", unavailable}));
    QCOMPARE(rig.backend->failedTweaks(), QVariantList{"ntfs"});
    QVERIFY(rig.backend->tweakState().isEmpty());
    QVERIFY(!rig.backend->restartPending()); // nothing was applied

    rig.backend->setInterfacePriority("eth0", 10);
    QCOMPARE(resultOf(results), (QList<QVariant>{6, "Prioridade de interface", unavailable}));
    rig.backend->netReset();
    QCOMPARE(resultOf(results), (QList<QVariant>{6, "Restaurar rede", unavailable}));
    // A metric out of range is refused with its reason, not reported as applied.
    rig.backend->setInterfacePriority("eth0", 10000);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{3, "Prioridade de interface", "Métrica inválida: use um valor de 1 a 9999."}));

    // An unknown id does nothing at all.
    rig.backend->setExtraTweak("nope", true);
    rig.backend->setRegTweak("nope", true);
    QVERIFY(!rig.backend->busy());
    QVERIFY(!results.wait(300));

    // The page lists what is missing here before anyone tries it.
    bool listed = false;
    for (const QVariant& row : rig.backend->tweakRows()) {
      const QVariantMap r = row.toMap();
      if (r.value("id").toString() == u"winsearch") {
        listed = true;
        QVERIFY(!r.value("available").toBool());
        QVERIFY(!r.value("title").toString().contains("Windows"));
      }
      if (r.value("id").toString() == u"tcp" || r.value("id").toString() == u"eee")
        QVERIFY(r.value("available").toBool());
    }
    QVERIFY(listed);
  }

  void aRevertThatFailsStaysOn() {
    QVERIFY(QDir().mkpath(m_tmp.path() + "/Tidewell"));
    QFile f(m_tmp.path() + "/Tidewell/tweaks_state.json");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(
                QJsonObject{{"tcp", QJsonArray{QJsonObject{{"name", "kernel.hostname"}, {"prev", "x"}}}}})
                .toJson());
    f.close();
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->tweakStore();
    QCOMPARE(rig.backend->tweakState(), QVariantList{"tcp"});
    rig.backend->revertTweaks();
    const QList<QVariant> r = resultOf(results);
    QCOMPARE(r.value(0).toInt(), 3);
    QCOMPARE(r.value(1).toString(), QStringLiteral("Reverter ajustes"));
    QCOMPARE(rig.backend->tweakState(), QVariantList{"tcp"});
  }

  void logonStart() {
    Rig rig;
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    const QString entry = m_tmp.path() + "/config/autostart/tidewell.desktop";
    rig.backend->setAutostart(true);
    QVERIFY(toasts.wait(10000));
    QCOMPARE(toasts.takeFirst(), (QList<QVariant>{"Inicialização com o sistema ativada", true}));
    QVERIFY(rig.backend->autostart());
    QVERIFY(readText(entry).contains("--tray"));
    QVERIFY(rig.model.autostart);

    rig.backend->setAutostart(false);
    QVERIFY(toasts.wait(10000));
    QCOMPARE(toasts.takeFirst(), (QList<QVariant>{"Inicialização com o sistema desativada", true}));
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!rig.backend->autostart());
  }

  void backgroundProgramsAreLowered() {
    if (::geteuid() != 0)
      QSKIP("needs root: an unprivileged user cannot give a lowered program its priority back");
    // A program that runs under a browser's name.
    QTemporaryDir bin;
    const QString browser = bin.filePath("firefox");
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), browser));
    QProcess child;
    child.start(browser, {"30"});
    QVERIFY(child.waitForStarted());
    const auto pid = static_cast<id_t>(child.processId());
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, pid);

    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->setPriorityTweak(true);
    QCOMPARE(resultOf(results).value(0).toInt(), 0);
    QCOMPARE(::getpriority(PRIO_PROCESS, pid), 10);
    QVERIFY(rig.backend->priorityBoost());
    rig.backend->setPriorityTweak(false);
    QCOMPARE(resultOf(results), (QList<QVariant>{0, "Priorizar o jogo", "Prioridades restauradas."}));
    QCOMPARE(::getpriority(PRIO_PROCESS, pid), before);
    QVERIFY(!rig.backend->priorityBoost());
    child.kill();
    child.waitForFinished();
  }
};

QTEST_MAIN(TstBackendTweaks)
#include "tst_backend_tweaks.moc"
