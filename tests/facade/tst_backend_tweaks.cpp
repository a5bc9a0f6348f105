// PC tweaks through the facade on Linux: results and their kinds, the
// recorded state the page shows, the switch to the custom preset, the logon
// start, and the background programs' priority. The TCP settings are changed
// in a network namespace of the test's own (root), so the machine's stay as
// they are.
#include "tidewell/facade/backend.h"

#include "tidewell/capture/fpsmon.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/tweaks/shaper.h"
#include "tidewell/tweaks/tweakrunner.h"

#include "facaderig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
using tw::test::readText;
using tw::test::resultOf;
using tw::test::Rig;

namespace {

void writeFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

} // namespace

class TstBackendTweaks : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  bool m_ownNetns = false;

private slots:
  // Unshare is only tried as root, since the && stops an unprivileged run before the call; on
  // success every /proc/sys/net path read later belongs to this process's own network namespace.
  void initTestCase() {
    m_ownNetns = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    // The tweak state file is read from APPDATA's Tidewell folder, and the autostart entry is
    // written under XDG_CONFIG_HOME, so both land inside the temporary dir.
    qputenv("APPDATA", m_tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
  }
  // Dropping the recorded state before each slot keeps one slot's applied tweaks out of the next
  // slot's tweakState.
  void init() { QDir(m_tmp.path() + "/Tidewell").removeRecursively(); }

  // A result is a list of kind, title and text, with kind 0 for success; the tweak is applied for
  // real, but only inside the private namespace.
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
    // Applying writes 0 to tcp_autocorking, and turning the tweak off later is expected to leave 1
    // there.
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

  // Kind 6 marks what this platform lacks, apart from kind 3, which is a refusal with its reason;
  // a missing tweak is listed in failedTweaks but never in tweakState.
  void whatLinuxHasNotSaysSo() {
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    const QString unavailable = QStringLiteral("Este ajuste não está disponível neste PC.");

    rig.backend->setExtraTweak("ntfs", true);
    QCOMPARE(resultOf(results), (QList<QVariant>{6, "Registro de último acesso", unavailable}));
    QCOMPARE(rig.backend->failedTweaks(), QVariantList{"ntfs"});
    QVERIFY(rig.backend->tweakState().isEmpty());
    QVERIFY(!rig.backend->restartPending()); // nothing was applied

    // Metric 10 is inside the accepted 1 to 9999 range, so this call gets the unavailable answer
    // rather than the range refusal shown below.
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
    // A false return from wait(300) means no opResult came within 300 ms for the unknown ids.
    QVERIFY(!results.wait(300));

    // The page lists what is missing here before anyone tries it.
    bool listed = false;
    // Each row carries its own available flag, so the page can grey out winsearch before it is
    // tried, while tcp and eee must come out available here.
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

  // The state file is written before the Rig exists so that the backend starts with a recorded tcp
  // entry, holding a setting name and a prev value; reverting it must fail with kind 3 and leave
  // tcp listed.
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

  // Only /proc/sys stays real in the roots given below, so the TCP part runs in the namespace
  // while the CPU governor and network adapters come from the fake sys tree.
  void presetsRunWhatThisPcHas() {
    if (!m_ownNetns)
      QSKIP("needs root: the TCP settings are changed in a network namespace of the test's own");
    // A CPU that offers the performance governor, and no adapter.
    QTemporaryDir roots;
    // The governor files offer performance and start at powersave; there is no adapter under
    // sys/class/net.
    writeFile(roots.filePath("sys/devices/system/cpu/cpu0/cpufreq/scaling_available_governors"),
              "performance powersave\n");
    writeFile(roots.filePath("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "powersave\n");
    QVERIFY(QDir().mkpath(roots.filePath("sys/class/net")));
    tw::tweaks::setLinuxRoots(
        {roots.filePath("sys").toStdString(), "/proc/sys", roots.filePath("etc").toStdString()});
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);

    rig.backend->setPerformancePreset("recommended");
    // Busy is already true when the call returns, so the preset runs in the background and a
    // second preset meanwhile only gets the wait toast.
    QVERIFY(rig.backend->busy());
    rig.backend->setPerformancePreset("maximum"); // refused while the first runs
    QCOMPARE(toasts.value(0).value(0).toString(), QStringLiteral("Aguarde o ajuste atual terminar"));
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, "Perfil Recomendado", "Todos os ajustes foram aplicados."}));
    QCOMPARE(rig.model.performancePreset, QStringLiteral("recommended"));
    // Only the steps this PC supports are recorded, so no id from the Windows side appears; the
    // power step shows up as the fake governor file switching to performance.
    QCOMPARE(rig.backend->tweakState(), (QVariantList{"eee", "power", "tcp"}));
    QVERIFY(rig.backend->priorityBoost());
    QCOMPARE(readText(roots.filePath("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")),
             QByteArray("performance"));

    // Nothing of the maximum preset's own list exists here, and nothing asks for a restart.
    rig.backend->setPerformancePreset("maximum");
    QCOMPARE(resultOf(results), (QList<QVariant>{0, "Perfil Máximo", "Todos os ajustes foram aplicados."}));
    QVERIFY(!rig.backend->restartPending());
    rig.backend->setPerformancePreset("turbo"); // unknown: nothing
    QVERIFY(!rig.backend->busy());
    QCOMPARE(rig.model.performancePreset, QStringLiteral("maximum"));

    // Leaving tournament mode reverts every tweak and leaves the preset.
    rig.backend->revertTournamentMode();
    QCOMPARE(resultOf(results).value(1).toString(), QStringLiteral("Reverter ajustes"));
    QVERIFY(rig.backend->tweakState().isEmpty());
    QVERIFY(!rig.backend->priorityBoost());
    QCOMPARE(rig.model.performancePreset, QStringLiteral("custom"));
    QCOMPARE(readText(roots.filePath("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")),
             QByteArray("powersave"));
    tw::tweaks::setLinuxRoots({});
  }

  void fpsBoostMeasuresThenApplies() {
    // With no cpufreq files under this root, the power step is unavailable, so the boost applies
    // only what remains.
    QTemporaryDir roots; // no CPU governors: the power step is not available here
    tw::tweaks::setLinuxRoots(
        {roots.filePath("sys").toStdString(), "/proc/sys", roots.filePath("etc").toStdString()});
    Rig rig;
    // The monitor rows below name game.exe, the executable registered for this game.
    rig.model.games.insert("Jogo", "game.exe");
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->boostFps();
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, "Boost FPS", "Medindo seu FPS atual — jogue alguns segundos."}));
    QVERIFY(rig.backend->fpsBoosting());
    QCOMPARE(rig.backend->fpsProof().value("phase").toInt(), 1);
    QVERIFY(rig.backend->fpsProof().value("watching").toBool());
    FpsMon* mon = rig.engine->fpsMonitor();
    QVERIFY(mon);
    // A header, then ten frames that are 8.0 ms apart; the measuring step averages them into 1000
    // / 8 = 125 FPS as the baseline.
    mon->feed(
        "Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,PresentFlags,Dropped,TimeInSeconds,"
        "msBetweenPresents,msBetweenDisplayChange\n");
    for (int i = 0; i < 10; ++i)
      mon->feed("game.exe,1,0x0,DXGI,0,0,0,1.0,8.0,8.0\n");
    // The next measuring tick takes the baseline and runs the tweaks.
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, "Boost FPS",
                              "Boost aplicado — baseline 125 FPS. Continue jogando pra ver a comparação."}));
    QCOMPARE(rig.backend->fpsProof().value("baseline_avg").toDouble(), 125.0);
    // Phase 1 is measuring while watching the game, and phase 2 comes after the tweaks are applied
    // with a baseline kept for comparison.
    QCOMPARE(rig.backend->fpsProof().value("phase").toInt(), 2);
    rig.backend->revertBoostFps();
    QVERIFY(!rig.backend->fpsBoosting());
    QVERIFY(!rig.backend->fpsProof().value("watching").toBool());
    // The FPS monitor exists only while a boost needs it, so after the revert the engine holds
    // none.
    QVERIFY(!rig.engine->fpsMonitor()); // no boost holds it
    resultOf(results);                  // the revert's own result
  }

  void shaperRowsRecordPerProgram() {
    // The system side is proven in the OS layer's tests; here what the rows record.
    QStringList marked, limited;
    // The fakes keep a plain list per action, adding on limit or mark and removing on unlimit or
    // unmark; they capture locals by reference, which is why they are reset at the end of the
    // slot.
    tw::shaper::setSystemCalls(
        {[&](const std::string& exe, std::uint64_t) { limited << QString::fromStdString(exe); },
         [&](const std::string& exe) { limited.removeAll(QString::fromStdString(exe)); },
         [&](const std::string& exe) { marked << QString::fromStdString(exe); },
         [&](const std::string& exe) { marked.removeAll(QString::fromStdString(exe)); }});
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->setExtraTweak("qosmark", true);
    // The QoS row needs a game to mark, so with no game it is refused with kind 3.
    QCOMPARE(resultOf(results), (QList<QVariant>{3, "QoS do jogo", "Adicione um jogo primeiro"}));

    rig.model.games.insert("Jogo", "Game.exe");
    rig.backend->setExtraTweak("qosmark", true);
    QCOMPARE(resultOf(results),
             (QList<QVariant>{0, "QoS do jogo", "Tráfego do jogo marcado como prioritário."}));
    // The executable is recorded in lower case even though it was registered as Game.exe.
    QCOMPARE(marked, QStringList{"game.exe"});
    // The shaper row leaves the games alone.
    rig.backend->setExtraTweak("shaper", true);
    QCOMPARE(resultOf(results).value(0).toInt(), 0);
    // The shaper row limits exactly the smart list in its order and records one shape_ entry per
    // program next to the shaper id; the revert then unmarks and unlimits each of them.
    QCOMPARE(limited, tw::shaper::smartList());
    QVERIFY(rig.backend->tweakState().contains("shaper"));
    QVERIFY(rig.backend->tweakState().contains("shape_steam.exe"));

    rig.backend->revertTweaks();
    QCOMPARE(resultOf(results).value(0).toInt(), 0);
    QVERIFY(marked.isEmpty());
    QVERIFY(limited.isEmpty());
    QVERIFY(rig.backend->tweakState().isEmpty());
    tw::shaper::setSystemCalls({});
  }

  void logonStart() {
    Rig rig;
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    const QString entry = m_tmp.path() + "/config/autostart/tidewell.desktop";
    rig.backend->setAutostart(true);
    // The toast comes asynchronously, so the slot waits for it, up to 10 s.
    QVERIFY(toasts.wait(10000));
    QCOMPARE(toasts.takeFirst(), (QList<QVariant>{"Inicialização com o sistema ativada", true}));
    QVERIFY(rig.backend->autostart());
    // The entry is a .desktop file in the autostart folder whose command starts the app with
    // --tray.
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
    // A copy of sleep named firefox is matched by its name as a background program, while it is
    // known to be harmless to renice.
    const QString browser = bin.filePath("firefox");
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), browser));
    QProcess child;
    child.start(browser, {"30"});
    QVERIFY(child.waitForStarted());
    const auto pid = static_cast<id_t>(child.processId());
    // getpriority can return -1 as a real nice value, so errno is cleared first, which is the only
    // way to tell that value from a failure.
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, pid);

    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    rig.backend->setPriorityTweak(true);
    QCOMPARE(resultOf(results).value(0).toInt(), 0);
    // Turning the tweak on sets nice 10 on the matched program; turning it off must restore the
    // value read before, which needs root when that value is lower.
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
