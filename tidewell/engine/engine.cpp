#include "engine.h"

#include "envelopeqt.h"
#include "flow.h"
#include "localpacketpath.h"
#include "prober.h"
#include "relaylist.h"
#include "tcptunnel.h"

#include "tidewell/capture/fpsmon.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/os/admin.h"
#include "tidewell/os/priority.h"
#include "tidewell/tweaks/gpupower.h"

#include <QDateTime>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace tw {

Engine::Engine(Model& model, double probeIntervalSecs, QObject* parent)
    : QObject(parent), m_model(model), m_now([] { return QDateTime::currentMSecsSinceEpoch(); }) {
  publishPathSettings_();
  m_net.setObjectName(QStringLiteral("tw-net"));
  m_net.start();
  m_netContext = new QObject;
  m_netContext->moveToThread(&m_net);
  // Game datagrams and relay measurements go before the window's work.
  QMetaObject::invokeMethod(m_netContext, [] {
    if (!os::raiseCurrentThreadPriority())
      qCInfo(lcEngine, "network thread keeps the normal priority (no right to raise it)");
  });
  // The probe and its timer are made here and handed to the network thread
  // before they have any children or a running timer.
  m_prober = new Prober;
  m_prober->moveToThread(&m_net);
  m_probeTimer = new QTimer;
  m_probeTimer->setInterval(int(std::lround(probeIntervalSecs * 1000)));
  m_probeTimer->moveToThread(&m_net);
  connect(m_probeTimer, &QTimer::timeout, m_prober, [this] { probe_(); });
  QMetaObject::invokeMethod(m_probeTimer, [this] {
    m_probeTimer->start();
    probe_();
  });

  m_watchTimer = new QTimer(this);
  m_watchTimer->setInterval(kGameWatchMs);
  connect(m_watchTimer, &QTimer::timeout, this, &Engine::scanGamesInBackground_);
  m_watchTimer->start();
  m_scan = new QFutureWatcher<std::vector<os::ProcessInfo>>(this);
  connect(m_scan, &QFutureWatcher<std::vector<os::ProcessInfo>>::finished, this,
          [this] { watchGames_(m_scan->result()); });
  // Changed settings reach a running boost: a new credential every flow at
  // once, the relay list and multipath at each flow's next evaluation, the
  // second connection at its next path set-up.
  connect(&m_model, &Model::credentialChanged, this, &Engine::updateCredential);
  connect(&m_model, &Model::relaysChanged, this, &Engine::publishPathSettings_);
  connect(&m_model, &Model::multipathChanged, this, &Engine::publishPathSettings_);
  connect(&m_model, &Model::lossProtectionChanged, this, &Engine::publishPathSettings_);
  connect(&m_model, &Model::secondAdapterChanged, this, &Engine::publishPathSettings_);
}

Engine::~Engine() {
  stopBoost_();
  releaseFpsMonitor();
  deleteOnNetworkThread_(m_probeTimer);
  deleteOnNetworkThread_(m_prober);
  m_net.quit();
  m_net.wait();
  delete m_netContext;
}

void Engine::runOnNetworkThread(const std::function<void()>& fn) {
  if (QThread::currentThread() == &m_net)
    fn();
  else
    QMetaObject::invokeMethod(m_netContext, fn, Qt::BlockingQueuedConnection);
}

void Engine::deleteOnNetworkThread_(QObject* object) {
  if (object)
    runOnNetworkThread([object] { delete object; });
}

QList<Relay> Engine::relays_() const {
  return relaysFromEntries(m_model.relays);
}

bool Engine::multipath_() const {
  return m_model.multipath && m_model.multipathAllowed;
}

QString Engine::alternateAddress_() const {
  return m_model.multiInternet ? m_model.altIfIp : QString();
}

void Engine::publishPathSettings_() {
  auto settings = std::make_shared<PathSettings>();
  settings->credential = credential();
  settings->relays = relays_();
  settings->multipath = multipath_();
  settings->lossProtection = m_model.lossProtection ? fec::kDefaultGroup : 0;
  settings->alternateAddress = alternateAddress_();
  settings->serverMatrix = m_model.serverMatrix;
  settings->serverIds = m_model.serverIds;
  settings->measured.clientLinks = m_matrix.clientLinks;
  settings->measured.relayLinks = m_matrix.relayLinks;
  settings->tcpRelay = relayForTcp_();
  {
    QMutexLocker lock(&m_sharedMutex);
    m_pathSettings = settings;
  }
  // A running boost's flows follow what changed.
  if (m_path)
    m_path->setSettings(settings);
}

std::shared_ptr<const Engine::PathSettings> Engine::pathSettings_() const {
  QMutexLocker lock(&m_sharedMutex);
  return m_pathSettings;
}

bool Engine::packetPathAvailable() const {
  return m_pathAvailable ? m_pathAvailable() : os::packetPathAllowed();
}

RelayCredential Engine::credential() const {
  // A directory credential without key material counts as none.
  if (m_model.credentialPresent && !m_model.relayKey.isEmpty())
    return makeCredential(m_model.relayKey, m_model.relayUid, m_model.relayExp, true);
  return credentialFromSecret(m_model.secret);
}

void Engine::updateCredential() {
  publishPathSettings_();
}

// --- relay probing -------------------------------------------------------------

void Engine::probe_() {
  const auto settings = pathSettings_();
  if (settings->relays.isEmpty() || settings->credential.key().empty())
    return;
  // The links measured come back to the window's thread as a copy; the
  // probe goes on measuring into its own matrix.
  m_prober->start(settings->credential, settings->relays, &m_probed, QString(), 3, 0.6, [this] {
    QMetaObject::invokeMethod(
        this, [this, probed = m_probed] { measured_(probed); }, Qt::QueuedConnection);
  });
}

void Engine::measured_(const CostMatrix& probed) {
  m_matrix.clientLinks = probed.clientLinks;
  m_matrix.relayLinks = probed.relayLinks;
  importServerMatrix(m_matrix, m_model.serverMatrix, m_model.serverIds);
  const QList<Relay> relays = relays_();
  m_matrix.chooseRoute(relays);
  for (const auto& [relay, link] : m_matrix.clientLinks) {
    if (!relays.contains(relay))
      continue;
    m_model.addRelaySample(relay.toString(), link.rtt, std::isfinite(link.rtt) && link.loss < 1.0);
  }
  m_model.routeKey = m_matrix.current.toString();
  // The links just measured and the directory's relay figures: flows made
  // from now on start from them.
  publishPathSettings_();

  if (m_path) {
    double direct = 0;
    int directs = 0;
    for (const QVariant& v : m_path->flowStats()) {
      const QVariantMap s = v.toMap();
      if (!s.value("direct_ms").isNull()) {
        const double d = s.value("direct_ms").toDouble();
        m_directSum += d;
        ++m_directCount;
        direct += d;
        ++directs;
      }
      // A relayed figure counts only while the game server answers through
      // the relay: a route it does not answer on gains nothing.
      const bool relayed = s.value("relayed").toBool(), answered = s.value("answered").toBool();
      m_anyRelayed = m_anyRelayed || relayed;
      m_anyAnswered = m_anyAnswered || (relayed && answered);
      if (relayed && answered && !s.value("cost_ms").isNull()) {
        m_relaySum += s.value("cost_ms").toDouble();
        ++m_relayCount;
      }
    }
    if (directs > 0)
      m_model.addDirectLatency(direct / directs);
  }
  errorText.clear();
  // The smart shaper is (re)applied on every tenth measurement of a boost.
  if (isBoosting() && m_model.smartShaper && ++m_shaperMeasurements > 9) {
    m_shaperMeasurements = 0;
    emit smartShaperDue();
  }
  emit measured();
}

// --- boosts ----------------------------------------------------------------------

QSet<QString> Engine::gameExecutables_() const {
  QSet<QString> exes;
  for (const QString& exe : m_model.games)
    exes.insert(exe.toLower());
  if (exes.contains(QStringLiteral("javaw.exe")))
    exes.insert(QStringLiteral("java.exe"));
  return exes;
}

bool Engine::startBoost(QString& error) {
  if (m_model.games.isEmpty()) {
    error = QStringLiteral("adicione ao menos um jogo primeiro");
    return false;
  }
  const QSet<QString> exes = gameExecutables_();
  if (m_draining && m_path && m_path->games() == exes) {
    // Switched on again before the last relayed match ended: the capture and
    // its flows go on as a boost.
    m_path->setDraining(false);
    m_draining = false;
    publishPathSettings_();
    boostStarted_(exes);
    return true;
  }
  stopBoost_();
  publishPathSettings_();
  std::unique_ptr<PacketPath> path =
      m_pathFactory ? m_pathFactory(pathSettings_())
                    : std::make_unique<LocalPacketPath>(&m_net, pathSettings_(), m_diversionFactory);
  if (!path->start(exes, m_model.tcpBoost, error))
    return false;
  connect(path.get(), &PacketPath::drained, this, &Engine::onDrained_);
  connect(path.get(), &PacketPath::failed, this, &Engine::onPathFailed_);
  m_path = std::move(path);
  boostStarted_(exes);
  return true;
}

void Engine::boostStarted_(const QSet<QString>& exes) {
  m_boostStartMs = m_now();
  m_shaperMeasurements = 0;
  m_anyRelayed = m_anyAnswered = false;
  for (auto it = m_model.games.cbegin(); it != m_model.games.cend(); ++it)
    m_model.boostedGames.insert(it.key());
  raisePriorities_();
  tw::raiseGpuPowerLimit(); // its result text is not shown
  m_gpuRaised = true;
  if (!m_fps)
    startFpsMonitor_(QStringList(exes.begin(), exes.end()));
  qCInfo(lcEngine, "boost started for %lld game(s)", static_cast<long long>(m_model.games.size()));
}

void Engine::stopBoost() {
  if (!isBoosting())
    return;
  // Leave a game the user stopped alone until it exits.
  const QSet<QString> exes = gameExecutables_();
  for (const os::ProcessInfo& p : os::runningProcesses())
    if (exes.contains(QString::fromStdString(p.name)))
      m_holdAutoStart = true;
  m_autoStarted = false;
  const int inUse = relayedFlowsInUse();
  if (inUse == 0) {
    stopBoost_();
    return;
  }
  // A relayed match in progress would end if its datagrams went direct now:
  // its flow keeps the relay until the game stops using it.
  boostEnded_();
  m_draining = true;
  m_path->setDraining(true);
  qCInfo(lcEngine,
         "boost switched off; %d relayed flow(s) in use keep their route until the game stops using them",
         inUse);
}

void Engine::stopBoostNow() {
  m_autoStarted = false;
  stopBoost_();
}

void Engine::onDrained_() {
  if (!m_draining)
    return;
  stopBoost_();
  emit drainFinished();
}

void Engine::onPathFailed_(const QString& error) {
  if (!m_path)
    return;
  qCWarning(lcEngine, "boost ended: the packet path stopped (%s)", qUtf8Printable(error));
  m_autoStarted = false;
  stopBoost_();
  emit boostFailed(error);
}

QVariantList Engine::flowStats_() const {
  return m_path ? m_path->flowStats() : QVariantList();
}

int Engine::relayedFlowsInUse() const {
  int n = 0;
  for (const QVariant& v : flowStats_()) {
    const QVariantMap f = v.toMap();
    n += f.value("relayed").toBool() && f.value("in_use").toBool() ? 1 : 0;
  }
  return n;
}

void Engine::boostEnded_() {
  endSession_();
  if (m_fps && !m_watchingFps) {
    m_fps->stop();
    delete m_fps;
    m_fps = nullptr;
  }
  m_model.boostedGames.clear();
  m_boostStartMs = 0;
  restorePriorities_();
  if (std::exchange(m_gpuRaised, false))
    tw::restoreGpuPowerLimit();
}

void Engine::stopBoost_() {
  endSession_();
  m_draining = false;
  if (m_fps) {
    m_fps->stop();
    delete m_fps;
    m_fps = nullptr;
  }
  if (std::unique_ptr<PacketPath> path = std::move(m_path)) {
    path->stop();
    qCInfo(lcEngine, "boost stopped");
  }
  m_model.boostedGames.clear();
  m_boostStartMs = 0;
  restorePriorities_();
  if (std::exchange(m_gpuRaised, false))
    tw::restoreGpuPowerLimit();
}

void Engine::endSession_() {
  if (!m_path || m_boostStartMs == 0)
    return;
  const qint64 durationMs = m_now() - m_boostStartMs;
  // A relayed boost the server never answered is recorded too, as such.
  const bool unanswered = m_anyRelayed && !m_anyAnswered;
  if (durationMs >= kMinSessionSecs * 1000 && (m_directCount > 0 || m_relayCount > 0 || unanswered)) {
    SessionRecord r;
    r.ts = m_now() / 1000;
    r.durS = int(durationMs / 1000);
    r.game = m_gamesSeen.isEmpty() ? QString() : *m_gamesSeen.cbegin();
    r.directMs = m_directCount ? m_directSum / m_directCount : -1;
    r.relayMs = m_relayCount ? m_relaySum / m_relayCount : -1;
    r.route = m_model.routeKey.isEmpty() ? QStringLiteral("direct") : m_model.routeKey;
    if (unanswered) { // no gain to claim
      r.relayMs = -1;
      r.noServerReply = true;
    }
    if (m_fps) {
      r.fpsAvg = m_fps->fpsAvg();
      r.fpsLow1 = m_fps->fpsLow1();
    }
    // The final figures where they can be read now, else the last snapshot.
    auto* local = qobject_cast<LocalPacketPath*>(m_path.get());
    const QVariantList stats = local ? local->freshFlowStats() : m_path->flowStats();
    for (const QVariant& v : stats) {
      const QVariantMap s = v.toMap();
      r.txBytes += s.value("tx_bytes").toULongLong();
      r.rxBytes += s.value("rx_bytes").toULongLong();
      r.switches = std::max(r.switches, s.value("switches").toInt());
      r.spikes += s.value("rtt_spikes").toInt();
    }
    SessionHistory::append(r);
    emit sessionEnded(r.toMap());
  }
  m_directSum = m_relaySum = 0;
  m_directCount = m_relayCount = 0;
  m_anyRelayed = m_anyAnswered = false;
  m_gamesSeen.clear();
}

std::optional<Relay> Engine::relayForTcp_() const {
  if (!m_matrix.current.isDirect())
    return m_matrix.current.relays().first();
  std::optional<Relay> best;
  double bestScore = kInf;
  for (const auto& [relay, link] : m_matrix.clientLinks) {
    const double s = m_matrix.score(link);
    if (std::isfinite(s) && s < bestScore) {
      bestScore = s;
      best = relay;
    }
  }
  return best;
}

// --- game processes ----------------------------------------------------------------

void Engine::raisePriorities_() {
  const QSet<QString> exes = gameExecutables_();
  for (const os::ProcessInfo& p : os::runningProcesses()) {
    if (!exes.contains(QString::fromStdString(p.name)) || m_raised.contains(p.pid))
      continue;
    const auto before = os::processPriority(p.pid);
    if (before && os::setProcessPriority(p.pid, os::raisedPriority()))
      m_raised.insert(p.pid, *before);
  }
}

void Engine::restorePriorities_() {
  for (auto it = m_raised.cbegin(); it != m_raised.cend(); ++it)
    os::setProcessPriority(it.key(), it.value()); // an exited process just fails
  m_raised.clear();
}

void Engine::scanGamesInBackground_() {
  // Listing every process reads /proc (or takes a system snapshot): done on a
  // worker; the watcher, owned here, brings the list back to this thread, and
  // the worker itself never touches the engine.
  if (m_scan->isRunning())
    return;
  m_scan->setFuture(QtConcurrent::run([] { return os::runningProcesses(); }));
}

void Engine::watchGames() {
  watchGames_(os::runningProcesses());
}

void Engine::watchGames_(const std::vector<os::ProcessInfo>& processes) {
  if (m_model.games.isEmpty()) {
    m_autoStarted = false;
    if (!m_running.isEmpty()) {
      m_running.clear();
      emit runningGamesChanged();
    }
    return;
  }
  QSet<QString> running;
  QHash<QString, QString> nameByExe;
  for (auto it = m_model.games.cbegin(); it != m_model.games.cend(); ++it)
    nameByExe.insert(it.value().toLower(), it.key());
  for (const os::ProcessInfo& p : processes) {
    const QString exe = QString::fromStdString(p.name);
    if (nameByExe.contains(exe))
      running.insert(nameByExe.value(exe));
    else if (exe == u"java.exe" && nameByExe.contains(QStringLiteral("javaw.exe")))
      running.insert(nameByExe.value(QStringLiteral("javaw.exe")));
  }
  const QSet<QString> exited = m_running - running;
  if (running != m_running) {
    m_running = running;
    emit runningGamesChanged();
  }
  if (isBoosting())
    m_gamesSeen.unite(running);
  if (running.isEmpty())
    m_holdAutoStart = false;
  if (!m_model.autoBoost)
    return;
  if (!running.isEmpty() && !isBoosting() && !m_holdAutoStart) {
    QString error;
    if (startBoost(error)) {
      m_autoStarted = true;
      QStringList names(running.cbegin(), running.cend());
      names.sort();
      emit autoBoostStarted(names);
    } else {
      // Tried once per game run: a refusal (no service, the rights, another
      // window boosting) does not go away by asking every few seconds.
      qCWarning(lcEngine, "auto-boost failed: %s", qUtf8Printable(error));
      m_holdAutoStart = true;
      emit autoBoostFailed(error);
    }
  } else if (running.isEmpty() && isBoosting() && m_autoStarted) {
    stopBoost_();
    m_autoStarted = false;
    QStringList names(exited.cbegin(), exited.cend());
    names.sort();
    emit autoBoostStopped(names);
  }
}

// --- FPS monitor ---------------------------------------------------------------------

void Engine::startFpsMonitor_(const QStringList& executables) {
  if (m_fps) { // never two monitors
    m_fps->stop();
    delete m_fps;
  }
  m_fps = new FpsMon(this);
  m_fps->start(m_fpsToolPath.isEmpty() ? FpsMon::defaultToolPath() : m_fpsToolPath,
               FpsMon::measuredProcessNames(executables));
}

void Engine::watchFps(const QStringList& executables) {
  // A boost's monitor already measures the games: it is the one to read.
  if (!m_fps)
    startFpsMonitor_(executables);
  m_watchingFps = true;
}

void Engine::stopWatchingFps() {
  m_watchingFps = false;
  releaseFpsMonitor(); // a boost keeps its own
}

void Engine::releaseFpsMonitor() {
  // Kept while a boost or the FPS boost's measurement reads it.
  if (isBoosting() || m_watchingFps || !m_fps)
    return;
  m_fps->stop();
  delete m_fps;
  m_fps = nullptr;
}

void Engine::gamesChanged() {
  if (m_fps && isBoosting()) {
    const QSet<QString> exes = gameExecutables_();
    m_fps->stop();
    delete m_fps;
    m_fps = nullptr;
    startFpsMonitor_(QStringList(exes.begin(), exes.end()));
  }
}

// --- status ----------------------------------------------------------------------------

QVariantMap Engine::status() const {
  QVariantMap s;
  s.insert("boosting", !m_model.boostedGames.isEmpty());
  s.insert("fps_status", FpsMon::statusFor(m_fps));
  QVariant direct = std::isfinite(m_matrix.directRtt) ? QVariant(m_matrix.directRtt) : QVariant();
  quint64 tx = 0, rx = 0;
  int switches = 0, spikes = 0;
  QVariant route, cost;
  QVariantList flows;
  bool relayed = false, answered = false;
  {
    for (const QVariant& v : flowStats_()) {
      const QVariantMap f = v.toMap();
      if (direct.isNull() && !f.value("direct_ms").isNull())
        direct = f.value("direct_ms");
      tx += f.value("tx_bytes").toULongLong();
      rx += f.value("rx_bytes").toULongLong();
      switches = std::max(switches, f.value("switches").toInt());
      spikes += f.value("rtt_spikes").toInt();
      const bool isRelayed = f.value("relayed").toBool(), isAnswered = f.value("answered").toBool();
      relayed = relayed || isRelayed;
      answered = answered || (isRelayed && isAnswered);
      // Relay figures only for a flow the game server answers through them.
      if (isRelayed && isAnswered && route.isNull() && !f.value("route").isNull())
        route = f.value("route");
      if (isRelayed && isAnswered && cost.isNull() && !f.value("cost_ms").isNull())
        cost = f.value("cost_ms");
      flows << QVariantMap{
          {"target", f.value("target")},
          {"relayed", isRelayed},
          {"kept_direct", f.value("kept_direct")},
          {"answered", isAnswered},
          {"exit_lost", f.value("exit_lost")},
          {"route", f.value("route")},
          {"rtt_ms", isRelayed && isAnswered ? f.value("cost_ms") : QVariant()},
      };
    }
  }
  s.insert("draining", m_draining);
  s.insert("flows", flows);
  s.insert("no_server_reply", relayed && !answered);
  s.insert("direct_ms", direct);
  s.insert("tx_bytes", tx);
  s.insert("rx_bytes", rx);
  s.insert("switches", switches);
  s.insert("rtt_spikes", spikes);
  s.insert("route", route);
  s.insert("cost_ms", cost);
  s.insert("boost_s", m_boostStartMs ? (m_now() - m_boostStartMs) / 1000 : qint64(0));
  return s;
}

} // namespace tw
