/*
 * Runs one measurement cycle per start() as a chain of event-loop callbacks: warmUp_ sends an
 * unmeasured PING to each relay new to the socket, step_ and evaluateRelay_ measure the relays one
 * at a time, and measurePeers_ and askNextPeer_ then query each usable relay in turn until
 * endCycle_ calls done. Every outstanding PING or PEERS is an entry in m_requests keyed by reply
 * type and id; onReady_ matches each reply to its entry and hands the entry's callback the elapsed
 * time and the payload. Timers capture m_generation, which endCycle_ bumps, so timers left from an
 * ended cycle do nothing. The direct ping runs beside this chain and may finish after done.
 */
#include "prober.h"

#include "envelopeqt.h"
#include "hostresolver.h"
#include "protocol.h"

#include "tidewell/os/divert.h"
#include "tidewell/os/pingtool.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cmath>

namespace tw {

Prober::Prober(QObject* parent) : QObject(parent) {}

Prober::~Prober() = default;

bool Prober::targetQualifies(const QString& target) {
  return !target.isEmpty() && target != u"localhost" && !target.startsWith(u"127.") && target != u"::1";
}

// Example: Unix output with replies of 11.0, 14.2, 12.5 and 13.1 ms and "time 3004ms" in its
// summary yields sorted {11.0, 12.5, 13.1, 14.2}. Index 4/2 = 2 picks 13.1, so an even count gives
// the upper of the two middle values.
std::optional<double> Prober::parsePingOutput(const QString& text) {
  QList<double> values;
  // Unix ping prints a reply line per echo ("time=12.3 ms") and summary lines
  // whose figures are not round-trip times ("time 2003ms" is the run's
  // length): take only the reply lines there.
  static const QRegularExpression unixReply(QStringLiteral("time[=<](\\d+(?:[.,]\\d+)?)\\s*ms"));
  static const QRegularExpression anyMs(QStringLiteral("(\\d+(?:[.,]\\d+)?)\\s*ms"));
  const bool unixFormat =
      text.contains(QLatin1String("icmp_seq=")) || text.contains(QLatin1String("packets transmitted"));
  auto it = (unixFormat ? unixReply : anyMs).globalMatch(text);
  while (it.hasNext()) {
    QString number = it.next().captured(1);
    number.replace(u',', u'.');
    bool ok = false;
    const double v = number.toDouble(&ok);
    if (ok)
      values << v;
  }
  if (values.isEmpty())
    return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

LinkStats Prober::evaluate(QList<double> samples, int sent) {
  if (samples.isEmpty() || sent <= 0)
    return LinkStats{kInf, 1.0, 0};
  std::sort(samples.begin(), samples.end());
  // Counted before the outlier is dropped, so a dropped sample still counts as answered in the
  // loss.
  const qsizetype received = samples.size();
  if (samples.size() >= 3) {
    const double top = samples.last(), next = samples[samples.size() - 2];
    // Example: {20, 21, 22, 90} drops 90, since 90 > 2 × 22 = 44 and 90 > 22 + 20 = 42. Both tests
    // are needed: {1, 2, 5} keeps 5, because 5 > 4 but 5 is not above 22.
    if (top > kOutlierFactor * next && top > next + kOutlierMinMs)
      samples.removeLast();
  }
  const double median = samples[samples.size() / 2];
  double sq = 0;
  for (double s : samples)
    sq += (s - median) * (s - median);
  // Jitter is the root mean square distance from the median, not from the mean.
  const double jitter = std::sqrt(sq / double(samples.size()));
  // Example: 4 answers to 5 pings give loss 0.2. The clamp keeps loss at 0 if a caller passes more
  // samples than sent.
  const double loss = std::max(0.0, 1.0 - double(received) / double(sent));
  return LinkStats{median, loss, jitter};
}

void Prober::applyPeersReply(CostMatrix& matrix, const Relay& asked, QByteArrayView payload) {
  // An unparsable payload is an empty object: nothing recorded.
  const QJsonObject o = QJsonDocument::fromJson(payload.toByteArray()).object();
  const QJsonObject rtts = o.value(QLatin1String("rtts")).toObject();
  for (auto it = rtts.begin(); it != rtts.end(); ++it) {
    const Relay other = Relay::fromKey(it.key());
    matrix.relayLinks[{asked, other}] =
        it.value().isNull() ? LinkStats{kInf, 1.0, 0} : LinkStats{it.value().toDouble(0), 0, 0};
  }
  if (o.contains(QLatin1String("target_rtt"))) {
    const QJsonValue v = o.value(QLatin1String("target_rtt"));
    matrix.targetLinks[asked] = v.isNull() ? LinkStats{kInf, 1.0, 0} : LinkStats{v.toDouble(0), 0, 0};
  }
}

void Prober::start(const RelayCredential& credential, const QList<Relay>& relays, CostMatrix* matrix,
                   const QString& target, int pingsPerRelay, double waitSecs, Done done) {
  // exchange returns the previous flag, so a second start while a cycle runs returns here and its
  // done is discarded.
  if (m_running.exchange(true))
    return;
  m_credential = credential;
  m_relays = relays;
  m_matrix = matrix;
  m_target = target;
  m_pings = std::max(1, pingsPerRelay);
  m_wait = waitSecs;
  m_done = std::move(done);
  m_index = 0;
  m_peersPhase = false;
  m_peerIndex = 0;
  m_peersToAsk.clear();

  // The direct ping runs alongside the relay rounds and does not hold up the cycle.
  if (targetQualifies(target))
    measureDirect_(target);

  if (!m_socket) {
    m_socket = new QUdpSocket(this);
    m_socket->bind(QHostAddress::AnyIPv4, 0);
    os::exemptSocket(m_socket->socketDescriptor());
    connect(m_socket, &QUdpSocket::readyRead, this, &Prober::onReady_);
  }
  warmUp_();
}

void Prober::warmUp_() {
  // A first datagram to a relay can be slow for reasons that are not the
  // link's (a name lookup, neighbour resolution, the relay's own first
  // contact) and would decide the first route of a boost.
  auto pending = std::make_shared<int>(0);
  // started lets measure run only once, whichever comes first, the last warm-up reply or the
  // timer. The generation check stops it if the cycle has already ended.
  auto started = std::make_shared<bool>(false);
  const quint64 generation = m_generation;
  auto measure = [this, started, generation] {
    if (*started || generation != m_generation)
      return;
    *started = true;
    step_();
  };
  for (const Relay& relay : std::as_const(m_relays)) {
    if (m_warmed.contains(relay.toString()))
      continue;
    // Marked before any answer comes, so a relay whose warm-up PING is lost is not warmed up again
    // in later cycles.
    m_warmed.insert(relay.toString());
    quint32 id;
    do
      id = QRandomGenerator::global()->generate();
    while (m_requests.contains(key_(quint8(PacketType::PONG), id)));
    Request r;
    // The timer is never started and the time is ignored: this reply only counts down pending.
    r.callback = [pending, measure](double, QByteArrayView) {
      if (--*pending == 0)
        measure();
    };
    m_requests.insert(key_(quint8(PacketType::PONG), id), std::move(r));
    ++*pending;
    send_(relay, protocol::buildPing(m_credential, id));
  }
  if (*pending == 0) {
    measure();
    return;
  }
  QTimer::singleShot(kWarmUpMaxMs, this, measure);
}

void Prober::measureDirect_(const QString& target) {
  auto* process = new QProcess(this);
  QStringList args;
  for (const std::string& a : os::pingArguments(target.toStdString()))
    args << QString::fromStdString(a);
  QPointer<Prober> self(this);
  CostMatrix* matrix = m_matrix;
  connect(process, &QProcess::finished, this, [self, process, matrix] {
    const auto rtt = parsePingOutput(QString::fromLocal8Bit(process->readAllStandardOutput()));
    // self guards against a result that arrives after the Prober is gone. Only a positive, finite
    // rtt replaces directRtt, and it goes to the matrix that was current when the ping started.
    if (self && matrix && rtt && *rtt > 0 && std::isfinite(*rtt))
      matrix->directRtt = *rtt;
    process->deleteLater();
  });
  connect(process, &QProcess::errorOccurred, this, [process](QProcess::ProcessError e) {
    // FailedToStart emits no finished signal, so without this the process would never be deleted.
    if (e == QProcess::FailedToStart)
      process->deleteLater(); // no ping tool: the direct rtt keeps its value
  });
  process->start(QStringLiteral("ping"), args);
}

void Prober::send_(const Relay& relay, const QByteArray& datagram) {
  const QHostAddress to = resolveHost(relay.host);
  // An unresolvable host or a missing socket drops the datagram silently, and its request then
  // ends by timeout.
  if (to.isNull() || !m_socket)
    return;
  m_socket->writeDatagram(datagram, to, relay.port);
}

void Prober::step_() {
  if (m_index >= m_relays.size()) {
    measurePeers_();
    return;
  }
  const Relay relay = m_relays[m_index];
  m_samples.clear();
  m_sent = 0;
  QList<quint32> ids;
  for (int i = 0; i < m_pings; ++i) {
    quint32 id;
    do
      id = QRandomGenerator::global()->generate();
    while (m_requests.contains(key_(quint8(PacketType::PONG), id)));
    // Sending before the entry is inserted works because replies are read only in onReady_, which
    // cannot run until control returns to the event loop.
    send_(relay, protocol::buildPing(m_credential, id));
    Request r;
    r.timer.start(); // once sent: a name lookup in send_ is not the link's time
    r.callback = [this](double ms, QByteArrayView) { m_samples << ms; };
    m_requests.insert(key_(quint8(PacketType::PONG), id), std::move(r));
    ids << id;
    ++m_sent;
  }
  const quint64 generation = m_generation;
  // m_wait is in seconds and is rounded to whole milliseconds: 0.8 waits 800 ms for this relay's
  // replies.
  QTimer::singleShot(int(std::lround(m_wait * 1000)), this, [this, ids, generation] {
    if (generation == m_generation)
      evaluateRelay_(ids);
  });
}

void Prober::evaluateRelay_(QList<quint32> probeIds) {
  for (quint32 id : probeIds)
    m_requests.remove(key_(quint8(PacketType::PONG), id)); // late PONGs are ignored
  if (m_matrix && m_index < m_relays.size())
    m_matrix->clientLinks[m_relays[m_index]] = evaluate(m_samples, m_sent);
  ++m_index;
  step_();
}

void Prober::measurePeers_() {
  if (m_peersPhase)
    return;
  m_peersPhase = true;
  m_peerIndex = 0;
  m_peersToAsk.clear();
  if (m_matrix) {
    for (const Relay& r : m_relays) {
      auto it = m_matrix->clientLinks.find(r);
      // Only relays whose client link the matrix's score rates finite are asked. With no matrix,
      // none are asked and the cycle ends at once.
      if (it != m_matrix->clientLinks.end() && std::isfinite(m_matrix->score(it->second)))
        m_peersToAsk << r;
    }
  }
  if (m_peersToAsk.isEmpty()) {
    endCycle_();
    return;
  }
  askNextPeer_();
}

void Prober::askNextPeer_() {
  if (m_peerIndex >= m_peersToAsk.size()) {
    endCycle_();
    return;
  }
  const Relay asked = m_peersToAsk[m_peerIndex++];
  const auto request = protocol::PeersRequest::forRelay(
      m_relays, asked, m_target.isEmpty() ? std::nullopt : std::optional<QString>(m_target));
  quint32 id;
  do
    id = QRandomGenerator::global()->generate();
  while (m_requests.contains(key_(quint8(PacketType::PEERS_REPLY), id)));

  // Exactly one of the reply and the timeout moves on.
  auto continued = std::make_shared<bool>(false);
  const quint64 generation = m_generation;
  Request r;
  r.timer.start();
  // No generation check is needed here: endCycle_ clears m_requests, so an entry from an earlier
  // cycle can never be found.
  r.callback = [this, asked, continued](double, QByteArrayView payload) {
    if (*continued)
      return;
    *continued = true;
    if (m_matrix)
      applyPeersReply(*m_matrix, asked, payload);
    askNextPeer_();
  };
  const quint64 key = key_(quint8(PacketType::PEERS_REPLY), id);
  m_requests.insert(key, std::move(r));
  send_(asked, protocol::buildPeers(m_credential, id, request));
  QTimer::singleShot(kPeersTimeoutMs, this, [this, key, continued, generation] {
    if (*continued || generation != m_generation)
      return;
    *continued = true;
    m_requests.remove(key);
    askNextPeer_();
  });
}

void Prober::endCycle_() {
  // Bumped first, so that any pending warm-up, round or PEERS timer of this cycle returns without
  // acting.
  ++m_generation;
  m_requests.clear();
  m_running.store(false);
  // done is moved out and cleared before it is called, so done may call start() again. start then
  // stores a new m_done and finds m_running false.
  Done done = std::move(m_done);
  m_done = nullptr;
  if (done)
    done();
}

void Prober::onReady_() {
  while (m_socket && m_socket->hasPendingDatagrams()) {
    const QNetworkDatagram d = m_socket->receiveDatagram();
    Packet p;
    try {
      p = openDatagram(m_credential, d.data());
    } catch (const BadPacket&) {
      continue;
    }
    auto it = m_requests.find(key_(p.type, p.id));
    if (it == m_requests.end())
      continue;
    // Sub-millisecond resolution: nearby relays differ by fractions of one.
    const double ms = double(it->timer.nsecsElapsed()) / 1e6;
    // The callback is moved out and its entry erased before the call. The callback may insert new
    // requests or clear the table through endCycle_, and either would invalidate the iterator.
    Callback cb = std::move(it->callback);
    m_requests.erase(it);
    cb(ms, payloadView(p));
  }
}

} // namespace tw
