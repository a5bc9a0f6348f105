// The facade with a real model and a real engine: background jobs and their
// completion, boost control, live figures from a hand-filled history, the
// facade-owned settings and summaries, and what QML sees of it.
#include "tidewell/facade/backend.h"
#include "tidewell/os/admin.h"

#include "tidewell/capture/fpsmon.h"
#include "tidewell/core/apibase.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"
#include "tidewell/os/platform.h"
#include "tidewell/os/sysinfo.h"

#include "tests/support/memorydiversion.h"
#include "tests/support/relayprocess.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

// Registers ProbeSample with the meta-type system so that a QList of it can sit in a QVariant,
// which the history column of liveFiguresFromTheHistory_data needs.
Q_DECLARE_METATYPE(tw::ProbeSample)

using namespace tw;

namespace {

// A real model and engine. No secret: the engine's relay probe stays idle, so
// the run-time history holds exactly what a test puts there.
struct Rig {
  // Declared first, so it is destroyed last: it outlives the engine and the facade, which are both
  // built from it.
  Model model;
  // Held by pointer so the constructor can run setUp on the model before the engine exists, and so
  // the destructor can choose the teardown order.
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Backend> backend;

  // `setUp` adjusts the model before the engine and the facade read it.
  explicit Rig(bool demo = false, const std::function<void(Model&)>& setUp = {}) {
    // Runs before the engine and the facade are built. relayedMatchThroughTheEngine relies on this
    // to put its relays and secret in place before the engine first reads them.
    if (setUp)
      setUp(model);
    engine = std::make_unique<Engine>(model, 1.0);
    // A path that does not exist, so no frame-rate tool on the host takes part. fpsFreshness feeds
    // its monitor by hand instead.
    engine->setFpsToolPath("/nonexistent/PresentMon");
    // The null argument leaves the facade without an account client, which is what
    // constructionFacts relies on for loggedIn(). demo is passed through as given, and every test
    // here leaves it false.
    backend = std::make_unique<Backend>(model, *engine, nullptr, demo);
  }
  ~Rig() {
    backend.reset(); // before the engine, as the entry destroys them
    engine.reset();
  }
};

// Turns (round trip, answered) pairs into the per-relay probe history the model stores. An empty
// list gives an empty history, as the "no history" row uses.
QList<ProbeSample> samples(std::initializer_list<std::pair<double, bool>> list) {
  QList<ProbeSample> out;
  for (const auto& [rtt, answered] : list)
    out << ProbeSample{rtt, answered};
  return out;
}

// Infinity means a round trip with no figure. Rows feed it in to check that the facade shows −1
// rather than an endless number.
const double kInfMs = std::numeric_limits<double>::infinity();

// Starts a boost on the in-memory diversion: no relay, no game traffic, so
// the connections the facade reads are the ones a test gives it.
bool startFakeBoost(Rig& rig) {
  // Exactly one configured game, because toggleBoost refuses with "Adicione ao menos um jogo
  // primeiro" when the list is empty (see toggleBoostFailures).
  rig.model.games = {{"Fake Game", "fakegame.exe"}};
  rig.model.tcpBoost = false;
  // The engine builds its diversion through this factory when a boost starts, as the throwing
  // factory in toggleBoostFailures shows. The in-memory one receives the redirect port the engine
  // asks for.
  rig.engine->setDiversionFactory([](const os::DiversionOptions& o) {
    return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
  });
  rig.backend->toggleBoost();
  // Callers QVERIFY the result, so a boost that did not start stops the test here instead of
  // leaving later checks to fail for an unclear reason.
  return rig.backend->boosting();
}

// One game connection as the engine's status lists it.
QVariantMap gameFlow(const QString& target, bool relayed, const QString& route, QVariant rtt = {},
                     bool answered = true, bool keptDirect = false, bool exitLost = false) {
  // Keys as the facade's connection rows read them. rtt_ms left as an invalid QVariant means "no
  // round trip yet", which the rows turn into ms −1.
  return {
      {"target", target},      {"relayed", relayed}, {"kept_direct", keptDirect}, {"answered", answered},
      {"exit_lost", exitLost}, {"route", route},     {"rtt_ms", std::move(rtt)},
  };
}

} // namespace

// Each private slot is a QtTest case, and init() runs before every one. m_tmp is a single
// temporary directory for the whole run and serves as the application-data root.
class TstBackend : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    // Points APPDATA at the temporary directory, so whatever the model saves lands under
    // <tmp>/Tidewell. That is the path init, storageProblemAtStart and the failed-save test work
    // with.
    qputenv("APPDATA", m_tmp.path().toUtf8());
    // constructionFacts and publishedToQml expect version() to report exactly this string.
    QCoreApplication::setApplicationVersion("1.1.29");
  }
  void init() {
    // Every case starts with no saved config or history, so nothing a previous case saved leaks
    // into its defaults. gamesAndSessions, for one, counts exactly the sessions it appends.
    QDir(m_tmp.path() + "/Tidewell").removeRecursively();
    QFile::remove(m_tmp.path() + "/Tidewell"); // a file some tests put in its place
  }

  // --- construction and conventions ---------------------------------------------------

  void constructionFacts() {
    // Set only around the first construction. apiBase() still reports it after the variable is
    // unset, so the facade takes it while being built; the second Rig, built without it, gets the
    // built-in base.
    qputenv("TIDEWELL_API", "http://127.0.0.1:9");
    Rig rig;
    qunsetenv("TIDEWELL_API");
    QCOMPARE(rig.backend->apiBase(), QString("http://127.0.0.1:9"));
    QCOMPARE(rig.backend->version(), QString("1.1.29"));
    QVERIFY(rig.backend->loggedIn()); // no account client: nothing to log in to
    // The defaults of a fresh facade: window shown, no background job, not started hidden
    // (publishedToQml sets that one).
    QVERIFY(rig.backend->windowVisible());
    QVERIFY(!rig.backend->busy());
    QVERIFY(!rig.backend->startHidden());
    Rig other;
    QCOMPARE(other.backend->apiBase(), tw::builtInApiBase());
  }

  void tickEmitsChangedEverySecond() {
    Rig rig;
    // The first system summary lands with its own changed; count ticks after it.
    QTRY_VERIFY_WITH_TIMEOUT(rig.backend->hardware().contains("cpu"), 5000);
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    // At least two changed signals within five seconds, counted after the summary landed, show a
    // periodic tick rather than a one-off.
    QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2, 5000);
    // The engine's measurement also refreshes bindings.
    const int before = changed.size();
    // Emitted on the engine directly. The count is compared right after, with no waiting, so the
    // facade raises changed synchronously from this signal.
    emit rig.engine->measured();
    QCOMPARE(changed.size(), before + 1);
  }

  // The hero never measures forever: it names what stands in the way of a
  // route (no relays, none answering) and shows the route once there is one.
  void heroSaysWhatToDo() {
    Rig rig;
    if (!rig.backend->boostAllowed()) { // run so by tst_backend_unprivileged
      // Without permission, the hero names the missing permission, and its detail is the boost
      // hint, which is never empty in that state.
      QCOMPARE(rig.backend->heroStatus(), QString("SEM PERMISSÃO PARA O BOOST"));
      QCOMPARE(rig.backend->heroDetail(), rig.backend->boostHint());
      QVERIFY(!rig.backend->boostHint().isEmpty());
      // Trying anyway: the real packet path refuses, in words about the boost
      // and this platform.
      rig.model.games = {{"Fake Game", "fakegame.exe"}};
      QSignalSpy result(rig.backend.get(), &Backend::opResult);
      // A single opResult titled Boost. Its text avoids "ajuste" (the wording the tweak results
      // use) and mentions Windows only when running there.
      rig.backend->toggleBoost();
      QVERIFY(!rig.backend->boosting());
      QCOMPARE(result.size(), 1);
      QCOMPARE(result[0][1].toString(), QString("Boost"));
      const QString text = result[0][2].toString();
      QVERIFY2(text.startsWith("O boost não ligou"), qPrintable(text));
      QVERIFY2(!text.contains("ajuste"), qPrintable(text));
      if (!os::isWindows)
        QVERIFY2(!text.contains("Windows"), qPrintable(text));
      return;
    }
    // With permission there is no hint. With no relays configured, the detail says so instead of
    // claiming to measure.
    QVERIFY(rig.backend->boostHint().isEmpty());
    QCOMPARE(rig.backend->heroStatus(), QString("PRONTO PARA JOGAR"));
    QVERIFY(rig.backend->heroDetail().startsWith("Nenhum relay configurado"));
    rig.model.relays = {"SP|sa|127.0.0.1:9"};
    // Relays exist but no round has ended yet, so the detail says it is measuring.
    QCOMPARE(rig.backend->heroDetail(), QString("Medindo os relays…"));
    emit rig.engine->measured(); // a round ended, nobody answered
    // A finished round with no routeKey switches the detail to "none answered". Setting the key
    // then names the route by the relay's label, SP.
    QVERIFY(rig.backend->heroDetail().startsWith("Nenhum relay respondeu"));
    rig.model.routeKey = "127.0.0.1:9";
    QCOMPARE(rig.backend->heroDetail(), QString("Rota: SP"));
  }

  // A refresh announces only the topics whose data changed: an idle second
  // re-reads nothing, a setting re-reads the settings and nothing else.
  void topicsAreAnnouncedOnlyWhenTheyChange() {
    Rig rig;
    QTRY_VERIFY_WITH_TIMEOUT(rig.backend->hardware().contains("cpu"), 5000);
    emit rig.backend->changed(); // settle: every topic announced once
    // The spies are attached after the settling refresh, so they count only what the next
    // refreshes announce.
    QSignalSpy live(rig.backend.get(), &Backend::liveChanged);
    QSignalSpy settings(rig.backend.get(), &Backend::settingsChanged);
    QSignalSpy sessions(rig.backend.get(), &Backend::sessionsChanged);
    QSignalSpy system(rig.backend.get(), &Backend::systemChanged);
    // A refresh with nothing changed announces none of the stable topics. live is left out because
    // the memory figures move between calls.
    emit rig.backend->changed();
    QCOMPARE(settings.size(), 0);
    QCOMPARE(sessions.size(), 0);
    QCOMPARE(system.size(), 0);
    const int liveBefore = live.size(); // the memory figures are live and may move
    // Flipping multipath touches only the settings topic. live may grow by at most one because the
    // same refresh can pick up new memory figures.
    rig.backend->setMultipath(!rig.backend->multipath());
    QCOMPARE(settings.size(), 1);
    QCOMPARE(sessions.size(), 0);
    QCOMPARE(system.size(), 0);
    QVERIFY(live.size() <= liveBefore + 1);
  }

  // --- background jobs ------------------------------------------------------------------

  void bgRunsOnAWorkerAndCompletesOnTheUiThread() {
    Rig rig;
    QSignalSpy busy(rig.backend.get(), &Backend::busyChanged);
    QSignalSpy toast(rig.backend.get(), &Backend::toast);
    // The test's own thread, which is the UI thread the completion must run on.
    QThread* ui = QThread::currentThread();
    // Atomic because the worker writes it while this thread later reads it.
    std::atomic<QThread*> workThread{nullptr};
    QThread* completionThread = nullptr;
    // DirectConnection runs the lambda in the emitting thread, so completionThread records where
    // toast was emitted, not where this test object lives.
    connect(
        rig.backend.get(), &Backend::toast, this, [&] { completionThread = QThread::currentThread(); },
        Qt::DirectConnection);

    // bg(work, message): work runs off the UI thread, and the string from the message callback
    // becomes the toast. busy is already true and busyChanged has fired before any event loop
    // runs.
    rig.backend->bg([&] { workThread = QThread::currentThread(); }, [] { return QString("feito"); });
    QVERIFY(rig.backend->busy());
    QCOMPARE(busy.size(), 1);
    // wait() spins the event loop, which lets the completion reach the UI thread.
    QVERIFY(toast.wait(5000));
    QVERIFY(workThread.load() != nullptr && workThread.load() != ui);
    QCOMPARE(completionThread, ui);
    QCOMPARE(toast.first().at(0).toString(), QString("feito"));
    // The second toast argument is the success flag: true because nothing threw.
    QCOMPARE(toast.first().at(1).toBool(), true);
    QVERIFY(!rig.backend->busy());
    // Exactly two busyChanged signals: one when the job started and one when it ended.
    QCOMPARE(busy.size(), 2);
  }

  void bgTurnsExceptionsIntoToasts_data() {
    QTest::addColumn<int>("thrower"); // 0 work throws, 1 message throws, 2 non-standard
    QTest::addColumn<QString>("text");
    QTest::newRow("work") << 0 << "Falha ao ler o arquivo";
    QTest::newRow("message") << 1 << "sem resposta do servidor";
    // Anything not derived from std::exception has no message to show, so this fixed wording is
    // used instead.
    QTest::newRow("non-standard") << 2 << "Não foi possível aplicar agora. Tente de novo.";
  }
  void bgTurnsExceptionsIntoToasts() {
    QFETCH(int, thrower);
    QFETCH(QString, text);
    Rig rig;
    QSignalSpy toast(rig.backend.get(), &Backend::toast);
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    // Converted once so that both lambdas capture a std::string by value and can throw it from
    // whichever thread runs them.
    const std::string raw = text.toStdString();
    rig.backend->bg(
        [=] {
          if (thrower == 0)
            throw std::runtime_error(raw);
          if (thrower == 2)
            throw 42;
        },
        [=] {
          if (thrower == 1)
            throw std::runtime_error(raw);
          // Every row throws before or instead of reaching this return, so this text must never
          // appear in a toast.
          return QString("nunca");
        });
    QVERIFY(toast.wait(5000));
    QCOMPARE(toast.first().at(0).toString(), text);
    QCOMPARE(toast.first().at(1).toBool(), false);
    // changed still fires after a failure, so bound properties refresh whatever the outcome.
    QVERIFY(!changed.isEmpty());
    QVERIFY(!rig.backend->busy());
  }

  void bgOpClassifiesAndTracksFailedTweaks_data() {
    QTest::addColumn<QString>("thrown"); // empty: the work succeeds
    QTest::addColumn<QString>("success");
    // kindIn is what bgOp receives; kind is what opResult must report.
    QTest::addColumn<int>("kindIn");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("restart");
    QTest::newRow("success") << ""
                             << "Plano de energia aplicado" << 0 << 0 << "Plano de energia aplicado" << false
                             << false;
    // At kind 0, a success text that reads like a registry command is replaced by the job's title.
    QTest::newRow("success quoting a registry command")
        << ""
        << "reg add HKLM\\SYSTEM\\x /v y" << 0 << 0 << "Ajuste de rede" << false << false;
    // With kindIn 1, the same sort of technical text is kept, and the kind passes through
    // unchanged.
    QTest::newRow("technical text kept for a non-zero kind")
        << ""
        << "netsh ok" << 1 << 1 << "netsh ok" << false << false;
    // An access-denied system error gives kind 5 and the run-as-administrator advice (naming
    // Windows only there), and the id is listed as failed.
    QTest::newRow("access denied") << "sc falhou (erro 5): Access is denied."
                                   << "" << 0 << 5
                                   << QStringLiteral(
                                          "O %1 bloqueou este ajuste. Feche o Tidewell e abra de novo "
                                          "como administrador.")
                                          .arg(os::isWindows ? "Windows" : "sistema")
                                   << true << false;
    // A not-supported text, here in Portuguese, gives kind 6 with a fixed "unavailable on this PC"
    // text, and the id is listed.
    QTest::newRow("not supported") << "não suportado"
                                   << "" << 0 << 6 << "Este ajuste não está disponível neste PC." << true
                                   << false;
    // A restart request inside the error counts as applied: kind 4, restartPending is set, and the
    // id is not listed as failed.
    QTest::newRow("restart needed") << "reboot required"
                                    << "" << 0 << 4 << "Aplicado — reinicie o PC para concluir." << false
                                    << true;
    // Passing kind 4 on a success sets restartPending as well.
    QTest::newRow("applied, restart kind") << ""
                                           << "feito" << 4 << 4 << "feito" << false << true;
    // Any other failure keeps its own text at kind 3 and is not listed.
    QTest::newRow("plain failure") << "o adaptador sumiu"
                                   << "" << 0 << 3 << "o adaptador sumiu" << false << false;
  }
  void bgOpClassifiesAndTracksFailedTweaks() {
    QFETCH(QString, thrown);
    QFETCH(QString, success);
    QFETCH(int, kindIn);
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(bool, listed);
    QFETCH(bool, restart);
    Rig rig;
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    const std::string raw = thrown.toStdString();
    // bgOp(title, id, work, success text, kind). opResult carries kind, title and message in that
    // order, and "net_tweak" is the id that failedTweaks tracks.
    rig.backend->bgOp(
        "Ajuste de rede", "net_tweak",
        [=] {
          if (!raw.empty())
            throw std::runtime_error(raw);
        },
        [=] { return success; }, kindIn);
    QVERIFY(result.wait(5000));
    QCOMPARE(result.first().at(0).toInt(), kind);
    QCOMPARE(result.first().at(1).toString(), QString("Ajuste de rede"));
    QCOMPARE(result.first().at(2).toString(), message);
    QCOMPARE(rig.backend->failedTweaks().contains("net_tweak"), listed);
    QCOMPARE(rig.backend->restartPending(), restart);
    QVERIFY(!rig.backend->busy());
  }

  void failedTweakClearedByALaterSuccess() {
    Rig rig;
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    // "acesso negado" in Portuguese is classified like the English access-denied text, so svc is
    // listed.
    rig.backend->bgOp(
        "A", "svc", [] { throw std::runtime_error("acesso negado"); }, [] { return QString(); });
    rig.backend->bgOp(
        "B", "other", [] { throw std::runtime_error("not supported"); }, [] { return QString(); });
    QTRY_COMPARE_WITH_TIMEOUT(result.size(), 2, 5000);
    // Compared as {other, svc} whichever job finished first, so the list comes back in a fixed
    // order, not in order of failure.
    QCOMPARE(rig.backend->failedTweaks(), (QVariantList{"other", "svc"}));
    // The missing setting is told apart, so its row says what its toast did.
    QCOMPARE(result.at(1).at(0).toInt(), int(Backend::KindUnavailable));
    QCOMPARE(rig.backend->unavailableTweaks(), (QVariantList{"other"}));
    // A non-standard exception is a plain failure: kind 3 removes the id too.
    rig.backend->bgOp(
        "B", "other", [] { throw 1; }, [] { return QString(); });
    rig.backend->bgOp(
        "A", "svc", [] {}, [] { return QString("ok"); });
    // A plain failure of "other" and a success of "svc" each take their id off both lists.
    QTRY_COMPARE_WITH_TIMEOUT(result.size(), 4, 5000);
    QCOMPARE(rig.backend->failedTweaks(), QVariantList());
    QCOMPARE(rig.backend->unavailableTweaks(), QVariantList());
    // Without an id nothing is tracked.
    rig.backend->bgOp(
        "C", "", [] { throw std::runtime_error("acesso negado"); }, [] { return QString(); });
    QTRY_COMPARE_WITH_TIMEOUT(result.size(), 5, 5000);
    QCOMPARE(rig.backend->failedTweaks(), QVariantList());
  }

  void busyStaysTrueWhileAnyJobRuns() {
    Rig rig;
    QSignalSpy busy(rig.backend.get(), &Backend::busyChanged);
    QSignalSpy toast(rig.backend.get(), &Backend::toast);
    // Each semaphore holds one worker inside its job until released, so the two jobs are sure to
    // overlap.
    QSemaphore first, second;
    rig.backend->bg([&] { first.acquire(); }, [] { return QString("1"); });
    rig.backend->bg([&] { second.acquire(); }, [] { return QString("2"); });
    QVERIFY(rig.backend->busy());
    // Only the first job is released. Its completion must not clear busy while the second still
    // runs.
    first.release();
    QVERIFY(toast.wait(5000));
    QCOMPARE(toast.last().at(0).toString(), QString("1"));
    QVERIFY(rig.backend->busy()); // the second still runs
    // busyChanged is still at one: it fires only when busy itself flips, not once per job.
    QCOMPARE(busy.size(), 1);
    second.release();
    QTRY_COMPARE_WITH_TIMEOUT(toast.size(), 2, 5000);
    QVERIFY(!rig.backend->busy());
    QCOMPARE(busy.size(), 2);
  }

  void destructionWaitsForRunningWork() {
    // The work references the model; the facade must not let it outlive it.
    auto rig = std::make_unique<Rig>();
    std::atomic<bool> done{false};
    QSemaphore started;
    rig->backend->bg(
        [&] {
          started.release();
          // Not synchronisation: it widens the window in which a facade that
          // did not wait for its work would let it outlive it.
          QThread::msleep(50);
          done = true;
        },
        [] { return QString(); });
    // Waits until the worker is inside the job, so the reset below happens while the job runs.
    started.acquire();
    rig.reset();
    // done is already true when reset returns, so tearing down the rig blocked until the job had
    // finished.
    QVERIFY(done.load());
  }

  // --- boost control ----------------------------------------------------------------------

  void toggleBoostFailures_data() {
    QTest::addColumn<bool>("withGame");
    QTest::addColumn<QString>("raw"); // what the diversion's start throws
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    // toGames: whether the failure also asks the window to change page.
    QTest::addColumn<bool>("toGames");
    // Without a game the failure is kind 3, and it is the only row that asks for a page change.
    QTest::newRow("no game") << false << "" << 3 << "Adicione ao menos um jogo primeiro" << true;
    // An access-denied error from opening WinDivert gives kind 5, with the platform's
    // packetPathHint after a fixed lead-in.
    QTest::newRow("blocked") << true << "WinDivertOpen falhou (erro 5): Access is denied." << 5
                             << "O boost não ligou: faltam permissões. " +
                                    QString::fromStdString(os::packetPathHint())
                             << false;
    // Unsupported packet capture gives kind 6 with a fixed text.
    QTest::newRow("unavailable") << true << "captura de pacotes não suportado neste sistema" << 6
                                 << "O boost não está disponível neste PC." << false;
    // Anything unrecognised gives kind 3 and a generic retry-or-restart text; the raw driver text
    // is never shown.
    QTest::newRow("technical")
        << true << "driver exception 0x1f" << 3
        << "Não foi possível aplicar agora. Tente de novo — se continuar, reinicie o PC." << false;
  }
  void toggleBoostFailures() {
    QFETCH(bool, withGame);
    QFETCH(QString, raw);
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(bool, toGames);
    Rig rig;
    if (withGame)
      rig.model.games = {{"Fake Game", "fakegame.exe"}};
    rig.model.tcpBoost = false;
    const std::string thrown = raw.toStdString();
    // The factory always throws, so every start attempt fails with this row's text as the engine's
    // error.
    rig.engine->setDiversionFactory([thrown](const os::DiversionOptions&) -> std::unique_ptr<os::Diversion> {
      throw std::runtime_error(thrown);
    });
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    QSignalSpy page(rig.backend.get(), &Backend::goToPage);
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    rig.backend->toggleBoost();
    QVERIFY(!rig.backend->boosting());
    QCOMPARE(result.size(), 1);
    QCOMPARE(result.first().at(0).toInt(), kind);
    QCOMPARE(result.first().at(1).toString(), QString("Boost"));
    QCOMPARE(result.first().at(2).toString(), message);
    // error() holds the same text as the result, so the window can show the failure after the
    // toast is gone.
    QCOMPARE(rig.backend->error(), message);
    // Only the no-game row moves the window, to the page index checked below.
    QCOMPARE(page.size(), toGames ? 1 : 0);
    if (toGames)
      QCOMPARE(page.first().at(0).toInt(), 2);
    QVERIFY(!changed.isEmpty());
  }

  void toggleBoostStartsAndStops() {
    Rig rig;
    rig.model.games = {{"Fake Game", "fakegame.exe"}};
    rig.model.tcpBoost = false;
    rig.engine->setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    // A stale error from an earlier attempt. A successful start must clear it.
    rig.engine->errorText = "erro antigo";
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    rig.backend->toggleBoost();
    QVERIFY(rig.backend->boosting());
    QCOMPARE(rig.backend->error(), QString());
    // A successful start sends no opResult; the button state is the only feedback.
    QCOMPARE(result.size(), 0);
    // While it runs, the configured game's row and the session map both report the boost.
    QCOMPARE(rig.backend->games().first().toMap()["active"].toBool(), true);
    QCOMPARE(rig.backend->session()["boosting"].toBool(), true);
    rig.backend->toggleBoost();
    QVERIFY(!rig.backend->boosting());
    QCOMPARE(rig.backend->games().first().toMap()["active"].toBool(), false);
  }

  // --- game connections, the stop, the quit ----------------------------------------------

  // Each game connection's line says what happens to it.
  void connectionRowsSayWhatHappens_data() {
    QTest::addColumn<QVariantMap>("flow");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tone");
    QTest::addColumn<double>("ms");
    // A relay from the list shows its configured name, and the round trip passes through as ms.
    QTest::newRow("relayed and answered: the relay's name")
        << gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000", 31.4) << "via relay São Paulo"
        << "good" << 31.4;
    // A relay that is not in the list shows its full address.
    QTest::newRow("relay not in the list: its address")
        << gameFlow("203.0.113.7:27015", true, "203.0.113.21:7000", 40.0) << "via relay 203.0.113.21:7000"
        << "good" << 40.0;
    // A two-relay route joins its hops with an arrow. The unnamed second relay shows only its
    // host.
    QTest::newRow("two relays") << gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000 -> 10.0.0.2:7000", 52.0)
                                << "via relay São Paulo → 10.0.0.2"
                                << "good" << 52.0;
    // Relayed with no round trip yet is still good, with ms −1.
    QTest::newRow("relayed, no round trip yet")
        << gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000") << "via relay São Paulo"
        << "good" << -1.0;
    // A connection that was open before the boost stays direct. It warns and hides its 20 ms
    // figure.
    QTest::newRow("open before the boost") << gameFlow("198.51.100.4:5055", false, "direct", 20.0, true, true)
                                           << "direta — reconecte ao servidor para usar o relay"
                                           << "warn" << -1.0;
    // Relayed, but the server never answered: a warning, and the round trip is hidden.
    QTest::newRow("relayed, the server never answered")
        << gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000", 31.0, false)
        << "sem resposta do servidor do jogo"
        << "warn" << -1.0;
    // An exit relay that stopped answering is the only bad tone.
    QTest::newRow("its exit relay stopped answering")
        << gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000", QVariant(), true, false, true)
        << "o relay caiu — o jogo pode precisar reconectar"
        << "bad" << -1.0;
    // When both apply, the lost exit wins over the silent server.
    QTest::newRow("exit lost outweighs a silent server")
        << gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000", QVariant(), false, false, true)
        << "o relay caiu — o jogo pode precisar reconectar"
        << "bad" << -1.0;
    // Direct connections are muted and show their figure only when it is finite.
    QTest::newRow("direct") << gameFlow("192.0.2.50:3478", false, "direct", 18.5) << "direta"
                            << "muted" << 18.5;
    QTest::newRow("direct, no figure") << gameFlow("192.0.2.50:3478", false, "direct") << "direta"
                                       << "muted" << -1.0;
    QTest::newRow("direct, endless figure")
        << gameFlow("192.0.2.50:3478", false, "direct", kInfMs) << "direta"
        << "muted" << -1.0;
  }
  void connectionRowsSayWhatHappens() {
    QFETCH(QVariantMap, flow);
    QFETCH(QString, text);
    QFETCH(QString, tone);
    QFETCH(double, ms);
    Rig rig;
    // A named and an unnamed relay, which the rows' routes refer to.
    rig.model.relays = {"São Paulo|sa|10.0.0.1:7000", "10.0.0.2:7000"};
    QVERIFY(startFakeBoost(rig));
    const QVariantMap status{{"flows", QVariantList{flow}}};
    // The first reader returns the status map in place of the engine's. The second returns the
    // count of relayed connections in use, zero here.
    rig.backend->setConnectionReaders([status] { return status; }, [] { return 0; });
    // changed is the refresh that rebuilds the connection rows from the reader.
    emit rig.backend->changed();
    const QList<QVariantMap>& rows = rig.backend->connectionModel()->items();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0]["target"].toString(), flow["target"].toString());
    QCOMPARE(rows[0]["text"].toString(), text);
    QCOMPARE(rows[0]["tone"].toString(), tone);
    QCOMPARE(rows[0]["ms"].toDouble(), ms);
  }

  // The list is there while a boost runs (or finishes) and follows the
  // engine's connections; without a boost it is empty.
  void connectionListFollowsTheBoost() {
    Rig rig;
    QVariantList flows{gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000", 30.0),
                       gameFlow("192.0.2.50:3478", false, "direct", 18.0)};
    // Captured by reference, so editing flows below changes what the next refresh reads.
    rig.backend->setConnectionReaders([&flows] { return QVariantMap{{"flows", flows}}; }, [] { return 0; });
    MapListModel* model = rig.backend->connectionModel();
    emit rig.backend->changed();
    QCOMPARE(model->rowCount(), 0); // no boost: nothing listed
    QVERIFY(startFakeBoost(rig));
    // Starting the boost refreshes the list at once, without another changed, and the rows keep
    // the reader's order.
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->items()[0]["target"].toString(), QString("203.0.113.7:27015"));
    QCOMPARE(model->items()[1]["target"].toString(), QString("192.0.2.50:3478"));
    // A row that stays keeps its place; one that ended goes.
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    flows.removeLast();
    emit rig.backend->changed();
    QCOMPARE(model->rowCount(), 1);
    // One row removed and no model reset, so views keep the row that stays.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(reset.size(), 0);
    rig.backend->toggleBoost(); // nothing drains: the boost is over
    QVERIFY(!rig.backend->boosting());
    // The count reader returns 0, so the stop does not drain and the list empties at once.
    QVERIFY(!rig.backend->draining());
    QCOMPARE(model->rowCount(), 0);
  }

  // While the game server answers none of the relayed connections, no
  // relay figure passes for the boost's: the route line says so instead.
  void noServerReplyIsSaidInsteadOfAGain() {
    Rig rig;
    rig.model.relays = {"São Paulo|sa|10.0.0.1:7000"};
    rig.model.routeKey = "10.0.0.1:7000";
    rig.model.directHistory = {90.0};
    // One direct figure and one measured relay link: enough for gainEstimate to offer a figure
    // while the server answers.
    rig.engine->matrix().clientLinks[Relay{"10.0.0.1", 7000}] = LinkStats{40, 0.0, 2};
    QVERIFY(startFakeBoost(rig));
    // Captured by reference. Setting it makes the next refresh report no server reply and flips
    // the flow's answered flag with it.
    bool silent = false;
    rig.backend->setConnectionReaders(
        [&silent] {
          return QVariantMap{{"no_server_reply", silent},
                             {"flows", QVariantList{gameFlow("203.0.113.7:27015", true, "10.0.0.1:7000",
                                                             QVariant(), !silent)}}};
        },
        [] { return 1; });
    emit rig.backend->changed();
    // While the server answers, the route line is just the relay's name, and a gain is offered.
    QCOMPARE(rig.backend->heroDetail(), QString("Rota: São Paulo"));
    QVERIFY(!rig.backend->gainEstimate().isEmpty());
    QVERIFY(!rig.backend->noServerReply());

    QSignalSpy live(rig.backend.get(), &Backend::liveChanged);
    silent = true;
    emit rig.backend->changed();
    // Exactly one liveChanged for this one change of state.
    QCOMPARE(live.size(), 1);
    QVERIFY(rig.backend->noServerReply());
    QCOMPARE(rig.backend->heroStatus(), QString("BOOST LIGADO"));
    QCOMPARE(rig.backend->heroDetail(), QString("Rota: São Paulo — sem resposta do servidor do jogo"));
    // The gain goes empty, so no relay figure passes for the boost's while the server is silent.
    QCOMPARE(rig.backend->gainEstimate(), QVariantMap());
    QCOMPARE(rig.backend->connectionModel()->items()[0]["text"].toString(),
             QString("sem resposta do servidor do jogo"));
  }

  // "Desligar boost" with relayed connections in use: they finish on their
  // relay, the window says so (a notification when it is hidden), the
  // button offers a new boost, and the end of the drain updates the window.
  void stopLetsRelayedMatchesFinish_data() {
    QTest::addColumn<int>("relayed"); // relayed connections still running after the stop
    QTest::addColumn<bool>("windowVisible");
    QTest::addColumn<QString>("detail");
    QTest::newRow("one, window shown") << 1 << true << "Encerrando: 1 conexão ainda no relay";
    QTest::newRow("two, window shown") << 2 << true << "Encerrando: 2 conexões ainda no relay";
    QTest::newRow("two, window hidden") << 2 << false << "Encerrando: 2 conexões ainda no relay";
  }
  void stopLetsRelayedMatchesFinish() {
    QFETCH(int, relayed);
    QFETCH(bool, windowVisible);
    QFETCH(QString, detail);
    Rig rig;
    QVERIFY(startFakeBoost(rig));
    // Set before the stop: a visible window gets an opResult, a hidden one gets a notice instead.
    rig.backend->setWindowVisible(windowVisible);
    // The engine drains once stopped, until its last relayed connection ends.
    bool drainOver = false;
    QVariantList flows;
    for (int i = 0; i < relayed; ++i)
      flows << gameFlow(QString("203.0.113.7:%1").arg(27015 + i), true, "203.0.113.21:7000", 30.0);
    flows << gameFlow("192.0.2.50:3478", false, "direct", 18.0);
    Engine* engine = rig.engine.get();
    rig.backend->setConnectionReaders(
        [&, engine] {
          // Draining is derived from the engine's real state, so it starts only after toggleBoost
          // stops the boost.
          const bool draining = !engine->isBoosting() && !drainOver;
          return QVariantMap{{"draining", draining}, {"flows", drainOver ? QVariantList() : flows}};
        },
        [&] { return drainOver ? 0 : relayed; });
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    QSignalSpy notice(rig.backend.get(), &Backend::notice);
    rig.backend->toggleBoost();

    const QString said =
        QStringLiteral("Boost desligado — as partidas em andamento seguem pelo relay até terminarem");
    // Exactly one message about the stop, sent through whichever channel suits the window's
    // visibility.
    if (windowVisible) {
      QCOMPARE(result.size(), 1);
      QCOMPARE(result[0][0].toInt(), int(Backend::KindInfo));
      QCOMPARE(result[0][1].toString(), QString("Boost"));
      QCOMPARE(result[0][2].toString(), said);
      QCOMPARE(notice.size(), 0);
    } else {
      QCOMPARE(result.size(), 0);
      QCOMPARE(notice.size(), 1);
      QCOMPARE(notice[0][0].toString(), QString("Boost desligado"));
      QCOMPARE(notice[0][1].toString(), said);
    }
    QVERIFY(!rig.backend->boosting()); // the button offers a new boost
    QVERIFY(rig.backend->draining());
    QVERIFY(!rig.backend->ambientEffects()); // matches still run through the capture
    QCOMPARE(rig.backend->heroStatus(), QString("BOOST DESLIGADO"));
    QCOMPARE(rig.backend->heroDetail(), detail);
    // Every connection stays listed during the drain, the direct one included: relayed + 1 rows.
    QCOMPARE(rig.backend->connectionModel()->rowCount(), relayed + 1);

    QSignalSpy live(rig.backend.get(), &Backend::liveChanged);
    drainOver = true;
    // drainFinished is what makes the facade read the status again. drainOver, set just before,
    // makes that read show the drain as ended.
    emit rig.engine->drainFinished();
    QCOMPARE(live.size(), 1);
    QVERIFY(!rig.backend->draining());
    QVERIFY(rig.backend->heroStatus() != QString("BOOST DESLIGADO"));
    QCOMPARE(rig.backend->connectionModel()->rowCount(), 0);
    QCOMPARE(result.size() + notice.size(), 1); // the end itself is no message
  }

  // Pressing LIGAR while it drains starts a new boost.
  void startWhileDraining() {
    Rig rig;
    QVERIFY(startFakeBoost(rig));
    Engine* engine = rig.engine.get();
    // Draining is reported whenever the engine is not boosting, so the first toggle below leaves
    // it draining.
    rig.backend->setConnectionReaders(
        [engine] {
          return QVariantMap{
              {"draining", !engine->isBoosting()},
              {"flows", QVariantList{gameFlow("203.0.113.7:27015", true, "203.0.113.21:7000", 30.0)}}};
        },
        [] { return 1; });
    rig.backend->toggleBoost();
    QVERIFY(rig.backend->draining());
    QVERIFY(!rig.backend->boosting());
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    // Pressing again while draining starts a new boost, ends the drain and reports nothing.
    rig.backend->toggleBoost();
    QVERIFY(rig.backend->boosting());
    QVERIFY(!rig.backend->draining());
    QCOMPARE(rig.backend->heroStatus(), QString("BOOST LIGADO"));
    QCOMPARE(result.size(), 0);
  }

  // A stop with nothing on the relay says nothing more than the button.
  void stopWithoutRelayedConnectionsIsSilent() {
    Rig rig;
    QVERIFY(startFakeBoost(rig));
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    QSignalSpy notice(rig.backend.get(), &Backend::notice);
    // The in-memory diversion carried no traffic, so the stop has nothing to drain and says
    // nothing.
    rig.backend->toggleBoost();
    QVERIFY(!rig.backend->boosting());
    QVERIFY(!rig.backend->draining());
    QCOMPARE(result.size(), 0);
    QCOMPARE(notice.size(), 0);
  }

  // The user's quit asks only while relayed connections are in use; the
  // answer quits or leaves everything running.
  void quitAsksOnlyWithRelayedConnectionsInUse_data() {
    QTest::addColumn<int>("inUse");
    QTest::addColumn<bool>("confirm");
    QTest::newRow("nothing relayed: at once") << 0 << false;
    QTest::newRow("a match on the relay, confirmed") << 1 << true;
    QTest::newRow("two on the relay, cancelled") << 2 << false;
  }
  void quitAsksOnlyWithRelayedConnectionsInUse() {
    QFETCH(int, inUse);
    QFETCH(bool, confirm);
    Rig rig;
    // Only the count reader matters for the quit, so the status reader is left empty.
    rig.backend->setConnectionReaders({}, [inUse] { return inUse; });
    QSignalSpy asked(rig.backend.get(), &Backend::quitAskedChanged);
    QSignalSpy quit(rig.backend.get(), &Backend::quitConfirmed);
    // With nothing in use, requestQuit confirms at once and never raises the question.
    rig.backend->requestQuit();
    if (inUse == 0) {
      QCOMPARE(quit.size(), 1);
      QCOMPARE(asked.size(), 0);
      QVERIFY(!rig.backend->quitAsked());
      return;
    }
    QCOMPARE(quit.size(), 0);
    QCOMPARE(asked.size(), 1);
    QVERIFY(rig.backend->quitAsked());
    rig.backend->requestQuit(); // asked again (the tray's "Sair" twice): one question
    QCOMPARE(asked.size(), 1);
    QCOMPARE(quit.size(), 0);
    if (confirm) {
      rig.backend->confirmQuit();
      QCOMPARE(quit.size(), 1);
    } else {
      // Cancelling keeps the app running: no quitConfirmed.
      rig.backend->cancelQuit();
      QCOMPARE(quit.size(), 0);
    }
    // Answering either way clears the question, and that change is announced, the second
    // quitAskedChanged.
    QVERIFY(!rig.backend->quitAsked());
    QCOMPARE(asked.size(), 2);
    if (!confirm) { // the next quit asks again
      rig.backend->requestQuit();
      QVERIFY(rig.backend->quitAsked());
      QCOMPARE(quit.size(), 0);
    }
  }

  // With the engine for real (a relay on loopback, a game server that
  // echoes, the in-memory diversion): a match on the relay makes the quit
  // ask and the stop drain; once the game falls silent the drain ends, the
  // window is idle again and the quit no longer asks.
  void relayedMatchThroughTheEngine() {
    using tw::os::ipv4;
    using tw::os::Ipv4Endpoint;
    // A relay process on loopback, started with a rewrite of the game server's address. running()
    // and a nonzero port show it is up.
    tw::test::RelayProcess relay({"--rewrite-target", "203.0.113.7:127.0.0.1"});
    QVERIFY(relay.running() && relay.port);
    // Answers datagrams on its port, playing the game server.
    tw::test::UdpEcho echo;
    constexpr quint32 kGamePid = 4242;
    // The game's own endpoint. The server pairs the public address with the echo's real port.
    const Ipv4Endpoint game{ipv4(192, 168, 1, 20), 40000};
    const Ipv4Endpoint server{ipv4(203, 0, 113, 7), echo.port()};
    // Relays, secret and game are set through setUp, before the engine is built from the model.
    Rig rig(false, [&](Model& m) {
      m.relays = {"Local|br|127.0.0.1:" + QString::number(relay.port)};
      m.secret = tw::test::kRelaySecret;
      m.games = {{"Fake Game", "fakegame.exe"}};
      m.tcpBoost = false;
    });
    // Kept so the test can feed and inspect the diversion the engine creates at boost start. It
    // stays null until the factory runs.
    tw::test::MemoryDiversion* diversion = nullptr;
    rig.engine->setDiversionFactory([&](const os::DiversionOptions& o) {
      auto d = std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
      // Maps the game's pid to the configured exe name, so the engine treats traffic from that pid
      // as the game's.
      d->setProcessName(kGamePid, "fakegame.exe");
      diversion = d.get();
      return d;
    });
    // The relay is measured before the game's first datagram picks its exit.
    QSignalSpy measured(rig.engine.get(), &Engine::measured);
    // Waits up to ten seconds for the first measured round, so the relay has a figure before the
    // boost starts.
    QVERIFY(measured.wait(10000));
    rig.backend->toggleBoost();
    QVERIFY(rig.backend->boosting());
    // The game opens its socket after the boost started (a match that was
    // under way before would stay direct) and sends until its server
    // answers, once the capture's socket table knows the socket.
    diversion->setUdpTable({{{0, game.port}, {}, kGamePid}});
    const std::vector<std::uint8_t> payload{'p', 'i', 'n', 'g'};
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          // Fed again on every retry of QTRY_VERIFY, until the diversion holds at least one
          // injected packet.
          diversion->feedUdp(game, server, payload, 5, 2);
          return !diversion->injections().empty();
        }(),
        10000);
    // One relayed flow in use. That count is what makes the quit ask and the stop drain below.
    QTRY_VERIFY_WITH_TIMEOUT(rig.engine->relayedFlowsInUse() == 1, 5000);
    const QString target = "203.0.113.7:" + QString::number(echo.port());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          // Refreshed by hand on each try, because the row appears only when a refresh reads the
          // flow.
          emit rig.backend->changed();
          const QList<QVariantMap>& rows = rig.backend->connectionModel()->items();
          return rows.size() == 1 && rows[0]["target"].toString() == target &&
                 rows[0]["text"].toString() == QString("via relay Local");
        }(),
        5000);

    QSignalSpy quit(rig.backend.get(), &Backend::quitConfirmed);
    // With a match on the relay, the quit asks. It is cancelled so that the stop can be tested
    // next.
    rig.backend->requestQuit();
    QVERIFY(rig.backend->quitAsked());
    rig.backend->cancelQuit();

    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    QSignalSpy drained(rig.engine.get(), &Engine::drainFinished);
    // The window is visible by default, so the stop reports through opResult.
    rig.backend->toggleBoost();
    QVERIFY(rig.backend->draining());
    QVERIFY(!rig.backend->boosting());
    QCOMPARE(result.size(), 1);
    QCOMPARE(result[0][2].toString(),
             QString("Boost desligado — as partidas em andamento seguem pelo relay até terminarem"));
    QCOMPARE(rig.backend->heroDetail(), QString("Encerrando: 1 conexão ainda no relay"));
    QCOMPARE(rig.backend->connectionModel()->rowCount(), 1);
    // The match goes on through the relay after the stop.
    const std::size_t before = diversion->injections().size();
    // After the stop, the same flow still gets through the relay.
    diversion->feedUdp(game, server, payload, 5, 2);
    QTRY_VERIFY_WITH_TIMEOUT(diversion->injections().size() > before, 5000);

    // The game falls silent: its flow ends, and with it the drain.
    QSignalSpy live(rig.backend.get(), &Backend::liveChanged);
    // No more datagrams are sent. drainFinished comes once the engine ends the silent flow, within
    // up to twenty seconds.
    QVERIFY(drained.wait(20000));
    QVERIFY(!rig.backend->draining());
    QVERIFY(!rig.backend->boosting());
    QVERIFY(!live.isEmpty());
    QCOMPARE(rig.backend->connectionModel()->rowCount(), 0);
    QVERIFY(rig.backend->heroStatus() != QString("BOOST DESLIGADO"));
    rig.backend->requestQuit(); // nothing on the relay: at once
    QCOMPARE(quit.size(), 1);
    QVERIFY(!rig.backend->quitAsked());
  }

  // --- live figures -----------------------------------------------------------------------

  void liveFiguresFromTheHistory_data() {
    QTest::addColumn<QString>("routeKey");
    QTest::addColumn<QList<ProbeSample>>("history"); // of 10.0.0.1:7000
    QTest::addColumn<QString>("route");
    QTest::addColumn<double>("latency");
    QTest::addColumn<double>("jitter");
    QTest::addColumn<double>("loss");
    // Latency is the newest answered round trip, 25. Jitter is the mean step between consecutive
    // answered samples: |30−20| and |25−30| average 7.5. Loss is 1 unanswered of 4, so 25.
    QTest::newRow("named relay") << "10.0.0.1:7000"
                                 << samples({{20, true}, {30, true}, {0, false}, {25, true}}) << "São Paulo"
                                 << 25.0 << 7.5 << 25.0;
    // With only unanswered samples, latency still shows the newest sample's own figure, 998. There
    // is no jitter, and loss is 100.
    QTest::newRow("only unanswered") << "10.0.0.1:7000" << samples({{999, false}, {998, false}})
                                     << "São Paulo" << 998.0 << -1.0 << 100.0;
    // An endless figure turns into −1, while loss stays 100.
    QTest::newRow("unanswered with no figure")
        << "10.0.0.1:7000" << samples({{kInfMs, false}}) << "São Paulo" << -1.0 << -1.0 << 100.0;
    // One answered sample: latency 40, no jitter (that needs two), and loss 0.
    QTest::newRow("one answered") << "10.0.0.1:7000" << samples({{40, true}}) << "São Paulo" << 40.0 << -1.0
                                  << 0.0;
    // No history at all: every figure is −1.
    QTest::newRow("no history") << "10.0.0.1:7000" << QList<ProbeSample>() << "São Paulo" << -1.0 << -1.0
                                << -1.0;
    // The direct path has no relay figures, even though a history exists.
    QTest::newRow("direct path") << "direct" << samples({{20, true}}) << "direct" << -1.0 << -1.0 << -1.0;
    // A key missing from the list is shown as it stands, and it has no history of its own.
    QTest::newRow("unknown relay") << "192.0.2.9:1" << samples({{20, true}}) << "192.0.2.9:1" << -1.0 << -1.0
                                   << -1.0;
    // For a two-hop route, route() returns the key unchanged, and the figures are the entry
    // relay's. Latency is the newest sample, 14, not the mean 12; jitter is 14−10 = 4.
    QTest::newRow("two relays: entry relay's figures")
        << "10.0.0.1:7000 -> 10.0.0.2:7000" << samples({{10, true}, {14, true}})
        << "10.0.0.1:7000 -> 10.0.0.2:7000" << 14.0 << 4.0 << 0.0;
  }
  void liveFiguresFromTheHistory() {
    QFETCH(QString, routeKey);
    QFETCH(QList<ProbeSample>, history);
    QFETCH(QString, route);
    QFETCH(double, latency);
    QFETCH(double, jitter);
    QFETCH(double, loss);
    Rig rig;
    rig.model.relays = {"São Paulo|sa|10.0.0.1:7000", "10.0.0.2:7000"};
    rig.model.relayHistory.insert("10.0.0.1:7000", history);
    rig.model.routeKey = routeKey;
    QCOMPARE(rig.backend->route(), route);
    QCOMPARE(rig.backend->latency(), latency);
    QCOMPARE(rig.backend->jitter(), jitter);
    QCOMPARE(rig.backend->loss(), loss);
  }

  void unnamedRelayShowsItsHost() {
    Rig rig;
    rig.model.relays = {"10.0.0.2:7000"};
    rig.model.routeKey = "10.0.0.2:7000";
    // An unnamed relay is shown by its host, without the port.
    QCOMPARE(rig.backend->route(), QString("10.0.0.2"));
  }

  void serversHopsAndRegions() {
    Rig rig;
    rig.model.relays = {"São Paulo|sa|10.0.0.1:7000", "Miami|us|10.0.0.2:7000", "10.0.0.3:7000"};
    // São Paulo's newest sample is unanswered. Miami has two answered samples, the newest 31.
    rig.model.relayHistory.insert("10.0.0.1:7000", samples({{20, true}, {kInfMs, false}}));
    rig.model.relayHistory.insert("10.0.0.2:7000", samples({{30, true}, {31, true}}));
    // A two-hop route that enters at Miami and leaves through São Paulo.
    rig.model.routeKey = "10.0.0.2:7000 -> 10.0.0.1:7000";

    const QVariantList servers = rig.backend->servers();
    QCOMPARE(servers.size(), 3);
    const QVariantMap sp = servers[0].toMap(), mia = servers[1].toMap(), bare = servers[2].toMap();
    QCOMPARE(sp["name"].toString(), QString("São Paulo"));
    QCOMPARE(sp["address"].toString(), QString("10.0.0.1:7000"));
    QCOMPARE(sp["ping"].toDouble(), -1.0); // newest sample unanswered
    // Unanswered entries appear as −1 in the history list.
    QCOMPARE(sp["history"].toList(), (QVariantList{20.0, -1.0}));
    // São Paulo is on the route but not marked best. With the single-relay route below, Miami is.
    QCOMPARE(sp["best"].toBool(), false);
    QCOMPARE(mia["ping"].toDouble(), 31.0);
    // The unnamed relay is listed by its host and has an empty history.
    QCOMPARE(bare["name"].toString(), QString("10.0.0.3"));
    QCOMPARE(bare["history"].toList(), QVariantList());
    rig.model.routeKey = "10.0.0.2:7000";
    QCOMPARE(rig.backend->servers()[1].toMap()["best"].toBool(), true);

    rig.model.routeKey = "10.0.0.2:7000 -> 10.0.0.1:7000";
    // The hops are: "Você", each relay in route order with its region's label and newest ping,
    // then the game.
    const QVariantList hops = rig.backend->routeHops();
    QCOMPARE(hops.size(), 4);
    QCOMPARE(hops[0].toMap()["label"].toString(), QString("Você"));
    QCOMPARE(hops[0].toMap()["sub"].toString(), QString("este PC"));
    QCOMPARE(hops[1].toMap()["label"].toString(), QString("Miami"));
    // Region code "us" turns into its label.
    QCOMPARE(hops[1].toMap()["sub"].toString(), QString("Estados Unidos"));
    QCOMPARE(hops[1].toMap()["ping"].toDouble(), 31.0);
    QCOMPARE(hops[2].toMap()["label"].toString(), QString("São Paulo"));
    QCOMPARE(hops[2].toMap()["ping"].toDouble(), -1.0);
    QCOMPARE(hops[3].toMap()["label"].toString(), QString("Jogo"));
    QCOMPARE(hops[3].toMap()["sub"].toString(), QString("destino"));
    QCOMPARE(hops[3].toMap()["ping"].toDouble(), -1.0); // no flow: unknown
    rig.model.routeKey = "direct";
    QCOMPARE(rig.backend->routeHops().size(), 2); // the page hides fewer than three

    // Regions: "Automática" with an empty id first, then each region code found in the relay list.
    // The bare relay adds none.
    const QVariantList regions = rig.backend->regions();
    QCOMPARE(regions.size(), 3);
    QCOMPARE(regions[0].toMap(), (QVariantMap{{"id", QString()}, {"label", QString("Automática")}}));
    QCOMPARE(regions[1].toMap(), (QVariantMap{{"id", QString("sa")}, {"label", QString("América do Sul")}}));
    QCOMPARE(regions[2].toMap(), (QVariantMap{{"id", QString("us")}, {"label", QString("Estados Unidos")}}));
    // relaysText is the configured lines joined with newlines, as saveAdvanced accepts them.
    QCOMPARE(rig.backend->relaysText(), rig.model.relays.join('\n'));
  }

  void gainEstimateAndDirectHistory() {
    Rig rig;
    QCOMPARE(rig.backend->gainEstimate(), QVariantMap()); // nothing known
    // directHist returns the direct history exactly as stored.
    rig.model.directHistory = {80.0, 90.0};
    QCOMPARE(rig.backend->directHist(), (QVariantList{80.0, 90.0}));
    QCOMPARE(rig.backend->gainEstimate(), QVariantMap()); // no relay figure yet
    CostMatrix& m = rig.engine->matrix();
    m.clientLinks[Relay{"10.0.0.1", 7000}] = LinkStats{40, 0.0, 2};
    m.clientLinks[Relay{"10.0.0.2", 7000}] = LinkStats{30, 1.0, 0}; // all lost: ignored
    m.clientLinks[Relay{"10.0.0.3", 7000}] = LinkStats{35, 0.1, 1}; // 35 + 1 + 0.1 x 200 = 56
    const QVariantMap g = rig.backend->gainEstimate();
    QCOMPARE(g["direct_ms"].toDouble(), 90.0);
    // The usable links give 40 + 2 + 0 = 42 and 56. The all-lost 30 is skipped, so the smallest,
    // 42, is the relay figure.
    QCOMPARE(g["relay_ms"].toDouble(), 42.0);
    // Saved is 90 − 42 = 48. Here 90 is both the newest and the largest direct figure.
    QCOMPARE(g["saved_ms"].toDouble(), 48.0);
  }

  void fpsFreshness() {
    Rig rig;
    QCOMPARE(rig.backend->fps(), 0.0); // no monitor
    // Watching an exe creates the frame-rate monitor, so fpsMonitor is non-null from here on.
    rig.engine->watchFps({"game.exe"});
    FpsMon* mon = rig.engine->fpsMonitor();
    QVERIFY(mon);
    qint64 now = 100000;
    // The test controls the clock; advancing now ages the last frame.
    mon->setClock([&] { return now; });
    // The header line names the columns; frame lines follow it.
    mon->feed(
        "Application,ProcessID,SwapChainAddress,Runtime,SyncInterval,PresentFlags,Dropped,TimeInSeconds,"
        "msBetweenPresents,msBetweenDisplayChange\n");
    QCOMPARE(rig.backend->fps(), 0.0); // no frame yet
    for (int i = 0; i < 10; ++i)
      mon->feed("game.exe,1,0x0,DXGI,0,0,0,1.0,8.0,8.0\n");
    QCOMPARE(rig.backend->fps(), 125.0);
    QCOMPARE(rig.backend->frametime(), 8.0);
    // 2999 clock units after the last frame the figures still stand; one more unit, at 3000, drops
    // both to zero.
    now += 2999;
    QCOMPARE(rig.backend->fps(), 125.0);
    now += 1;
    QCOMPARE(rig.backend->fps(), 0.0);
    QCOMPARE(rig.backend->frametime(), 0.0);
  }

  // --- games, sessions ----------------------------------------------------------------------

  void gamePaletteIsStablePerName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index"); // the MD5 digest as a number, modulo 5
    QTest::newRow("Valorant") << "Valorant" << 3;
    QTest::newRow("Counter-Strike 2") << "Counter-Strike 2" << 3;
    QTest::newRow("Fortnite") << "Fortnite" << 4;
    QTest::newRow("UTF-8") << "Jogo é bom" << 2;
    // An empty name still gets an index.
    QTest::newRow("empty") << "" << 1;
  }
  void gamePaletteIsStablePerName() {
    QFETCH(QString, name);
    QFETCH(int, index);
    QCOMPARE(Backend::paletteIndex(name), index);
    // Called twice: the same answer, so nothing is kept between calls.
    QCOMPARE(Backend::paletteIndex(name), index);
  }

  void gamesAndSessions() {
    // Session a saves 80 − 50 = 30 ms, and b, on the same game, saves 70 − 60 = 10 ms.
    SessionRecord a;
    a.ts = 1000;
    a.durS = 60;
    a.game = "Valorant";
    a.directMs = 80;
    a.relayMs = 50;
    SessionRecord b = a;
    b.ts = 2000;
    b.directMs = 70;
    b.relayMs = 60;
    // Appended before the rig is built, so the facade's first load sees it.
    QVERIFY(SessionHistory::append(a));
    Rig rig; // loads the history once
    rig.model.games = {{"Valorant", "VALORANT-Win64-Shipping.exe"}, {"fortnite", "FortniteClient.exe"}};
    rig.model.boostedGames = {"fortnite"};
    QCOMPARE(rig.backend->lastSession()["ts"].toLongLong(), 1000);

    // The engine stores the record, then announces it.
    QVERIFY(SessionHistory::append(b));
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    // b was appended after the rig loaded. After sessionEnded the facade reports it, so the signal
    // is what brings the stored record in.
    emit rig.engine->sessionEnded(b.toMap());
    QVERIFY(!changed.isEmpty());
    QCOMPARE(rig.backend->lastSession()["ts"].toLongLong(), 2000);
    const QVariantList history = rig.backend->sessionHistory();
    QCOMPARE(history.size(), 2);
    QCOMPARE(history[0].toMap()["ts"].toLongLong(), 2000); // newest first

    const QVariantList games = rig.backend->games();
    QCOMPARE(games.size(), 2);
    const QVariantMap val = games[0].toMap(), fort = games[1].toMap();
    QCOMPARE(val["name"].toString(), QString("Valorant"));
    QCOMPARE(val["exe"].toString(), QString("VALORANT-Win64-Shipping.exe"));
    // The initial is the name's first letter, and the colours come from the name's palette index.
    QCOMPARE(val["initial"].toString(), QString("V"));
    QCOMPARE(val["c1"].toString(), QString("#2DB4E2")); // pair 3
    QCOMPARE(val["c2"].toString(), QString("#6BFFB0"));
    QCOMPARE(val["nsess"].toInt(), 2);
    QCOMPARE(val["saved"].toDouble(), 20.0); // (30 + 10) / 2
    QCOMPARE(val["active"].toBool(), false);
    QCOMPARE(fort["initial"].toString(), QString("F"));
    QCOMPARE(fort["nsess"].toInt(), 0);
    QCOMPARE(fort["saved"].toDouble(), 0.0);
    // fortnite is active because it is in boostedGames, although no boost is running.
    QCOMPARE(fort["active"].toBool(), true);
    // With no sessions, the gain text says so.
    QCOMPARE(fort["gainText"].toString(), QString("sem sessões ainda"));

    // A session whose direct path was never measured still counts: the
    // row says it was played, not that there were none.
    SessionRecord c = a;
    c.ts = 3000;
    c.game = "fortnite";
    // A direct figure of −1 marks a session whose direct path was never measured.
    c.directMs = -1;
    QVERIFY(SessionHistory::append(c));
    emit rig.engine->sessionEnded(c.toMap());
    const QVariantMap played = rig.backend->games()[1].toMap();
    QCOMPARE(played["nsess"].toInt(), 1);
    // The session is counted, but the gain text says it had no measurement.
    QCOMPARE(played["gainText"].toString(), QString("1 sessão, sem medição"));
  }

  // Figures of the lists that the pages use instead of walking them, and the
  // lists themselves following every change of what they are made of.
  void listFigures() {
    Rig rig;
    // An empty model gives zero counts and empty values, not errors.
    QCOMPARE(rig.backend->gameCount(), 0);
    QCOMPARE(rig.backend->heroGame(), QVariantMap());
    QCOMPARE(rig.backend->topGames(), QVariantList());
    QCOMPARE(rig.backend->serverCount(), 0);
    QCOMPARE(rig.backend->relayInUse(), QVariantMap());

    // Five games, inserted in alphabetical order.
    for (const char* g : {"Apex", "CS2", "Dota", "Fortnite", "Valorant"})
      rig.model.games.insert(g, QString(g).toLower() + ".exe");
    QCOMPARE(rig.backend->gameCount(), 5);
    const QVariantList top = rig.backend->topGames();
    // topGames is the first three entries of games().
    QCOMPARE(top.size(), 3);
    QCOMPARE(top, rig.backend->games().mid(0, 3));
    QCOMPARE(top[2].toMap()["name"].toString(), QString("Dota"));
    QCOMPARE(rig.backend->heroGame()["name"].toString(), QString("Apex")); // none active, none with art
    rig.model.boostedGames = {"Fortnite"};
    // An active game takes the hero slot over the first game.
    QCOMPARE(rig.backend->heroGame()["name"].toString(), QString("Fortnite"));
    QCOMPARE(rig.backend->heroGame()["active"].toBool(), true);
    QCOMPARE(rig.backend->games()[3].toMap()["active"].toBool(), true);
    // Removing the active game shrinks the list, and the hero falls back to Apex.
    rig.model.games.remove("Fortnite");
    QCOMPARE(rig.backend->games().size(), 4);
    QCOMPARE(rig.backend->heroGame()["name"].toString(), QString("Apex"));

    rig.model.relays = {"SP|sa|10.0.0.1:7000", "RJ|sa|10.0.0.2:7000", "10.0.0.3:7000"};
    QCOMPARE(rig.backend->serverCount(), 3);
    QCOMPARE(rig.backend->relayInUse(), QVariantMap()); // nothing measured
    // Adds a single answered 31 ms sample to RJ's history.
    rig.model.addRelaySample("10.0.0.2:7000", 31, true);
    QCOMPARE(rig.backend->relayInUse()["name"].toString(), QString("RJ")); // first with a history
    QCOMPARE(rig.backend->servers()[1].toMap()["history"].toList(), QVariantList{31.0});
    rig.model.relayHistory["10.0.0.2:7000"].last().rttMs = 29; // changed in place
    // servers() sees an edit made in place with no signal, so it reads the history on every call.
    QCOMPARE(rig.backend->servers()[1].toMap()["ping"].toDouble(), 29.0);
    rig.model.routeKey = "10.0.0.3:7000";
    QCOMPARE(rig.backend->relayInUse()["name"].toString(), QString("10.0.0.3")); // the route's relay
    QCOMPARE(rig.backend->relayInUse()["best"].toBool(), true);
    QCOMPARE(rig.backend->route(), QString("10.0.0.3"));
    // Renaming the entry in the relay list shows up at the next read of route() and servers().
    rig.model.relays[2] = "Lab|br|10.0.0.3:7000";
    QCOMPARE(rig.backend->route(), QString("Lab"));
    QCOMPARE(rig.backend->servers()[2].toMap()["name"].toString(), QString("Lab"));
  }

  // --- setters ---------------------------------------------------------------------------

  void settersStoreSaveAndConfirm_data() {
    // Each row gives the setter as name:arg, the toast it must show, and the config.json key it
    // must save.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("toast"); // empty: no toast
    QTest::addColumn<QString>("key");   // config.json key that must have been saved
    QTest::addColumn<QVariant>("saved");
    QTest::newRow("autoBoost on") << "autoBoost:1"
                                  << "Boost automático ativado — liga ao detectar seu jogo"
                                  << "auto_boost" << QVariant(true);
    QTest::newRow("autoBoost off") << "autoBoost:0"
                                   << "Boost automático desativado"
                                   << "auto_boost" << QVariant(false);
    QTest::newRow("tcpBoost on") << "tcpBoost:1"
                                 << "Túnel TCP ativado — vale na próxima captura"
                                 << "tcp_boost" << QVariant(true);
    QTest::newRow("tcpBoost off") << "tcpBoost:0"
                                  << "Túnel TCP desativado"
                                  << "tcp_boost" << QVariant(false);
    QTest::newRow("multiInternet on") << "multiInternet:1"
                                      << "Multi-Internet ativo — vale na próxima captura"
                                      << "multi_internet" << QVariant(true);
    QTest::newRow("multiInternet off") << "multiInternet:0"
                                       << "Multi-Internet desativado"
                                       << "multi_internet" << QVariant(false);
    QTest::newRow("liteFx on") << "liteFx:1"
                               << "Modo leve ativado — efeitos de fundo desligados"
                               << "lite_fx" << QVariant(true);
    QTest::newRow("liteFx off") << "liteFx:0"
                                << "Modo leve desativado"
                                << "lite_fx" << QVariant(false);
    // multipath is saved without any toast.
    QTest::newRow("multipath") << "multipath:1"
                               << ""
                               << "multipath" << QVariant(true);
    QTest::newRow("lossProtection on")
        << "lossProtection:1"
        << "Proteção contra perda ativada — vale também para o boost em andamento"
        << "loss_protection" << QVariant(true);
    QTest::newRow("lossProtection off") << "lossProtection:0"
                                        << "Proteção contra perda desativada"
                                        << "loss_protection" << QVariant(false);
    QTest::newRow("region") << "region:sa"
                            << ""
                            << "region" << QVariant("sa");
    QTest::newRow("altIf") << "altIf:192.168.0.9"
                           << ""
                           << "alt_if_ip" << QVariant("192.168.0.9");
    // The tour takes no argument: markTourDone saves tour_done as true.
    QTest::newRow("tour") << "tour:"
                          << ""
                          << "tour_done" << QVariant(true);
    QTest::newRow("hud on") << "hud:1"
                            << "HUD em jogo ativado"
                            << "hud" << QVariant(true);
    QTest::newRow("hud off") << "hud:0"
                             << "HUD desativado"
                             << "hud" << QVariant(false);
    QTest::newRow("hud pinned") << "hudPinned:1"
                                << "HUD fixo na tela"
                                << "hud_pinned" << QVariant(true);
  }
  void settersStoreSaveAndConfirm() {
    QFETCH(QString, call);
    QFETCH(QString, toast);
    QFETCH(QString, key);
    QFETCH(QVariant, saved);
    Rig rig;
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    const QString name = call.section(':', 0, 0), arg = call.section(':', 1);
    Backend& b = *rig.backend;
    if (name == "autoBoost")
      b.setAutoBoost(arg == "1");
    else if (name == "tcpBoost")
      b.setTcpBoost(arg == "1");
    else if (name == "multiInternet")
      b.setMultiInternet(arg == "1");
    else if (name == "liteFx")
      b.setLiteFx(arg == "1");
    else if (name == "multipath")
      b.setMultipath(arg == "1");
    else if (name == "lossProtection")
      b.setLossProtection(arg == "1");
    else if (name == "region")
      b.setRegion(arg);
    else if (name == "altIf")
      b.setAltIf(arg);
    else if (name == "tour")
      b.markTourDone();
    else if (name == "hud")
      b.setHud(arg == "1");
    else if (name == "hudPinned")
      b.setHudPinned(arg == "1");
    // A setter toasts at most once, and a success toast carries true.
    QCOMPARE(toasts.size(), toast.isEmpty() ? 0 : 1);
    if (!toast.isEmpty()) {
      QCOMPARE(toasts.first().at(0).toString(), toast);
      QCOMPARE(toasts.first().at(1).toBool(), true);
    }
    // Exactly one changed per setter call.
    QCOMPARE(changed.size(), 1);
    QFile f(Model::configPath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Read back from config.json on disk, so the setter has saved the value before returning.
    QCOMPARE(QJsonDocument::fromJson(f.readAll()).object().value(key).toVariant(), saved);
  }

  void gamesAndRelaysSetters() {
    Rig rig;
    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    // An empty name falls back to the exe name, which then becomes the game's key.
    rig.backend->addGame("", "cs2.exe");
    QCOMPARE(toasts.last().at(0).toString(), QString("cs2.exe adicionado"));
    QCOMPARE(toasts.last().at(1).toBool(), true);
    // Surrounding spaces are trimmed from the name.
    rig.backend->addGame("  Valorant ", "valorant.exe");
    QCOMPARE(toasts.last().at(0).toString(), QString("Valorant adicionado"));
    // A rejected exe gets a failure toast worded for the platform, and no game is added.
    rig.backend->addGame("Bad", "bad?.bat");
    QCOMPARE(toasts.last().at(0).toString(),
             os::isWindows
                 ? QString("o executável deve terminar em .exe")
                 : QString("o executável deve ser só o nome do arquivo, com até 64 letras, números, "
                           "espaços, pontos ou hífens"));
    QCOMPARE(toasts.last().at(1).toBool(), false);
    QCOMPARE(rig.model.games.size(), 2);
    toasts.clear();
    // Removal is by name and shows no toast.
    rig.backend->removeGame("Valorant");
    QCOMPARE(rig.model.games.keys(), QStringList{"cs2.exe"});
    QCOMPARE(toasts.size(), 0);

    // One named relay line and one bare line, saved together with a new secret.
    rig.backend->saveAdvanced("Lab|br|10.0.0.1:7000\n10.0.0.2:7001", "novo-segredo");
    QCOMPARE(toasts.last().at(0).toString(), QString("Configuração salva"));
    QCOMPARE(rig.backend->secret(), QString("novo-segredo"));
    QCOMPARE(rig.backend->relaysText(), QString("Lab|br|10.0.0.1:7000\n10.0.0.2:7001"));
    // A line without a port rejects the whole save, and the secret keeps its value.
    rig.backend->saveAdvanced("semporta", "outro");
    QCOMPARE(toasts.last().at(0).toString(), QString("relay inválido 'semporta' (use host:porta)"));
    QCOMPARE(toasts.last().at(1).toBool(), false);
    QCOMPARE(rig.backend->secret(), QString("novo-segredo")); // untouched on failure
    // A fresh model loaded from disk sees the last saved secret and games.
    Model reloaded;
    reloaded.load();
    QCOMPARE(reloaded.secret, QString("novo-segredo"));
    QCOMPARE(reloaded.games.keys(), QStringList{"cs2.exe"});
  }

  // A setting that cannot be saved is not reported as saved: a failure toast
  // with the cause, and the setting keeps the value that is in effect (and
  // on screen). As root permissions do not stop a write: a file stands where
  // the data folder must be.
  // A saved change is announced on the model's topic, so a running boost
  // follows it; an unchanged value announces nothing.
  void settingChangesAreAnnounced_data() {
    QTest::addColumn<QString>("call");
    // relays, credential, multipath, second connection, loss protection
    QTest::addColumn<QList<int>>("counts");
    QTest::newRow("multipath") << "multipath" << QList<int>{0, 0, 1, 0, 0};
    // multipath is already off, so setting it off changes nothing and announces nothing.
    QTest::newRow("multipath unchanged") << "multipath off" << QList<int>{0, 0, 0, 0, 0};
    QTest::newRow("multiInternet") << "multiInternet" << QList<int>{0, 0, 0, 1, 0};
    QTest::newRow("altIf") << "altIf" << QList<int>{0, 0, 0, 1, 0};
    QTest::newRow("relays and key") << "saveAdvanced" << QList<int>{1, 1, 0, 0, 0};
    // The same relays with a new secret announce only the credential.
    QTest::newRow("key only") << "secret" << QList<int>{0, 1, 0, 0, 0};
    // tcpBoost is saved, but none of these five model topics carries it.
    QTest::newRow("tcpBoost") << "tcpBoost" << QList<int>{0, 0, 0, 0, 0};
    QTest::newRow("lossProtection") << "lossProtection" << QList<int>{0, 0, 0, 0, 1};
    QTest::newRow("lossProtection unchanged") << "lossProtection off" << QList<int>{0, 0, 0, 0, 0};
  }
  void settingChangesAreAnnounced() {
    QFETCH(QString, call);
    QFETCH(QList<int>, counts);
    Rig rig;
    Backend& b = *rig.backend;
    QSignalSpy relays(&rig.model, &Model::relaysChanged), credential(&rig.model, &Model::credentialChanged),
        multipath(&rig.model, &Model::multipathChanged), second(&rig.model, &Model::secondAdapterChanged),
        loss(&rig.model, &Model::lossProtectionChanged);
    if (call == "multipath")
      b.setMultipath(true);
    else if (call == "multipath off")
      b.setMultipath(false);
    else if (call == "multiInternet")
      b.setMultiInternet(true);
    else if (call == "altIf")
      b.setAltIf("192.168.0.9");
    else if (call == "saveAdvanced")
      b.saveAdvanced("10.0.0.1:7000", "novo");
    else if (call == "secret")
      b.saveAdvanced(b.relaysText(), "outro");
    else if (call == "tcpBoost")
      b.setTcpBoost(false);
    else if (call == "lossProtection")
      b.setLossProtection(true);
    else if (call == "lossProtection off")
      b.setLossProtection(false);
    // Compared in the column's order: relays, credential, multipath, second connection, loss
    // protection.
    QCOMPARE((QList<int>{int(relays.size()), int(credential.size()), int(multipath.size()),
                         int(second.size()), int(loss.size())}),
             counts);
  }

  void failedSaveIsReportedAndUndone_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("property"); // what must keep its value
    QTest::newRow("autoBoost") << "autoBoost"
                               << "autoBoost";
    QTest::newRow("tcpBoost") << "tcpBoost"
                              << "tcpBoost";
    QTest::newRow("multipath") << "multipath"
                               << "multipath";
    QTest::newRow("lossProtection") << "lossProtection"
                                    << "lossProtection";
    QTest::newRow("multiInternet") << "multiInternet"
                                   << "multiInternet";
    // setLiteFx is checked through the liteMode property it feeds.
    QTest::newRow("liteFx") << "liteFx"
                            << "liteMode";
    QTest::newRow("hud") << "hud"
                         << "hud";
    QTest::newRow("region") << "region"
                            << "region";
    QTest::newRow("altIf") << "altIf"
                           << "altIf";
    QTest::newRow("saveAdvanced") << "saveAdvanced"
                                  << "relaysText";
    // Adding and removing games are both checked through gameCount.
    QTest::newRow("addGame") << "addGame"
                             << "gameCount";
    QTest::newRow("removeGame") << "removeGame"
                                << "gameCount";
  }
  void failedSaveIsReportedAndUndone() {
    QFETCH(QString, call);
    QFETCH(QString, property);
    Rig rig;
    Backend& b = *rig.backend;
    // An overlay, so the hud row can check it stays hidden after the failed save.
    QWindow overlay;
    b.setOverlay(&overlay);
    // One game saved while the folder still works, so removeGame has something to remove.
    b.addGame("CS", "cs2.exe");
    const QString dir = m_tmp.path() + "/Tidewell";
    // Replaces the data folder with an empty file of the same name. That stops every save even
    // when run as root.
    QVERIFY(QDir(dir).removeRecursively());
    QFile blocker(dir);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // Read by name through the Qt property system, the way QML reads it.
    const QVariant before = b.property(qPrintable(property));
    const QString secretBefore = b.secret();
    QSignalSpy toasts(&b, &Backend::toast);
    QSignalSpy changed(&b, &Backend::changed);
    QSignalSpy relays(&rig.model, &Model::relaysChanged), credential(&rig.model, &Model::credentialChanged),
        multipath(&rig.model, &Model::multipathChanged), second(&rig.model, &Model::secondAdapterChanged),
        loss(&rig.model, &Model::lossProtectionChanged);
    if (call == "autoBoost")
      b.setAutoBoost(true);
    else if (call == "tcpBoost")
      b.setTcpBoost(false);
    else if (call == "multipath")
      b.setMultipath(true);
    else if (call == "lossProtection")
      b.setLossProtection(true);
    else if (call == "multiInternet")
      b.setMultiInternet(true);
    else if (call == "liteFx")
      b.setLiteFx(true);
    else if (call == "hud")
      b.setHud(true);
    else if (call == "region")
      b.setRegion("sa");
    else if (call == "altIf")
      b.setAltIf("192.168.0.9");
    else if (call == "saveAdvanced")
      b.saveAdvanced("10.0.0.1:7000", "novo");
    else if (call == "addGame")
      b.addGame("Apex", "r5apex.exe");
    else if (call == "removeGame")
      b.removeGame("CS");
    // A single failure toast naming the file that stands where the folder should be.
    QCOMPARE(toasts.size(), 1);
    QCOMPARE(toasts.first().at(0).toString(),
             "Não foi possível salvar a configuração: existe um arquivo chamado " + dir +
                 " no lugar da pasta");
    QCOMPARE(toasts.first().at(1).toBool(), false);
    QCOMPARE(changed.size(), 1); // the switches go back to what is in effect
    QCOMPARE(b.property(qPrintable(property)), before);
    QCOMPARE(b.secret(), secretBefore);
    // hud was switched on but not saved, so the overlay stays hidden.
    QVERIFY(!overlay.isVisible());
    // What is in effect did not change: a running boost hears nothing.
    QCOMPARE(relays.size() + credential.size() + multipath.size() + second.size() + loss.size(), 0);
  }

  void storageProblemAtStart() {
    // Built while the data folder is usable, so there is no problem to report.
    Rig fine;
    QCOMPARE(fine.backend->storageProblem(), QString());
    const QString dir = m_tmp.path() + "/Tidewell";
    QVERIFY(QDir(dir).removeRecursively());
    QFile blocker(dir);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Built after the blocking file exists, so the problem is found at construction and spelled
    // out with the path.
    Rig blocked;
    QCOMPARE(blocked.backend->storageProblem(),
             "Não foi possível gravar na pasta de dados " + dir + ": existe um arquivo chamado " + dir +
                 " no lugar da pasta. Suas configurações não serão salvas.");
  }

  // The overlay is up only while a boost runs, unless pinned; the HUD
  // switch turns it all off.
  void overlayOnlyWhileABoostRunsOrPinned() {
    Rig rig;
    rig.model.games = {{"Fake Game", "fakegame.exe"}};
    rig.model.tcpBoost = false;
    rig.engine->setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    QWindow overlay;
    // From here on the facade shows and hides this window itself.
    rig.backend->setOverlay(&overlay);
    rig.backend->setHud(true);
    QVERIFY(!overlay.isVisible()); // nothing running: nothing over the desktop
    rig.backend->toggleBoost();
    QVERIFY(rig.backend->boosting());
    QVERIFY(overlay.isVisible());
    // Turning the HUD off hides the overlay even during a boost.
    rig.backend->setHud(false);
    QVERIFY(!overlay.isVisible());
    rig.backend->setHud(true);
    QVERIFY(overlay.isVisible());
    // Stopping the boost hides the overlay again.
    rig.backend->toggleBoost();
    QVERIFY(!overlay.isVisible());
    // Pinning shows the overlay with no boost running; unpinning hides it.
    rig.backend->setHudPinned(true);
    QVERIFY(overlay.isVisible());
    rig.backend->setHudPinned(false);
    QVERIFY(!overlay.isVisible());
    {
      // Destroyed at the end of this block while still set as the overlay.
      QWindow gone;
      rig.backend->setOverlay(&gone);
    }
    rig.backend->setHudPinned(true); // the overlay was destroyed first: nothing to show
    QVERIFY(rig.backend->hudPinned());
  }

  // A configured game that starts and exits (a real process) starts and
  // stops the boost with a notice each, and brings the overlay up meanwhile;
  // a recorded session's result is noticed once.
  void gameWatchNoticesAndOverlay() {
    QTemporaryDir dir;
    // A name no other test's game has: the game watch sees every process.
    const QString exe = QStringLiteral("watchedgame%1.exe").arg(QCoreApplication::applicationPid());
    const QString fake = dir.filePath(exe);
    // A copy of sleep under the watched name, so a process with that name really runs.
    QVERIFY(QFile::copy("/bin/sleep", fake));
    Rig rig;
    rig.model.games = {{"Fake Game", exe}};
    rig.model.tcpBoost = false;
    // autoBoost lets the game watch start the boost, and hud brings the overlay up with it.
    rig.model.autoBoost = true;
    rig.model.hud = true;
    rig.engine->setDiversionFactory([](const os::DiversionOptions& o) {
      return std::make_unique<tw::test::MemoryDiversion>(o.tcpRedirectPort, false);
    });
    QWindow overlay;
    rig.backend->setOverlay(&overlay);
    QSignalSpy notices(rig.backend.get(), &Backend::notice);

    QProcess game;
    // Runs for up to 30 seconds; it is killed below well before that.
    game.start(fake, {"30"});
    QVERIFY(game.waitForStarted());
    // One pass of the game watch, run by hand. It finds the process and starts the boost before
    // returning.
    rig.engine->watchGames();
    QVERIFY(rig.backend->boosting());
    QVERIFY(overlay.isVisible());
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices[0][0].toString(), QString("Boost ligado"));
    QCOMPARE(notices[0][1].toString(), QString("Fake Game aberto — boost ligado automaticamente."));

    // Killed and waited for, so the next pass no longer sees it.
    game.kill();
    QVERIFY(game.waitForFinished());
    rig.engine->watchGames();
    QVERIFY(!rig.backend->boosting());
    QVERIFY(!overlay.isVisible());
    QCOMPARE(notices.size(), 2);
    QCOMPARE(notices[1][0].toString(), QString("Boost desligado"));
    QCOMPARE(notices[1][1].toString(), QString("Fake Game fechou — boost desligado."));

    // A session the user stopped: its result alone, once.
    emit rig.engine->sessionEnded(
        QVariantMap{{"dur_s", 120}, {"game", "Fake Game"}, {"direct_ms", 80.0}, {"relay_ms", 30.0}});
    // The notice may need an event-loop turn, hence QTRY. 120 s shows as 2min, and 30 − 80 gives
    // −50 ms.
    QTRY_COMPARE(notices.size(), 3);
    QCOMPARE(notices[2][0].toString(), QString("Sessão encerrada"));
    QCOMPARE(notices[2][1].toString(), QString("Fake Game: −50 ms em 2min"));
    // One more spin of the event loop brings no second notice for the same session.
    QCoreApplication::processEvents();
    QCOMPARE(notices.size(), 3);
  }

  void liteModeFollowsLowEndOrSetting() {
    Rig rig;
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    QVERIFY(!rig.backend->liteMode());
    // lowEnd alone turns lite mode on and raises changed once.
    rig.backend->setLowEnd(true);
    QCOMPARE(changed.size(), 1);
    QVERIFY(rig.backend->liteMode()); // even with lite_fx off
    QVERIFY(!rig.model.liteFx);
    rig.backend->setLowEnd(true);
    QCOMPARE(changed.size(), 1); // no change, no signal
    rig.backend->setLowEnd(false);
    QVERIFY(!rig.backend->liteMode());
    rig.backend->setLiteFx(true);
    QVERIFY(rig.backend->liteMode());
    // Lite mode turns the ambient effects off. With lite off and no boost running they come back.
    QVERIFY(!rig.backend->ambientEffects());
    rig.backend->setLiteFx(false);
    QVERIFY(rig.backend->ambientEffects()); // not boosting
    rig.backend->setLiteFx(true);

    // On a low-end machine the user's "off" turns the effects on, and stays
    // their choice at the next start.
    rig.backend->setLowEnd(true);
    // On a low-end machine an explicit "off" beats the low-end default, and it is saved, so the
    // next rig loading the config keeps it.
    rig.backend->setLiteFx(false);
    QVERIFY(!rig.backend->liteMode());
    Rig next;
    next.model.load();
    next.backend->setLowEnd(true);
    QVERIFY(!next.backend->liteMode());
  }

  void windowAndShell() {
    Rig rig;
    QCOMPARE(rig.backend->windowGeo(), QVariantMap());
    QSignalSpy changed(rig.backend.get(), &Backend::changed);
    QSignalSpy auth(rig.backend.get(), &Backend::authChanged);
    // Neither the saved geometry nor the visibility change raises changed or authChanged.
    rig.backend->saveWindowGeo(10, 20, 1280, 720, true);
    rig.backend->setWindowVisible(false);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(auth.size(), 0);
    QVERIFY(!rig.backend->windowVisible());
    const QVariantMap geo{{"x", 10}, {"y", 20}, {"w", 1280}, {"h", 720}, {"max", true}};
    QCOMPARE(rig.backend->windowGeo(), geo);
    Model reloaded;
    reloaded.load();
    // The geometry is stored under the model's window entry as the same map.
    QCOMPARE(reloaded.window.toVariantMap(), geo);

    QSignalSpy toasts(rig.backend.get(), &Backend::toast);
    // Copies to the system clipboard and confirms with a fixed toast.
    rig.backend->copyText("tidewell-ref-42");
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("tidewell-ref-42"));
    QCOMPARE(toasts.last().at(0).toString(),
             QString("Copiado — manda pro seu amigo junto com o link do app"));
  }

  // --- summaries --------------------------------------------------------------------------

  void hardwareAndInterfaces() {
    Rig rig;
    // Names land from the background refresh.
    QTRY_VERIFY_WITH_TIMEOUT(rig.backend->hardware().contains("cpu"), 5000);
    const QVariantMap hw = rig.backend->hardware();
    for (const char* key : {"os", "cores", "threads", "ram_total", "ram_used", "ram_percent", "cpu", "gpu"})
      QVERIFY2(hw.contains(key), key);
    // cores and threads both report the logical processor count.
    QCOMPARE(hw["cores"].toInt(), int(os::logicalProcessorCount()));
    QCOMPARE(hw["threads"].toInt(), hw["cores"].toInt());
    QCOMPARE(hw["ram_total"].toDouble(), double(os::totalPhysicalMemory()));
    // Used memory is positive and at most the total; the percentage stays within 0..100.
    QVERIFY(hw["ram_used"].toDouble() > 0 && hw["ram_used"].toDouble() <= hw["ram_total"].toDouble());
    QVERIFY(hw["ram_percent"].toDouble() >= 0 && hw["ram_percent"].toDouble() <= 100);
    QVERIFY(!hw["os"].toString().isEmpty());
    // Every listed interface has a name, an address outside link-local and loopback, and speed and
    // wifi keys. An empty list passes as well.
    for (const QVariant& v : rig.backend->netInterfaces()) {
      const QVariantMap a = v.toMap();
      QVERIFY(!a["name"].toString().isEmpty());
      QVERIFY(!a["ip"].toString().startsWith("169.254."));
      QVERIFY(!a["ip"].toString().startsWith("127."));
      QVERIFY(a.contains("speed") && a.contains("wifi"));
    }
  }

  // --- what QML sees ----------------------------------------------------------------------

  void publishedToQml() {
    Rig rig;
    // Set before QML reads it, so the property must report the new value.
    rig.backend->setStartHidden(true);
    rig.model.relays = {"Lab|br|10.0.0.1:7000"};
    QQmlEngine engine;
    // Exposed as a context property, so the expressions below reach properties and invokables by
    // name.
    engine.rootContext()->setContextProperty("backend", rig.backend.get());
    auto eval = [&](const QString& js) {
      // Evaluated in the root context. On error the message is logged and the returned value is
      // invalid, which fails the comparison.
      QQmlExpression e(engine.rootContext(), nullptr, js);
      const QVariant v = e.evaluate();
      if (e.hasError())
        qWarning("%s", qPrintable(e.error().toString()));
      return v;
    };
    // Region code "br" from the single relay turns into "Brasil" at index 1, after "Automática".
    QCOMPARE(eval("backend.regions[1].label").toString(), QString("Brasil"));
    QCOMPARE(eval("backend.startHidden").toBool(), true);
    QCOMPARE(eval("backend.version").toString(), QString("1.1.29"));
    QCOMPARE(eval("backend.latency").toDouble(), -1.0);
    // apiBase is invokable, so QML calls it as a function.
    QCOMPARE(eval("backend.apiBase()").toString(), rig.backend->apiBase());
    QSignalSpy result(rig.backend.get(), &Backend::opResult);
    // Invoked from QML with no game configured: a kind 3 failure, with the text also left in
    // error.
    eval("backend.toggleBoost()"); // no game: a titled failure
    QCOMPARE(result.size(), 1);
    QCOMPARE(result.first().at(0).toInt(), 3);
    QCOMPARE(eval("backend.error").toString(), QString("Adicione ao menos um jogo primeiro"));
  }
};

// QTEST_MAIN creates a GUI application object when QtGui is linked, which the clipboard and
// QWindow uses above need.
QTEST_MAIN(TstBackend)
#include "tst_backend.moc"
