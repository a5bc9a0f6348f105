// The traffic shaper through the facade: results and their kinds, the
// `shaped` list, the smart shaper's switch and exemptions, and that its work
// runs off the UI thread, both when switched on and when the engine asks for
// it. The system calls are a recording fake (the real ones are proven in
// tests/os).
#include "tidewell/facade/backend.h"

#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/tweaks/shaper.h"
#include "tidewell/tweaks/tweakstore.h"

#include "facaderig.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <stdexcept>

using namespace tw;
using tw::test::resultOf;
using tw::test::Rig;

namespace {

// The system calls the shaper made, and whether any ran on the UI thread.
struct Calls {
  QMutex mutex;
  QStringList made;
  QSet<QString> failing;
  bool onUiThread = false;
  void call(const QString& what) {
    QMutexLocker lock(&mutex);
    onUiThread = onUiThread || QThread::currentThread() == QCoreApplication::instance()->thread();
    if (failing.contains(what))
      throw std::runtime_error("powershell falhou (1): erro");
    made << what;
  }
  QStringList list() {
    QMutexLocker lock(&mutex);
    return made;
  }
};

Calls g_calls;

QVariantMap entry(const QString& exe, double mbps) {
  return {{"exe", exe}, {"mbps", mbps}};
}

} // namespace

class TstBackendShaper : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

private slots:
  void initTestCase() {
    qputenv("APPDATA", m_tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (m_tmp.path() + "/config").toUtf8());
    const auto text = [](const std::string& s) { return QString::fromStdString(s); };
    shaper::setSystemCalls({[text](const std::string& exe, std::uint64_t bps) {
                              g_calls.call("limit " + text(exe) + " " + QString::number(bps));
                            },
                            [text](const std::string& exe) { g_calls.call("unlimit " + text(exe)); },
                            [text](const std::string& exe) { g_calls.call("mark " + text(exe)); },
                            [text](const std::string& exe) { g_calls.call("unmark " + text(exe)); }});
  }
  void cleanupTestCase() { shaper::setSystemCalls({}); }
  void init() {
    QDir(m_tmp.path() + "/Tidewell").removeRecursively();
    // The store is shared per file for the whole process: start it empty.
    for (const QString& key : TweakStore::shared()->keys())
      TweakStore::shared()->remove(key);
    QMutexLocker lock(&g_calls.mutex);
    g_calls.made.clear();
    g_calls.failing.clear();
    g_calls.onUiThread = false;
  }

  void shapingAndItsResults() {
    Rig rig;
    QSignalSpy results(rig.backend.get(), &Backend::opResult);
    QSignalSpy tweaks(rig.backend.get(), &Backend::tweaksChanged);
    const QString title = QStringLiteral("Traffic Shaper");

    rig.backend->setShape(" b.exe ", 5);
    QCOMPARE(resultOf(results), (QList<QVariant>{0, title, "b.exe agora está limitado a 5 Mbps."}));
    rig.backend->setShape("a.exe", 2.5);
    QCOMPARE(resultOf(results), (QList<QVariant>{0, title, "a.exe agora está limitado a 2.5 Mbps."}));
    QCOMPARE(rig.backend->shaped(), (QVariantList{entry("a.exe", 2.5), entry("b.exe", 5)}));
    QVERIFY(!tweaks.isEmpty());
    QCOMPARE(g_calls.list(), (QStringList{"limit b.exe 5000000", "limit a.exe 2500000"}));

    // Refused with its reason.
    rig.backend->setShape("game.exe", 0.05);
    QCOMPARE(resultOf(results), (QList<QVariant>{3, title, "nome de programa ou taxa inválida"}));

    // Not shaped: success, nothing changes.
    rig.backend->removeShape("zz.exe");
    QCOMPARE(resultOf(results), (QList<QVariant>{0, title, "zz.exe voltou a usar a rede sem limite."}));
    QCOMPARE(g_calls.list().size(), 2);

    // A refused removal keeps the program listed; the text is the generic one.
    g_calls.failing = {"unlimit a.exe"};
    rig.backend->removeShape("a.exe");
    const QList<QVariant> failed = resultOf(results);
    QCOMPARE(failed.value(0).toInt(), 3);
    QVERIFY(!failed.value(2).toString().contains("powershell"));
    QCOMPARE(rig.backend->shaped().size(), 2);
    g_calls.failing.clear();
    rig.backend->removeShape("a.exe");
    QCOMPARE(resultOf(results), (QList<QVariant>{0, title, "a.exe voltou a usar a rede sem limite."}));
    QCOMPARE(rig.backend->shaped(), (QVariantList{entry("b.exe", 5)}));
    QVERIFY(!g_calls.onUiThread);
  }

  void smartShaperSwitchRunsOffTheUiThreadWithTheExemptions() {
    Rig rig;
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    QSignalSpy settings(rig.backend.get(), &Backend::settingsChanged);
    rig.backend->setShaperExempt({"steam.exe", "Chrome.exe"});
    QCOMPARE(rig.backend->shaperExempt(), (QStringList{"steam.exe", "Chrome.exe"}));
    QVERIFY(!settings.isEmpty());

    rig.backend->setSmartShaper(true);
    QCOMPARE(
        toasts.takeFirst(),
        (QList<QVariant>{"Shaper inteligente ligado — apps de fundo são limitados durante o boost", true}));
    QVERIFY(rig.backend->smartShaper());
    QTRY_VERIFY(rig.backend->tweakState().contains("shaper"));
    const QStringList made = g_calls.list();
    QVERIFY(!made.contains("limit steam.exe 2000000"));
    QVERIFY(made.contains("limit chrome.exe 2000000")); // exemptions are exact
    QCOMPARE(made.size(), shaper::smartList().size() - 1);
    QVERIFY(!g_calls.onUiThread);
    QTRY_COMPARE(rig.backend->shaped().size(), made.size());

    // Off only changes the setting.
    rig.backend->setSmartShaper(false);
    QCOMPARE(toasts.takeFirst(), (QList<QVariant>{"Shaper inteligente desligado", true}));
    QVERIFY(!rig.backend->smartShaper());
    QVERIFY(rig.backend->tweakState().contains("shaper"));

    // Both saved in the configuration.
    Model reloaded;
    reloaded.load();
    QVERIFY(!reloaded.smartShaper);
    QCOMPARE(reloaded.shaperExempt, (QStringList{"steam.exe", "Chrome.exe"}));
  }

  void theEnginesRequestRunsOffTheUiThread() {
    Rig rig;
    rig.model.shaperExempt = {"vlc.exe"};
    emit rig.engine->smartShaperDue();
    QTRY_VERIFY(rig.backend->tweakState().contains("shaper"));
    QVERIFY(!g_calls.list().contains("limit vlc.exe 2000000"));
    QVERIFY(g_calls.list().contains("limit steam.exe 2000000"));
    QVERIFY(!g_calls.onUiThread);
  }
};

QTEST_GUILESS_MAIN(TstBackendShaper)
#include "tst_backend_shaper.moc"
