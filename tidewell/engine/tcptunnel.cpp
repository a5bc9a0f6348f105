/*
 * Accepts the game's redirected TCP connections on a local listener, finds each one's original
 * destination through the NAT callback and asks a relay to open it with an Open frame over one
 * shared UDP socket. Until the relay accepts, game bytes wait in the connection's pending buffer;
 * after that they go out as numbered Data frames. Return RelayData frames reach the game in
 * sequence order, with early ones held in a reorder map that a once-a-second timer polices. With
 * no relay, a refusal or an open timeout, the connection switches to a direct socket to the
 * original destination and bytes are copied both ways. Connections live in m_conns under a nonzero
 * 16-bit id, and drop_ is the one place that removes them.
 */
#include "tcptunnel.h"

#include "envelopeqt.h"
#include "hostresolver.h"
#include "messagecounter.h"
#include "monoclock.h"
#include "protocol.h"
#include "seqmath.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/divert.h"

#include <QDateTime>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace tw {
namespace {

using K = protocol::TcpKind;

// Every TCP frame gets its own envelope seq, so no two share a nonce.
MessageCounter& frameCounter() {
  // One counter for every tunnel in the process.
  static MessageCounter counter(MessageCounter::Side::Client);
  return counter;
}

} // namespace

TcpTunnel::TcpTunnel(NatLookup nat, RelayFor relay, CredentialFn credential, QObject* parent)
    : QObject(parent), m_nat(std::move(nat)), m_relayFor(std::move(relay)),
      m_credential(std::move(credential)) {}

TcpTunnel::~TcpTunnel() {
  stop();
}

bool TcpTunnel::start() {
  if (m_server)
    return true;
  // A zero draw is retried, so the session is never 0; incoming TCP packets count only when their
  // id equals it.
  do
    m_session = QRandomGenerator::global()->generate();
  while (m_session == 0);
  m_server = new QTcpServer(this);
  // Port 0 lets the system choose; port() reads it back.
  if (!m_server->listen(QHostAddress(QString::fromStdString(os::tcpRedirectListenAddress())), 0)) {
    qCWarning(lcEngine, "tcp tunnel cannot listen: %s", qUtf8Printable(m_server->errorString()));
    delete m_server;
    m_server = nullptr;
    return false;
  }
  connect(m_server, &QTcpServer::newConnection, this, &TcpTunnel::onNewConnection_);
  m_udp = new QUdpSocket(this);
  // Bound before os::exemptSocket so the descriptor passed to it exists.
  m_udp->bind(QHostAddress::AnyIPv4, 0);
  os::exemptSocket(m_udp->socketDescriptor());
  connect(m_udp, &QUdpSocket::readyRead, this, &TcpTunnel::onUdpReadable_);
  m_gapTimer = new QTimer(this);
  m_gapTimer->setInterval(1000);
  connect(m_gapTimer, &QTimer::timeout, this, &TcpTunnel::checkGaps_);
  m_gapTimer->start();
  return true;
}

quint16 TcpTunnel::port() const {
  return m_server ? m_server->serverPort() : 0;
}

void TcpTunnel::stop() {
  // Take the table first: aborting a socket emits disconnected synchronously,
  // and its handler must neither find nor free a connection this loop holds.
  const QHash<quint16, std::shared_ptr<Conn>> conns = std::exchange(m_conns, {});
  for (const auto& c : conns) {
    delete c->openTimer;
    c->openTimer = nullptr;
    for (QTcpSocket* s : {c->game, c->direct}) {
      if (!s)
        continue;
      // Cut from this object's handlers first, so abort() cannot reach them; deleteLater because
      // the socket may be inside one of its own signals.
      s->disconnect(this);
      s->abort();
      s->deleteLater();
    }
  }
  delete m_server;
  m_server = nullptr;
  delete m_udp;
  m_udp = nullptr;
  delete m_gapTimer;
  m_gapTimer = nullptr;
}

TcpTunnel::Conn* TcpTunnel::find_(quint16 id) {
  auto it = m_conns.find(id);
  return it == m_conns.end() ? nullptr : it->get();
}

void TcpTunnel::onNewConnection_() {
  while (QTcpSocket* game = m_server ? m_server->nextPendingConnection() : nullptr) {
    quint32 address = 0;
    quint16 port = 0;
    // The game's peer port is its local port as seen here; a connection with no NAT entry is
    // aborted.
    if (!m_nat || !m_nat(game->peerPort(), address, port)) {
      game->abort();
      game->deleteLater();
      continue;
    }
    // Skips 0 and ids in use. Example: m_nextId 65535 gives id 65535, the increment wraps to 0,
    // and the next call moves on to 1.
    while (m_nextId == 0 || m_conns.contains(m_nextId))
      ++m_nextId;
    const quint16 id = m_nextId++;
    auto c = std::make_shared<Conn>();
    c->id = id;
    c->game = game;
    c->address = address;
    c->port = port;
    m_conns.insert(id, c);
    // Handlers capture the id rather than the Conn, so after a drop find_ returns null and they do
    // nothing.
    connect(game, &QTcpSocket::readyRead, this, [this, id] { onGameReadable_(id); });
    connect(game, &QTcpSocket::disconnected, this, [this, id] { onGameDisconnected_(id); });

    const std::optional<Relay> relay = m_relayFor ? m_relayFor() : std::nullopt;
    if (!relay) {
      fallback_(id, "no relay");
      continue;
    }
    c->relay = *relay;
    QByteArray target(6, '\0');
    for (int i = 0; i < 4; ++i)
      target[i] = char(address >> (24 - 8 * i));
    target[4] = char(port >> 8);
    target[5] = char(port);
    sendFrame_(*c, quint8(K::Open), 0, target);
    c->openTimer = new QTimer(this);
    c->openTimer->setSingleShot(true);
    // Fires only while the relay has neither accepted nor been given up on.
    connect(c->openTimer, &QTimer::timeout, this, [this, id] {
      Conn* conn = find_(id);
      if (conn && !conn->established && !conn->fallback)
        fallback_(id, "open timeout");
    });
    c->openTimer->start(kOpenTimeoutMs);
  }
}

// The frame is silently not sent without a UDP socket, with an empty key or with an unresolvable
// relay host.
void TcpTunnel::sendFrame_(Conn& c, quint8 kind, quint32 value, const QByteArray& data) {
  if (!m_udp || !m_credential)
    return;
  const RelayCredential credential = m_credential();
  if (credential.key().empty())
    return;
  const QHostAddress to = resolveHost(c.relay.host);
  if (to.isNull())
    return;
  m_udp->writeDatagram(
      protocol::buildTcp(credential, m_session, frameCounter().next(), c.id, K(kind), value, data), to,
      c.relay.port);
}

// Example: 3000 bytes with txSeq 0 go out as 1200, 1200 and 600 bytes under seq 1, 2 and 3; empty
// input sends nothing.
void TcpTunnel::sendData_(Conn& c, const QByteArray& bytes) {
  // A large read becomes several frames: one datagram must stay small.
  for (qsizetype off = 0; off < bytes.size(); off += kFrameData)
    sendFrame_(c, quint8(K::Data), ++c.txSeq, bytes.mid(off, kFrameData));
}

void TcpTunnel::onGameReadable_(quint16 id) {
  Conn* c = find_(id);
  if (!c || !c->game)
    return;
  const QByteArray bytes = c->game->readAll();
  if (bytes.isEmpty())
    return;
  if (c->fallback) {
    if (c->direct)
      c->direct->write(bytes);
    return;
  }
  if (c->established) {
    sendData_(*c, bytes);
    return;
  }
  // Buffered until OpenAccepted or fallback; past 1 MiB the connection is aborted.
  c->pending += bytes;
  if (c->pending.size() > kMaxPending)
    drop_(id, false);
}

void TcpTunnel::onGameDisconnected_(quint16 id) {
  Conn* c = find_(id);
  if (!c)
    return;
  // A fallback connection never told the relay it existed.
  if (!c->fallback)
    sendFrame_(*c, quint8(K::Close), 0);
  if (c->direct)
    c->direct->disconnectFromHost(); // what the game sent still goes out
  drop_(id, true);
}

void TcpTunnel::onUdpReadable_() {
  while (m_udp && m_udp->hasPendingDatagrams()) {
    const QNetworkDatagram d = m_udp->receiveDatagram();
    // Datagrams are still read off so they do not pile up.
    if (!m_credential)
      continue;
    Packet p;
    try {
      p = openDatagram(m_credential(), d.data());
    } catch (const BadPacket&) {
      continue;
    }
    if (p.type != quint8(PacketType::TCP) || p.id != m_session)
      continue;
    const auto frame = protocol::parseTcpFrame(payloadView(p));
    if (!frame)
      continue;
    Conn* c = find_(frame->connection);
    // Relay frames for a fallback connection are ignored.
    if (!c || c->fallback)
      continue;
    switch (K(frame->kind)) {
    case K::OpenAccepted: {
      // A repeated accept must not resend the pending bytes.
      if (c->established)
        break;
      c->established = true;
      delete c->openTimer;
      c->openTimer = nullptr;
      const QByteArray pending = std::exchange(c->pending, {});
      sendData_(*c, pending);
      break;
    }
    case K::OpenRefused:
      if (!c->established)
        fallback_(c->id, "relay refused");
      break;
    case K::RelayData:
      if (c->established)
        deliver_(*c, frame->value, frame->data.toByteArray());
      break;
    case K::RelayClose: drop_(c->id, true); break;
    default: break;
    }
  }
}

void TcpTunnel::deliver_(Conn& c, quint32 seq, const QByteArray& bytes) {
  if (seqAfter(c.rxNext, seq))
    return; // already delivered
  if (seq != c.rxNext) {
    if (c.reorder.count(seq))
      return;
    // At most kReorderMax - 1 = 63 frames are held; the next early frame ends the connection.
    if (int(c.reorder.size()) >= kReorderMax - 1) {
      // The gap will not be filled in time: end the connection rather than
      // leave it hanging.
      sendFrame_(c, quint8(K::Close), 0);
      drop_(c.id, false);
      return;
    }
    // The gap clock starts when the first early frame is held.
    if (c.reorder.empty())
      c.gapSinceMs = monoclock::nowMs();
    c.reorder.emplace(seq, bytes);
    return;
  }
  // Example: rxNext 5 with 6, 7 and 9 held; frame 5 writes 5, 6, 7, leaves rxNext at 8 and 9 still
  // held.
  c.game->write(bytes);
  ++c.rxNext;
  for (auto it = c.reorder.find(c.rxNext); it != c.reorder.end(); it = c.reorder.find(c.rxNext)) {
    c.game->write(it->second);
    c.reorder.erase(it);
    ++c.rxNext;
  }
  // Progress restarts the clock, so checkGaps_ measures time since the last in-order delivery.
  c.gapSinceMs = monoclock::nowMs();
}

void TcpTunnel::checkGaps_() {
  // Ids are collected first because drop_ erases from m_conns.
  QList<quint16> stuck;
  const qint64 now = monoclock::nowMs();
  for (const auto& c : std::as_const(m_conns))
    if (!c->reorder.empty() && now - c->gapSinceMs > kGapAbortMs)
      stuck << c->id;
  for (quint16 id : stuck) {
    if (Conn* c = find_(id))
      sendFrame_(*c, quint8(K::Close), 0);
    // Dropped even when find_ finds nothing; drop_ then just returns.
    drop_(id, false);
  }
}

void TcpTunnel::fallback_(quint16 id, const char* reason) {
  Conn* c = find_(id);
  if (!c || c->fallback)
    return;
  qCInfo(lcEngine, "tcp connection %u direct (%s)", id, reason);
  c->fallback = true;
  delete c->openTimer;
  c->openTimer = nullptr;
  // The direct socket goes to the original destination the NAT lookup gave.
  c->direct = new QTcpSocket(this);
  QTcpSocket* direct = c->direct;
  connect(direct, &QTcpSocket::readyRead, this, [this, id] {
    Conn* conn = find_(id);
    if (conn && conn->direct && conn->game)
      conn->game->write(conn->direct->readAll());
  });
  connect(direct, &QTcpSocket::disconnected, this, [this, id] { drop_(id, true); });
  // A remote close is left to the disconnected handler.
  connect(direct, &QTcpSocket::errorOccurred, this, [this, id](QAbstractSocket::SocketError e) {
    if (e != QAbstractSocket::RemoteHostClosedError)
      drop_(id, true);
  });
  direct->connectToHost(QHostAddress(c->address), c->port);
  // Written now, the pending bytes are queued ahead of anything read later.
  if (!c->pending.isEmpty())
    direct->write(std::exchange(c->pending, {}));
}

void TcpTunnel::drop_(quint16 id, bool graceful) {
  auto it = m_conns.find(id);
  if (it == m_conns.end())
    return;
  // The copy keeps the Conn alive after erase while its sockets are closed.
  const std::shared_ptr<Conn> c = *it;
  m_conns.erase(it);
  delete c->openTimer;
  c->openTimer = nullptr;
  for (QTcpSocket* s : {c->game, c->direct}) {
    if (!s)
      continue;
    s->disconnect(this);
    if (graceful && s->state() == QAbstractSocket::ConnectedState) {
      // Deletion waits for the close; if disconnectFromHost already ended the connection, it is
      // deleted at once below.
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      s->disconnectFromHost(); // flushes what is still buffered
      if (s->state() == QAbstractSocket::UnconnectedState)
        s->deleteLater();
    } else {
      s->abort();
      s->deleteLater();
    }
  }
}

} // namespace tw
