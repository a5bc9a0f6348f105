/*
 * Carries one game flow, identified by target host and port, either directly or through relays.
 * start() binds sockets and timers and, unless the choice is already made, sends one ping to the
 * target and one PING to each unmeasured relay; decide_ then fixes the exit and the paths. sendUp
 * may run on another thread: it uses only state guarded by m_sendMutex (descriptors, up targets,
 * credential, FEC encoder, retransmit store) and atomics. Received datagrams go through
 * readSocket_ to PONG, STATUS, LOST, DOWN and FEC handling, and DOWNs end in acceptDown_. Probe
 * results, liveness checks, refusals and exit replacement change the route through applyRoute_ or
 * decide_, which rebuild the paths and send OPEN again.
 */
#include "flow.h"

#include "envelopeqt.h"
#include "hostresolver.h"
#include "messagecounter.h"
#include "monoclock.h"
#include "prober.h"
#include "protocol.h"
#include "seqmath.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/divert.h"
#include "tidewell/os/pingtool.h"
#include "tidewell/os/socketio.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tw {
namespace {

// OPEN and LOST carry no ordering of their own; their seq comes from here so
// no two of them share an encryption nonce.
MessageCounter& controlCounter() {
  // Function-local static: one counter shared by every Flow in the process, so OPEN and LOST
  // numbers never repeat across flows; C++ makes its first initialization thread-safe.
  static MessageCounter counter(MessageCounter::Side::Client);
  return counter;
}

} // namespace

Flow::Flow(const RelayCredential& credential, const QString& targetHost, quint16 targetPort,
           const QList<Relay>& relays, bool multipath, Deliver deliver, QObject* parent)
    : QObject(parent), m_credential(credential), m_targetHost(targetHost), m_targetPort(targetPort),
      m_relays(relays), m_multipath(multipath), m_deliver(std::move(deliver)), m_clock(&monoclock::nowSecs),
      m_matrix([this] { return now_(); }) {
  // Zero is never used as a session; PING ids are also drawn to differ from 0 and from the
  // session.
  do
    m_session = QRandomGenerator::global()->generate();
  while (m_session == 0);
  // All three timestamps start at creation, so silence and hold time are measured from here.
  m_lastRx = m_lastTx = m_createdAt = now_();
}

Flow::~Flow() {
  stop();
}

void Flow::setAlternateAddress(const QString& localAddress) {
  if (localAddress == m_altAddress)
    return;
  m_altAddress = localAddress;
  // Before start() the address is only stored. Afterwards the descriptor is cleared under the lock
  // before the socket is deleted, so sendUp cannot write to a closed descriptor; OPEN is then sent
  // again over both sockets.
  if (!m_main)
    return; // start() binds it
  {
    QMutexLocker lock(&m_sendMutex);
    m_altFd = -1;
  }
  delete m_alt;
  m_alt = nullptr;
  bindAlternate_();
  openRoutes_();
}

// sendUp writes to raw descriptors, so it reads this snapshot under the same lock rather than the
// socket objects.
void Flow::setSendSockets_() {
  QMutexLocker lock(&m_sendMutex);
  m_mainFd = m_main ? m_main->socketDescriptor() : -1;
  m_altFd = m_alt ? m_alt->socketDescriptor() : -1;
}

// One UP target per path, its entry relay. A host that does not resolve gets no target, so that
// path receives no UP datagrams.
void Flow::setUpTargets_() {
  std::vector<UpTarget> targets;
  for (const Route& path : std::as_const(m_paths)) {
    const Relay& entry = path.relays().first();
    const QHostAddress address = resolveHost(entry.host);
    if (!address.isNull())
      targets.push_back({address.toIPv4Address(), entry.port});
  }
  QMutexLocker lock(&m_sendMutex);
  m_upTargets = std::move(targets);
}

void Flow::bindAlternate_() {
  // Nothing to do with no address configured or a socket already bound. On bind failure the flow
  // keeps running on the main socket alone.
  if (m_altAddress.isEmpty() || m_alt)
    return;
  m_alt = new QUdpSocket(this);
  if (m_alt->bind(QHostAddress(m_altAddress), 0)) {
    os::exemptSocket(m_alt->socketDescriptor());
    connect(m_alt, &QUdpSocket::readyRead, this, &Flow::onReady_);
    setSendSockets_();
  } else {
    qCWarning(lcEngine, "alternate interface %s unavailable: %s", qUtf8Printable(m_altAddress),
              qUtf8Printable(m_alt->errorString()));
    delete m_alt;
    m_alt = nullptr;
  }
}

void Flow::setClock(Clock clock) {
  m_clock = std::move(clock);
  // The timestamps are reset with the new clock, so later differences never mix readings from two
  // clocks.
  m_lastRx = m_lastTx = m_createdAt = now_();
}

void Flow::start() {
  // start() may be called again: sockets and timers are created once and the timers are restarted
  // on each call.
  if (!m_main) {
    m_main = new QUdpSocket(this);
    m_main->bind(QHostAddress::AnyIPv4, 0);
    os::exemptSocket(m_main->socketDescriptor()); // our relay traffic never enters the diversion
    connect(m_main, &QUdpSocket::readyRead, this, &Flow::onReady_);
    setSendSockets_();
  }
  bindAlternate_();
  if (!m_probeTimer) {
    m_probeTimer = new QTimer(this);
    m_probeTimer->setInterval(kProbeIntervalMs);
    connect(m_probeTimer, &QTimer::timeout, this, &Flow::probe_);
  }
  m_probeTimer->start();
  if (!m_silenceTimer) {
    m_silenceTimer = new QTimer(this);
    m_silenceTimer->setInterval(kSilenceCheckMs);
    connect(m_silenceTimer, &QTimer::timeout, this, [this] {
      checkSilence();
      askForProtection_();
    });
  }
  m_silenceTimer->start();
  // With no relays the flow is direct at once. Otherwise the decision waits for the quick
  // measurements, up to kDecideMaxMs.
  if (!m_decided) {
    if (m_relays.isEmpty()) {
      decide_("no relay configured");
    } else {
      if (!m_decideTimer) {
        m_decideTimer = new QTimer(this);
        m_decideTimer->setSingleShot(true);
        m_decideTimer->setTimerType(Qt::PreciseTimer);
        connect(m_decideTimer, &QTimer::timeout, this, [this] { decide_("time limit"); });
      }
      m_decideTimer->start(kDecideMaxMs);
      measureDirectOnce_();
      // A relay the engine has not measured yet gets one PING: its answer
      // is a first figure for it.
      for (const Relay& r : std::as_const(m_relays)) {
        const auto it = m_matrix.clientLinks.find(r);
        // A relay that already has a finite score needs no quick probe.
        if (it != m_matrix.clientLinks.end() && std::isfinite(m_matrix.score(it->second)))
          continue;
        quint32 id;
        // The id must be nonzero, differ from the session and be unique among outstanding quick
        // probes, so its PONG is matched to exactly one relay.
        do
          id = QRandomGenerator::global()->generate();
        while (id == 0 || id == m_session || m_quickProbes.contains(id));
        m_quickProbes.insert(id, {r, now_()});
        sendTo_(r, protocol::buildPing(m_credential, id), false);
      }
      // When no probe was sent and no ping started, this decides at once; m_main is already set
      // above.
      decideIfMeasured_();
    }
  }
  // Single-shot precise timer, armed from sendUp when a new FEC group starts.
  if (!m_fecTimer) {
    m_fecTimer = new QTimer(this);
    m_fecTimer->setSingleShot(true);
    m_fecTimer->setTimerType(Qt::PreciseTimer);
    connect(m_fecTimer, &QTimer::timeout, this, &Flow::onFecTimer_);
  }
  probe_();
  openRoutes_();
}

void Flow::seedMeasurements(const CostMatrix& measured) {
  // Client links are replaced wholesale; relay links are merged pair by pair, keeping pairs the
  // seed does not mention.
  m_matrix.clientLinks = measured.clientLinks;
  for (const auto& [pair, link] : measured.relayLinks)
    m_matrix.relayLinks[pair] = link;
}

void Flow::keepDirect() {
  // Marks the flow decided and direct, with no fixed exit and no hold time.
  m_keptDirect = true;
  m_matrix.current = Route();
  m_matrix.fixedExit.reset();
  m_heldMs = 0;
  m_decided = true;
  m_direct = true;
  qCInfo(lcEngine, "flow to %s: under way before the boost, stays direct until it ends",
         qUtf8Printable(name_()));
}

QStringList Flow::relaysAlive_() const {
  QStringList names;
  for (const Relay& r : m_ponged)
    names << r.toString();
  return names;
}

QString Flow::name_() const {
  return m_targetHost + u':' + QString::number(m_targetPort);
}

std::optional<Relay> Flow::exitRelay() const {
  // No exit while the choice is pending or the route is direct.
  if (!m_decided || m_matrix.current.isDirect())
    return std::nullopt;
  return m_matrix.current.relays().last();
}

void Flow::measureDirectOnce_() {
  // Only targets the Prober accepts get the quick ping. m_quickPing being set makes
  // decideIfMeasured_ wait for its answer.
  if (!Prober::targetQualifies(m_targetHost))
    return;
  // One echo: its answer decides at once; none within kDecideMaxMs leaves
  // the direct path unknown for the decision.
  auto* process = new QProcess(this);
  m_quickPing = process;
  QStringList args;
  for (const std::string& a : os::pingArguments(m_targetHost.toStdString(), 1, 1))
    args << QString::fromStdString(a);
  connect(process, &QProcess::finished, this, [this, process] {
    const auto rtt = Prober::parsePingOutput(QString::fromLocal8Bit(process->readAllStandardOutput()));
    // Only a positive finite figure is taken, and only when directRtt is still unknown.
    if (rtt && *rtt > 0 && std::isfinite(*rtt) && !std::isfinite(m_matrix.directRtt))
      m_matrix.directRtt = *rtt;
    // decide_ may already have taken m_quickPing; it is cleared only when it still refers to this
    // process.
    if (m_quickPing == process)
      m_quickPing = nullptr;
    process->deleteLater();
    decideIfMeasured_();
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
    // Only a failure to start is handled here: in that case QProcess emits no finished signal,
    // which would otherwise end the wait.
    if (e != QProcess::FailedToStart)
      return;
    if (m_quickPing == process)
      m_quickPing = nullptr;
    process->deleteLater();
    decideIfMeasured_();
  });
  process->start(QStringLiteral("ping"), args);
}

void Flow::decideIfMeasured_() {
  // Decides once start() has run, the quick ping has ended and every quick PING has been answered.
  if (!m_decided && m_main && !m_quickPing && m_quickProbes.isEmpty())
    decide_("measured");
}

void Flow::decide_(const char* why) {
  // Runs once. It cancels pending measurements, takes the best usable route (or keeps the current
  // one), fixes its exit and publishes the result.
  if (m_decided)
    return;
  m_quickProbes.clear();
  if (m_decideTimer)
    m_decideTimer->stop();
  // Disconnecting first keeps the process handlers from calling decideIfMeasured_ after the
  // decision.
  if (auto* ping = std::exchange(m_quickPing, nullptr)) {
    ping->disconnect(this);
    static_cast<QProcess*>(ping)->kill();
    ping->deleteLater();
  }
  // The best route from what is known; nothing known keeps the route as it
  // is (direct, unless one was set by hand).
  const QList<Route> ranked = m_matrix.rankUsable(m_relays);
  const Route chosen = ranked.isEmpty() ? m_matrix.current : ranked.first();
  m_matrix.current = chosen;
  m_matrix.streak = 0;
  m_matrix.pending = Route();
  if (chosen.isDirect())
    m_matrix.fixedExit.reset();
  else
    m_matrix.fixedExit = chosen.relays().last();
  // Hold time since creation; for example, 0.35 s gives 350 ms.
  m_heldMs = std::max(0.0, (now_() - m_createdAt) * 1000);
  const double cost = m_matrix.routeCost(chosen);
  qCInfo(lcEngine, "flow to %s: exit %s chosen (%s) after %.0f ms; direct %s ms, route %s %s ms",
         qUtf8Printable(name_()),
         chosen.isDirect() ? "this PC" : qUtf8Printable(chosen.relays().last().toString()), why, m_heldMs,
         std::isfinite(m_matrix.directRtt) ? qUtf8Printable(QString::number(m_matrix.directRtt, 'f', 1))
                                           : "unknown",
         qUtf8Printable(chosen.toString()),
         std::isfinite(cost) ? qUtf8Printable(QString::number(cost, 'f', 1)) : "unknown");
  // Stored with release ordering for readers on other threads.
  m_direct.store(chosen.isDirect(), std::memory_order_release);
  m_paths = paths_();
  setUpTargets_();
  m_events << QStringLiteral("saída: %1")
                  .arg(chosen.isDirect() ? QStringLiteral("direta") : chosen.relays().last().toString());
  if (!chosen.isDirect()) {
    // DOWN numbers belong to the exit, so a change of exit discards the downstream bookkeeping.
    if (m_exit && m_exit != chosen.relays().last())
      resetDownstream_();
    m_exit = chosen.relays().last();
  }
  // m_decided is stored last, after the paths, targets and exit are in place.
  m_decided.store(true, std::memory_order_release);
  openRoutes_();
  emit decided();
}

void Flow::evaluateRoute() {
  // Before the decision this forces it; afterwards it re-runs the route choice as a finished probe
  // round would.
  if (!m_decided)
    decide_("evaluation");
  else
    probeDone_();
}

void Flow::stop() {
  // Can run more than once (the destructor calls it too), since every pointer is nulled. The quick
  // ping is killed with up to 1 s to finish.
  if (m_decideTimer)
    m_decideTimer->stop();
  if (auto* ping = static_cast<QProcess*>(std::exchange(m_quickPing, nullptr))) {
    ping->disconnect(this);
    ping->kill();
    ping->waitForFinished(1000);
    ping->deleteLater();
  }
  if (m_probeTimer)
    m_probeTimer->stop();
  if (m_silenceTimer)
    m_silenceTimer->stop();
  if (m_fecTimer)
    m_fecTimer->stop();
  delete m_prober;
  m_prober = nullptr;
  { // no sender may use a descriptor once its socket is closed
    QMutexLocker lock(&m_sendMutex);
    m_mainFd = m_altFd = -1;
  }
  delete m_main;
  m_main = nullptr;
  delete m_alt;
  m_alt = nullptr;
}

quint16 Flow::localPort() const {
  return m_main ? m_main->localPort() : 0;
}

void Flow::setCredential(const RelayCredential& credential) {
  {
    // sendUp seals with the credential on another thread, hence the lock. OPEN is resent with the
    // new credential once started.
    QMutexLocker lock(&m_sendMutex);
    m_credential = credential;
  }
  if (m_main)
    openRoutes_();
}

void Flow::setRelays(const QList<Relay>& relays, bool multipath) {
  // Takes effect at the next decision or route evaluation; nothing is sent here.
  m_relays = relays;
  m_multipath = multipath;
}

void Flow::setLossProtection(int maxGroup) {
  // 0 turns protection off. Grouping stops (m_fecConfirmed 0) until the exit's STATUS confirms the
  // new size, and OPEN is resent to carry it.
  maxGroup = std::clamp(maxGroup, 0, fec::kMaxData);
  if (maxGroup == m_fecGroup)
    return;
  m_fecGroup = maxGroup;
  m_fecAsks = 0;
  {
    QMutexLocker lock(&m_sendMutex);
    m_fecUp.clear();
    m_fecUp.setMaxData(std::max(1, maxGroup));
    m_fecConfirmed = 0; // until the exit confirms the new size
  }
  m_fecDown.clear();
  if (m_main)
    openRoutes_();
}

void Flow::closeUpGroupLocked_() {
  // Called with m_sendMutex held. The group is closed even when it cannot be sent, so the encoder
  // is emptied either way.
  if (m_fecUp.empty())
    return;
  const int m = m_fecUp.close();
  if (m_upTargets.empty() || m_mainFd < 0)
    return;
  // The paths share their exit, which rebuilds from whatever reached it:
  // the repairs go on the first path only.
  const UpTarget& t = m_upTargets.front();
  for (int i = 0; i < m; ++i) {
    const std::span<const std::uint8_t> r = m_fecUp.repair(i);
    // Repairs take their own sequence, m_fecSeq, separate from UP numbers.
    const QByteArray sealed =
        protocol::buildFec(m_credential, m_session, ++m_fecSeq,
                           QByteArrayView(reinterpret_cast<const char*>(r.data()), qsizetype(r.size())));
    os::sendDatagram(m_mainFd, t.address, t.port, sealed.constData(), size_t(sealed.size()));
    ++m_fecSent;
  }
}

void Flow::askForProtection_() {
  // OPEN is resent at most kFecAsks times, at least kFecAskSecs apart, while the exit has not
  // confirmed the requested group size.
  if (m_fecGroup <= 0 || m_fecConfirmed.load() == m_fecGroup || m_paths.isEmpty() || m_fecAsks >= kFecAsks ||
      now_() - m_lastOpen < kFecAskSecs)
    return;
  ++m_fecAsks;
  openRoutes_();
}

void Flow::onFecTimer_() {
  QMutexLocker lock(&m_sendMutex);
  if (m_fecUp.empty())
    return;
  // The deadline may belong to a later group than the one that armed the timer, since sendUp
  // closes full groups itself. For example, 12 ms left restarts the timer for 12 ms, and 0.3 ms
  // left rounds up to 1 ms.
  const double left = m_fecDeadline - now_();
  if (left <= 0)
    closeUpGroupLocked_();
  else // a later group than the one that armed the timer
    m_fecTimer->start(std::max(1, int(std::ceil(left * 1000))));
}

void Flow::probe_() {
  // A silent route is judged by checkSilence from the relays' own answers:
  // a game server that stops answering is no reason to ban a relay.
  if (!m_prober)
    m_prober = new Prober(this);
  // probeDone_ runs when the round ends and re-evaluates the route.
  m_prober->start(m_credential, m_relays, &m_matrix, m_targetHost, 5, 0.8, [this] { probeDone_(); });
}

void Flow::probeDone_() {
  // Ignored before the decision. applyRoute_ runs even when the route is unchanged, so paths,
  // targets and the spike history are refreshed each round.
  if (!m_decided)
    return;
  const Route before = m_matrix.current;
  // A direct flow stays direct: the server knows the player by this PC.
  if (!before.isDirect())
    m_matrix.chooseRoute(m_relays);
  applyRoute_(before, "measured");
}

double Flow::deadAfterSecs_() const {
  // kDeadRoundTrips round trips of the route, clamped to [kDeadMinSecs, kDeadMaxSecs], or
  // kDeadMaxSecs when the cost is unknown. It is never shorter than kDeadRoundTrips average gaps
  // between DOWNs, so a game that answers slowly is not taken for a dead route.
  const double rttMs = m_matrix.routeCost(m_matrix.current);
  const double byRoute = std::isfinite(rttMs)
                             ? std::clamp(kDeadRoundTrips * rttMs / 1000.0, kDeadMinSecs, kDeadMaxSecs)
                             : kDeadMaxSecs;
  return std::max(byRoute, kDeadRoundTrips * m_downGap);
}

bool Flow::checkSilence() {
  // Returns true only when the route or exit was replaced. It handles a lost exit, then judges a
  // pending liveness check, then starts a new check when due.
  if (!m_decided || m_paths.isEmpty())
    return false;
  const double now = now_();
  if (m_exitLost) {
    // The session may be over: the game stopped sending, or the exit has
    // been gone longer than any server keeps a silent player.
    if (now - m_exitLostSince > kExitGiveUpSecs) {
      replaceExit_("silent longer than a game server keeps a player");
      return true;
    }
    if (now - m_lastTx > kSessionGapSecs) {
      replaceExit_("the game stopped sending");
      return true;
    }
    if (now - m_lastOpen >= kExitReopenSecs)
      openRoutes_();
  }
  if (m_checkSentAt >= 0) {
    const double rttMs = m_matrix.routeCost(m_matrix.current);
    // The wait is three route round trips, at least kPongWaitSecs; for example, 80 ms gives 0.24
    // s.
    const double wait = std::max(kPongWaitSecs, std::isfinite(rttMs) ? 3 * rttMs / 1000 : 0.0);
    return now - m_checkSentAt >= wait && judgeRelaysAlive_();
  }
  const double first = m_firstUnanswered.load();
  // first <= 0 means every UP since the last DOWN is answered. A check starts when the oldest
  // unanswered UP is older than deadAfterSecs_ and kRecheckSecs have passed since the last check.
  if (first <= 0 || now - first < deadAfterSecs_() || now - m_lastCheckAt < kRecheckSecs)
    return false;
  askRelaysAlive_();
  return false;
}

void Flow::askRelaysAlive_() {
  // Each path's entry and exit are asked, each relay once.
  QList<Relay> ask;
  for (const Route& path : std::as_const(m_paths)) {
    if (!ask.contains(path.relays().first()))
      ask << path.relays().first();
    if (!ask.contains(path.relays().last()))
      ask << path.relays().last();
  }
  m_pings.clear();
  m_ponged.clear();
  m_checkSentAt = now_();
  for (const Relay& r : std::as_const(ask)) {
    quint32 id;
    do
      id = QRandomGenerator::global()->generate();
    while (id == 0 || id == m_session || m_pings.contains(id));
    m_pings.insert(id, r);
    sendTo_(r, protocol::buildPing(m_credential, id), false);
  }
}

bool Flow::judgeRelaysAlive_() {
  // If the exit and every entry answered, the game server is silent and the route stays. A silent
  // exit is marked lost but kept and asked again. Silent entries are banned and the route is
  // chosen anew.
  const double now = now_();
  m_checkSentAt = -1;
  m_lastCheckAt = now;
  m_pings.clear();
  const Relay exit = m_matrix.current.relays().last();
  const bool exitAlive = m_ponged.contains(exit);
  QList<Relay> deadEntries;
  for (const Route& path : std::as_const(m_paths)) {
    const Relay& entry = path.relays().first();
    // When an entry is also the exit, it is judged only as the exit.
    if (entry != exit && !m_ponged.contains(entry) && !deadEntries.contains(entry))
      deadEntries << entry;
  }
  const double silentMs = (now - m_firstUnanswered.load()) * 1000;
  if (exitAlive && deadEntries.isEmpty()) {
    if (!m_serverSilent)
      qCInfo(lcEngine,
             "flow to %s: no reply from the game server for %.0f ms while the relays answer: the route "
             "stays",
             qUtf8Printable(name_()), silentMs);
    m_serverSilent = true;
    return false;
  }
  m_serverSilent = false;
  if (!exitAlive && !m_exitLost) {
    m_exitLost = true;
    m_exitLostSince = now;
    qCWarning(lcEngine,
              "flow to %s: exit relay %s silent for %.0f ms; kept (the game server knows the player by it), "
              "asked again until it answers",
              qUtf8Printable(name_()), qUtf8Printable(exit.toString()), silentMs);
    m_events << QStringLiteral("relay de saída %1 sem resposta").arg(exit.toString());
  }
  if (deadEntries.isEmpty())
    return false;
  // Only a path to the same exit replaces the one whose entry died.
  for (const Relay& r : std::as_const(deadEntries))
    m_matrix.clientLinks[r] = LinkStats{}; // unreachable until measured again
  const QString names = ban_(deadEntries);
  const Route before = m_matrix.current;
  m_matrix.chooseRoute(m_relays);
  qCInfo(lcEngine, "flow to %s: entry relay %s silent for %.0f ms", qUtf8Printable(name_()),
         qUtf8Printable(names), silentMs);
  applyRoute_(before, "entry relay silent");
  return m_matrix.current != before;
}

void Flow::replaceExit_(const char* why) {
  // Bans and forgets the old exit, clears the exit port so the new exit picks its own, then runs
  // decide_ again from scratch.
  const Relay old = m_matrix.current.relays().last();
  qCWarning(lcEngine,
            "flow to %s: exit relay %s given up (%s); choosing a new exit, the game may need to "
            "reconnect",
            qUtf8Printable(name_()), qUtf8Printable(old.toString()), why);
  m_matrix.banRelay(old);
  m_matrix.clientLinks[old] = LinkStats{};
  m_matrix.fixedExit.reset();
  const Route before = m_matrix.current;
  m_matrix.current = Route();
  m_exitLost = false;
  // Set only when the server had answered through the old exit. Until a DOWN arrives, stats report
  // it as exit_lost.
  m_exitReplaced = m_lastDownAt >= 0; // a session the server knew is gone
  m_lastDownAt = -1;
  m_exitPort = 0;
  m_checkSentAt = -1;
  m_decided = false;
  decide_("the exit was given up");
  // When decide_ lands on the same route, nothing is counted as a switch.
  if (m_matrix.current != before) {
    ++m_switches;
    m_downsOnRoute = 0;
    m_firstUnanswered = 0;
  }
}

QString Flow::ban_(const QList<Relay>& relays) {
  QStringList names;
  for (const Relay& r : relays) {
    names << r.toString();
    m_matrix.banRelay(r);
  }
  return names.join(u',');
}

void Flow::applyRoute_(const Route& before, const char* why) {
  // Always refreshes the paths, targets and spike history. On a real change it resets the
  // per-route counters and the FEC group, logs the change, handles a new exit and resends OPEN.
  const Route& after = m_matrix.current;
  m_direct.store(after.isDirect(), std::memory_order_release);
  // Kept until the next evaluation: every datagram uses them.
  m_paths = paths_();
  setUpTargets_();
  trackSpikes_();
  if (after == before)
    return;
  m_downsOnRoute = 0;
  m_firstUnanswered = 0;
  m_fecAsks = 0;
  { // repairs wait for the new route's exit to confirm the protection
    QMutexLocker lock(&m_sendMutex);
    m_fecUp.clear();
    m_fecConfirmed = 0;
  }
  ++m_switches;
  qCInfo(lcEngine, "flow to %s: route %s -> %s (%s)", qUtf8Printable(name_()),
         qUtf8Printable(before.toString()), qUtf8Printable(after.toString()), why);
  m_events << QStringLiteral("rota: %1 -> %2").arg(before.toString(), after.toString());
  // Keeps the event list at its last 64 entries.
  while (m_events.size() > 64)
    m_events.removeFirst();
  // DOWN numbers are the exit relay's: a new exit counts from 1 again.
  if (!after.isDirect() && m_exit != after.relays().last()) {
    if (m_exit)
      resetDownstream_();
    m_exit = after.relays().last();
  }
  openRoutes_();
}

void Flow::onRefused_(const QHostAddress& from, quint16 port, int code) {
  // The entry relay of the path passes the answer on: that tells the path.
  qsizetype index = -1;
  for (qsizetype i = 0; i < m_paths.size() && index < 0; ++i) {
    const Relay& entry = m_paths[i].relays().first();
    if (entry.port == port && resolveHost(entry.host) == from)
      index = i;
  }
  if (index < 0)
    return;
  const Route& path = m_paths[index];
  QList<Relay> culprits;
  switch (code) {
  case protocol::kStatusTargetNotAllowed:
  case protocol::kStatusTargetUnreachable:
  case protocol::kStatusNextUnresolved:
  case protocol::kStatusNextSilent: culprits << path.relays().last(); break; // the exit cannot be used
  case protocol::kStatusRefused: culprits = path.relays(); break; // full: which of them said so is not told
  default: return;
  }
  // A relay another path still uses works for that path: only this one's own go.
  for (qsizetype i = 0; i < m_paths.size(); ++i)
    if (i != index)
      culprits.removeIf([&](const Relay& r) { return m_paths[i].relays().contains(r); });
  const Relay exit = path.relays().last();
  if (culprits.contains(exit)) {
    // If no DOWN ever came through this exit, it is replaced at once and the other culprits are
    // banned with it.
    if (m_lastDownAt < 0) { // the server never answered through it: nothing to keep
      qCInfo(lcEngine, "flow to %s: exit %s refused the path (code %d)", qUtf8Printable(name_()),
             qUtf8Printable(exit.toString()), code);
      culprits.removeAll(exit);
      ban_(culprits);
      replaceExit_("it refused the path");
      return;
    }
    culprits.removeAll(exit); // the session is bound to it: asked again until it takes the flow
  }
  if (culprits.isEmpty())
    return;
  const QString names = ban_(culprits);
  qCInfo(lcEngine, "flow to %s: %s refused the path (code %d), moving on", qUtf8Printable(name_()),
         qUtf8Printable(names), code);
  const Route before = m_matrix.current;
  m_matrix.chooseRoute(m_relays);
  applyRoute_(before, "path refused");
}

void Flow::resetDownstream_() {
  // Clearing m_anyDown lets the next DOWN set a fresh baseline in noteSeq_.
  m_seen.clear();
  m_fecDown.clear();
  m_missing.clear();
  m_highest = 0;
  m_anyDown = false;
}

QList<Route> Flow::paths_() const {
  // Direct gives no paths. Multipath adds a second path to the same exit, entering at the
  // best-scoring unbanned relay that is neither the current entry nor the exit. For example, with
  // current A→X and scores B 30, C 20, the result is A→X and C→X; stable_sort keeps m_relays order
  // on ties.
  const Route& current = m_matrix.current;
  if (current.isDirect())
    return {};
  if (!m_multipath)
    return {current};
  const Relay& first = current.relays().first();
  const Relay& last = current.relays().last();
  QList<std::pair<double, Relay>> candidates;
  for (const Relay& r : m_relays) {
    if (r == first || r == last || m_matrix.isBanned(r))
      continue;
    auto it = m_matrix.clientLinks.find(r);
    if (it == m_matrix.clientLinks.end())
      continue;
    const double s = m_matrix.score(it->second);
    if (std::isfinite(s))
      candidates.append({s, r});
  }
  if (candidates.isEmpty())
    return {current};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return {current, Route(candidates.first().second, last)};
}

void Flow::sendTo_(const Relay& relay, const QByteArray& datagram, bool alsoAlternate) {
  // An unresolved host drops the datagram. It goes over the main socket and, when asked, also over
  // the alternate one.
  const QHostAddress to = resolveHost(relay.host);
  if (to.isNull())
    return;
  if (m_main)
    m_main->writeDatagram(datagram, to, relay.port);
  if (alsoAlternate && m_alt)
    m_alt->writeDatagram(datagram, to, relay.port);
}

void Flow::openRoutes_() {
  // One OPEN per path, to its entry and over both sockets. m_lastOpen is stamped even when there
  // are no paths.
  if (!m_main)
    return;
  m_lastOpen = now_();
  for (const Route& path : m_paths) {
    auto request = protocol::OpenRequest::forRoute(QHostAddress(m_targetHost), m_targetPort, path);
    request.fec = m_fecGroup;
    request.exitPort = m_exitPort; // a restarted exit takes the port the server knows again
    sendTo_(path.relays().first(),
            protocol::buildOpen(m_credential, m_session, controlCounter().next(), request), true);
  }
}

void Flow::reopenRoutes_() {
  // Rate-limited by kReopenMinSecs. The log line is keyed by the m_lastRx value, so it appears
  // once per silence.
  if (now_() - m_lastOpen < kReopenMinSecs)
    return;
  if (m_reopenLoggedRx != m_lastRx) { // once per silence, not per attempt
    m_reopenLoggedRx = m_lastRx;
    qCInfo(lcEngine, "flow to %s:%u re-opens its paths", qUtf8Printable(m_targetHost), m_targetPort);
  }
  openRoutes_();
}

void Flow::sendUp(const QByteArray& payload) {
  // The state is read and written under the lock in two sections. The reopen is decided in the
  // first but carried out outside it; from another thread it is queued to the flow's thread
  // instead.
  const double now = now_();
  bool reopen = false;
  {
    QMutexLocker lock(&m_sendMutex);
    // stop() sets the descriptor to -1, so nothing is sent after it.
    if (m_mainFd < 0)
      return;
    // m_firstUnanswered starts the silence clock at the first UP after the latest DOWN;
    // acceptDown_ sets it back to 0.
    if (m_firstUnanswered.load() <= 0) // the first UP since the latest DOWN
      m_firstUnanswered = now;
    m_lastTx = now;
    // Sending into silence: the relay may have lost the flow (restart, its
    // idle expiry) and drops what it does not know. A repeated OPEN is
    // harmless to a relay that still holds it.
    reopen =
        !m_upTargets.empty() && now - m_lastRx > kSilentReopenSecs && now - m_lastOpen > kSilentReopenSecs;
  }
  if (reopen) {
    if (thread() == QThread::currentThread()) {
      reopenRoutes_(); // the OPEN goes ahead of this datagram
    } else if (!m_reopenPosted.exchange(true)) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            m_reopenPosted = false;
            reopenRoutes_();
          },
          Qt::QueuedConnection);
    }
  }
  bool armTimer = false;
  {
    QMutexLocker lock(&m_sendMutex);
    // Checked again because stop() may have run between the two sections.
    if (m_mainFd < 0)
      return;
    ++m_upSeq;
    // Every UP is stored by number, so a LOST can have it resent.
    m_retransmit.put(m_upSeq, payload);
    if (!m_upTargets.empty()) {
      const QByteArray sealed = protocol::buildUp(m_credential, m_session, m_upSeq, payload);
      for (const UpTarget& t : m_upTargets) {
        os::sendDatagram(m_mainFd, t.address, t.port, sealed.constData(), size_t(sealed.size()));
        if (m_altFd >= 0)
          os::sendDatagram(m_altFd, t.address, t.port, sealed.constData(), size_t(sealed.size()));
      }
      // Grouping happens only while the exit confirms protection. A skipped number closes the open
      // group first: with 10 and 11 grouped, an oversized 12 is not added, so 13 does not follow
      // and closes {10, 11}.
      if (m_fecConfirmed.load() > 0) {
        if (!m_fecUp.empty() && !m_fecUp.follows(m_upSeq))
          closeUpGroupLocked_();
        if (fec::protects(size_t(payload.size()))) {
          if (m_fecUp.empty()) {
            // The deadline runs from the group's first datagram.
            m_fecDeadline = now + fec::kGroupWindowSecs;
            armTimer = true;
          }
          m_fecUp.add(m_upSeq,
                      {reinterpret_cast<const std::uint8_t*>(payload.constData()), size_t(payload.size())});
          // A full group is closed here, so no timer is needed for it.
          if (m_fecUp.full()) {
            closeUpGroupLocked_();
            armTimer = false;
          }
        }
      }
    }
    m_txBytes += quint64(payload.size());
  }
  // A group closes at its deadline even when the game sends nothing more.
  if (armTimer) // at once on the flow's thread, queued from the packet thread
    QMetaObject::invokeMethod(this, [this] {
      if (m_fecTimer && !m_fecTimer->isActive())
        m_fecTimer->start(std::max(1, int(std::ceil(fec::kGroupWindowSecs * 1000))));
    });
}

void Flow::onReady_() {
  auto* socket = qobject_cast<QUdpSocket*>(sender());
  readSocket_(socket ? socket : m_main);
}

void Flow::readSocket_(QUdpSocket* socket) {
  // Read until the socket is empty: asking hasPendingDatagrams() and the
  // datagram's size first would cost two extra system calls per datagram.
  while (socket) {
    // Datagrams that do not open with the credential are dropped one by one.
    const QNetworkDatagram d = socket->receiveDatagram(kMaxDatagram);
    if (!d.isValid())
      break;
    Packet p;
    try {
      p = openDatagram(m_credential, d.data());
    } catch (const BadPacket&) {
      continue;
    }
    // PONGs are matched by PING id before the session check, since their id is not the session.
    if (PacketType(p.type) == PacketType::PONG) {
      if (const auto it = m_quickProbes.constFind(p.id); it != m_quickProbes.cend()) {
        const auto [relay, sentAt] = *it;
        m_quickProbes.erase(it);
        LinkStats& link = m_matrix.clientLinks[relay];
        if (!std::isfinite(m_matrix.score(link)))
          link = LinkStats{(now_() - sentAt) * 1000, 0, 0};
        decideIfMeasured_();
        continue;
      }
      // A relay of the route answering the liveness check.
      if (const auto it = m_pings.constFind(p.id); it != m_pings.cend()) {
        const Relay relay = *it;
        m_pings.erase(it);
        m_ponged << relay;
        LinkStats& link = m_matrix.clientLinks[relay]; // a first figure for a relay not measured yet
        if (!std::isfinite(m_matrix.score(link)))
          link = LinkStats{std::max(0.0, now_() - m_checkSentAt) * 1000, 0, 0};
        if (m_exitLost && relay == m_matrix.current.relays().last() && now_() - m_lastOpen >= kReopenMinSecs)
          openRoutes_(); // it is back: the flow goes to it again at once
      }
      continue;
    }
    // Every other type must carry this flow's session.
    if (p.id != m_session)
      continue;
    switch (PacketType(p.type)) {
    case PacketType::STATUS: {
      if (const auto status = protocol::parseStatus(payloadView(p))) {
        m_status = status->object.toVariantMap();
        m_status.insert(QStringLiteral("at"), now_());
        // On an established flow it keeps the exit port for later OPENs and clears the lost exit.
        // The confirmed protection is the smaller of the exit's and the requested size.
        if (status->established()) {
          if (const int port = protocol::statusExitPort(*status); port > 0)
            m_exitPort = quint16(port);
          if (m_exitLost) {
            qCInfo(lcEngine, "flow to %s: exit relay answers again after %.0f ms", qUtf8Printable(name_()),
                   (now_() - m_exitLostSince) * 1000);
            m_exitLost = false;
            // A restarted exit numbers its DOWNs from the start again; one
            // that was only out of reach goes on from where it was, which the
            // first DOWN sets as the baseline either way.
            resetDownstream_();
          }
          const int confirmed = std::min(protocol::statusFec(*status), m_fecGroup);
          // For example, a change from 4 to 0 discards the half-built upstream group.
          if (m_fecConfirmed.exchange(confirmed) != confirmed && confirmed == 0) {
            QMutexLocker lock(&m_sendMutex);
            m_fecUp.clear();
          }
        }
        // A relay that forgot the flow gets OPEN again. Other codes go to onRefused_, after which
        // the flow returns if it was stopped.
        if (status->code == protocol::kStatusUnknownFlow && !m_paths.isEmpty() &&
            now_() - m_lastOpen >= kReopenMinSecs) {
          // The relay lost our flow (a restart): a restarted exit numbers its
          // DOWNs from the start again.
          resetDownstream_();
          reopenRoutes_();
        } else {
          onRefused_(d.senderAddress(), quint16(d.senderPort()), status->code);
          if (!m_main)
            return;
        }
      }
      break;
    }
    case PacketType::LOST: {
      const auto lost = protocol::parseLost(payloadView(p));
      if (!lost)
        break;
      const QList<Route> paths = m_paths;
      // Each number found in the retransmit store, read under the lock because sendUp writes it,
      // is resent over the main socket to every path's entry.
      for (quint32 seq : *lost) { // at most the first 64
        QByteArray kept;
        {
          QMutexLocker lock(&m_sendMutex);
          const QByteArray* found = m_retransmit.find(seq);
          if (!found)
            continue;
          kept = *found;
        }
        ++m_retxSent;
        const QByteArray sealed = protocol::buildUp(m_credential, m_session, seq, kept);
        for (const Route& path : paths)
          sendTo_(path.relays().first(), sealed, false);
      }
      break;
    }
    case PacketType::DOWN: {
      // A DOWN during a lost exit resets first, so a restarted exit's numbers are not taken as
      // already seen.
      if (m_exitLost)
        resetDownstream_(); // back, perhaps restarted: its numbering may start again
      m_lastRx = now_();
      m_firstUnanswered = 0;
      // A duplicate, for example the same DOWN by two paths or one already rebuilt, is dropped.
      if (m_seen.contains(p.seq))
        break;
      const std::span<const std::uint8_t> payload(p.payload.data(), p.payload.size());
      acceptDown_(p.seq, payload);
      // The decoder gets the datagram after it is delivered, and only while protection is on and
      // the flow still runs.
      if (m_fecGroup > 0 && m_main) {
        m_fecDown.data(p.seq, payload);
        deliverRecovered_();
      }
      if (!m_main) // the deliver callback may have stopped us
        return;
      break;
    }
    case PacketType::FEC: {
      // Repairs are ignored while protection is off.
      if (m_fecGroup <= 0)
        break;
      m_lastRx = now_();
      if (m_fecDown.repair({p.payload.data(), p.payload.size()}))
        deliverRecovered_();
      if (!m_main)
        return;
      break;
    }
    default: break;
    }
  }
}

void Flow::acceptDown_(quint32 seq, std::span<const std::uint8_t> payload) {
  // Shared by arrived and rebuilt DOWNs: it deduplicates, resets the silence state, tracks
  // numbering and hands the payload to the deliver callback.
  if (m_seen.contains(seq))
    return;
  m_lastRx = now_();
  m_lastDownAt = m_lastRx;
  m_firstUnanswered = 0;
  m_serverSilent = false;
  m_exitReplaced = false;
  if (m_exitLost) {
    qCInfo(lcEngine, "flow to %s: exit relay answers again after %.0f ms", qUtf8Printable(name_()),
           (m_lastRx - m_exitLostSince) * 1000);
    m_exitLost = false;
  }
  m_seen.insert(seq);
  ++m_downsOnRoute;
  if (m_prevDownAt >= 0) // a pause of the game itself counts as 1 s at most
    m_downGap = 0.9 * m_downGap + 0.1 * std::min(m_lastRx - m_prevDownAt, 1.0);
  m_prevDownAt = m_lastRx;
  noteSeq_(seq);
  m_rxBytes += quint64(payload.size());
  if (m_deliver)
    m_deliver(this, QByteArray(reinterpret_cast<const char*>(payload.data()), qsizetype(payload.size())));
}

void Flow::deliverRecovered_() {
  // Stops early when the deliver callback has stopped the flow.
  for (int i = 0; i < m_fecDown.recoveredCount() && m_main; ++i) {
    if (m_seen.contains(m_fecDown.recoveredSeq(i)))
      continue;
    ++m_fecRecovered;
    acceptDown_(m_fecDown.recoveredSeq(i), m_fecDown.recoveredPayload(i));
  }
}

void Flow::noteSeq_(quint32 seq) {
  const double t = now_();
  // A relay may start its numbering anywhere (near the wrap, say): the first
  // number then sets the baseline instead of reading as old.
  if (!m_anyDown && !seqAfter(seq, m_highest))
    m_highest = seq - 1;
  m_anyDown = true;
  if (seqAfter(seq, m_highest)) {
    // For example, highest 100 and seq 104 give gap 3, so 101, 102 and 103 become missing; a
    // larger gap marks only the last kMaxGapFill numbers before seq.
    const quint32 gap = seq - m_highest - 1;
    const quint32 fill = std::min<quint32>(gap, kMaxGapFill);
    // Asked for at once (with loss protection: once the group's repairs
    // had their chance), then every kLostRetrySecs.
    const double firstAsk = m_fecConfirmed.load() > 0 ? t + fec::kRepairWaitSecs - kLostRetrySecs : -1e9;
    for (quint32 n = seq - fill; n != seq; ++n)
      m_missing[n] = Missing{t, firstAsk, 0};
    m_highest = seq;
  } else {
    // A late number, resent or rebuilt, is no longer missing.
    m_missing.erase(seq);
  }

  // Bounded: a number the relay cannot resend any more is given up after a
  // few requests or a short while, and nothing far behind is remembered.
  QList<std::pair<quint32, quint32>> due; // (distance below highest, seq)
  for (auto it = m_missing.begin(); it != m_missing.end();) {
    const quint32 below = m_highest - it->first;
    const Missing& m = it->second;
    // An entry is dropped when it is more than kSeenKept behind, has been asked for
    // kMaxLostRequests times or is kLostGiveUpSecs old.
    if (below > quint32(kSeenKept) || below == 0 || m.requests >= kMaxLostRequests ||
        t - m.marked >= kLostGiveUpSecs) {
      it = m_missing.erase(it);
      continue;
    }
    if (t - m.lastRequest > kLostRetrySecs)
      due.append({below, it->first});
    ++it;
  }
  if (due.isEmpty())
    return;
  // Oldest first (largest distance), at most kMaxLostPerRequest numbers per LOST.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QList<quint32> numbers;
  for (const auto& d : due) {
    if (numbers.size() == kMaxLostPerRequest)
      break;
    numbers << d.second;
    Missing& m = m_missing[d.second];
    m.lastRequest = t;
    ++m.requests;
  }
  m_retxAcked += quint64(numbers.size());
  sendLost_(numbers);
}

void Flow::sendLost_(const QList<quint32>& numbers) {
  // LOST goes only to the first path's entry.
  if (m_paths.isEmpty() || !m_main)
    return;
  sendTo_(m_paths.first().relays().first(),
          protocol::buildLost(m_credential, m_session, controlCounter().next(), numbers), false);
}

void Flow::trackSpikes_() {
  // Keeps the last 30 entry RTTs. A reading counts as a spike when it exceeds 1.8 times the median
  // and is more than 30 ms above it; for example, median 40 and reading 80 qualify, since 80 > 72
  // and 40 > 30.
  const Route& current = m_matrix.current;
  if (current.isDirect())
    return;
  auto it = m_matrix.clientLinks.find(current.relays().first());
  if (it == m_matrix.clientLinks.end() || !std::isfinite(it->second.rtt))
    return;
  const double v = it->second.rtt;
  m_rttHistory << v;
  while (m_rttHistory.size() > 30)
    m_rttHistory.removeFirst();
  if (m_rttHistory.size() <= 5)
    return;
  QList<double> sorted = m_rttHistory;
  std::sort(sorted.begin(), sorted.end());
  const double m = sorted[sorted.size() / 2];
  if (v > 1.8 * m && v - m > 30)
    ++m_rttSpikes;
}

QVariantMap Flow::stats() const {
  QVariantMap relays;
  for (const auto& [relay, link] : m_matrix.clientLinks) {
    if (!std::isfinite(link.rtt))
      continue;
    relays.insert(relay.toString(),
                  QVariantMap{{"rtt", link.rtt}, {"loss", link.loss}, {"jitter", link.jitter}});
  }
  const double cost = m_matrix.routeCost(m_matrix.current);
  quint64 fecSent = 0;
  {
    // m_fecSent is written by sendUp under this lock.
    QMutexLocker lock(&m_sendMutex);
    fecSent = m_fecSent;
  }
  // Counts as established until a STATUS says otherwise.
  const bool established =
      m_status.isEmpty() || m_status.value(QStringLiteral("code")).toInt() == protocol::kStatusEstablished;
  return QVariantMap{
      {"relays", relays},
      {"route", m_matrix.current.toString()},
      {"cost_ms", std::isfinite(cost) ? QVariant(cost) : QVariant()},
      {"switches", m_switches},
      {"status", m_status},
      {"established", established},
      {"rtt_spikes", m_rttSpikes},
      {"direct_ms", std::isfinite(m_matrix.directRtt) ? QVariant(m_matrix.directRtt) : QVariant()},
      {"tx_bytes", m_txBytes.load()},
      {"rx_bytes", m_rxBytes},
      {"retx_sent", m_retxSent},
      {"retx_acked", m_retxAcked},
      {"fec", m_fecConfirmed.load()},
      {"fec_sent", fecSent},
      {"fec_recovered", m_fecRecovered},
      {"events", QStringList(m_events.mid(std::max<qsizetype>(0, m_events.size() - 12)))},
      {"exit", !m_decided                    ? QStringLiteral("pending")
               : m_matrix.current.isDirect() ? QStringLiteral("direct")
                                             : m_matrix.current.relays().last().toString()},
      {"relayed", m_decided && !m_matrix.current.isDirect()},
      {"kept_direct", m_keptDirect},
      {"answered", m_lastDownAt >= 0 && now_() - m_lastDownAt < kAnsweredSecs},
      {"in_use", now_() - m_lastTx.load() < kInUseSecs},
      {"exit_lost", m_exitLost || m_exitReplaced},
      {"server_silent", m_serverSilent},
      {"held_ms", m_heldMs},
      {"relays_alive", relaysAlive_()},
  };
}

} // namespace tw
