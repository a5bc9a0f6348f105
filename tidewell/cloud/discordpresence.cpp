/*
 * Shows the program's activity in the Discord desktop client over its local IPC pipe. setEnabled
 * and the reconnect timer drive connectPipe_, which tries each endpoint in turn. A successful
 * connection sends the handshake in onConnected_. onReadyRead_ splits the incoming bytes into
 * frames for handleFrame_, and the first normal frame marks the presence live and sends the
 * current activity. setActivity and clearActivity store fields and call send_, which writes only
 * while live and connected.
 */
#include "discordpresence.h"

#include "tidewell/os/discordipc.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QUuid>
#include <QtEndian>

namespace tw {
namespace {

Q_LOGGING_CATEGORY(lcDiscord, "discord")

constexpr qint64 kHeaderBytes = 8;
// How much of a frame Discord sent a log line quotes.
constexpr qsizetype kLoggedPayloadBytes = 512;
// Every so many failed rounds in a row the log says so again.
constexpr int kFailureLogEvery = 16;

// Frame layout: a 32-bit little-endian opcode, then a 32-bit little-endian payload length, then
// the payload; a 20-byte payload yields 28 bytes.
QByteArray encode(quint32 opcode, const QByteArray& payload) {
  QByteArray out(kHeaderBytes, Qt::Uninitialized);
  qToLittleEndian<quint32>(opcode, out.data());
  qToLittleEndian<quint32>(static_cast<quint32>(payload.size()), out.data() + 4);
  return out + payload;
}

QByteArray compact(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// At most Discord's length, without splitting a surrogate pair.
QString clipped(const QString& text) {
  // With a limit of N, a text whose Nth unit is a high surrogate is cut to N-1, so the pair stays
  // together.
  if (text.size() <= DiscordPresence::kMaxTextLength)
    return text;
  qsizetype n = DiscordPresence::kMaxTextLength;
  if (text.at(n - 1).isHighSurrogate())
    --n;
  return text.left(n);
}

} // namespace

DiscordPresence::DiscordPresence(QObject* parent)
    : QObject(parent), m_now([] { return QDateTime::currentMSecsSinceEpoch(); }) {
  m_reconnect.setInterval(kReconnectMs);
  connect(&m_reconnect, &QTimer::timeout, this, &DiscordPresence::connectPipe_);
}

DiscordPresence::~DiscordPresence() {
  m_reconnect.stop();
  if (m_socket) {
    // Detaching the signals first keeps the disconnected handler from calling setLive_ during
    // destruction.
    m_socket->disconnect(this); // no slot of a half-destroyed object runs
    if (connected_())
      closePipe_();
  }
}

void DiscordPresence::setEnabled(bool on) {
  m_enabled = on;
  if (on) {
    // Tries once at once, then keeps retrying at the timer interval; connectPipe_ returns early
    // while already connected.
    connectPipe_();
    m_reconnect.start();
    return;
  }
  m_reconnect.stop();
  if (connected_())
    closePipe_();
  setLive_(false);
}

void DiscordPresence::setClientId(const QString& id) {
  if (id == m_clientId)
    return;
  m_clientId = id;
  setLive_(false);
  // The handshake carried the old id, so the pipe is closed and reopened to send a new one.
  if (connected_())
    closePipe_(); // the handshake named the old id
  if (m_enabled)
    connectPipe_();
}

void DiscordPresence::setActivity(const QString& details, const QString& state, qint64 start) {
  m_details = details;
  m_state = state;
  m_start = start;
  // While live, an update within kMinSendIntervalMs of the last send is only stored; when not
  // live, send_ returns without writing anyway.
  if (m_live && m_now() - m_lastSent < kMinSendIntervalMs)
    return; // goes out with the next send
  send_();
}

void DiscordPresence::clearActivity() {
  m_details.clear();
  m_state.clear();
  m_start = 0;
  send_();
}

void DiscordPresence::setReconnectIntervalMs(int ms) {
  m_reconnect.setInterval(ms);
}

void DiscordPresence::setEndpoints(const QStringList& endpoints) {
  m_endpoints = endpoints;
}

void DiscordPresence::setClock(std::function<qint64()> nowMs) {
  m_now = std::move(nowMs);
}

QStringList DiscordPresence::endpoints_() const {
  if (!m_endpoints.isEmpty())
    return m_endpoints;
  QStringList out;
  for (const auto& e : os::discordIpcEndpoints())
    out << QString::fromStdString(e);
  return out;
}

bool DiscordPresence::connected_() const {
  return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void DiscordPresence::setLive_(bool live) {
  if (m_live == live)
    return;
  m_live = live;
  emit liveChanged();
}

void DiscordPresence::connectPipe_() {
  // No client id means no handshake can be sent, so no connection is attempted.
  if (!m_enabled || m_clientId.isEmpty() || connected_())
    return;
  if (!m_socket) {
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::connected, this, &DiscordPresence::onConnected_);
    connect(m_socket, &QLocalSocket::readyRead, this, &DiscordPresence::onReadyRead_);
    connect(m_socket, &QLocalSocket::disconnected, this, [this] { setLive_(false); });
  }
  for (const QString& endpoint : endpoints_()) {
    m_socket->abort(); // whatever a previous connection left unread goes
    m_socket->connectToServer(endpoint, QIODevice::ReadWrite);
    // Blocks for up to kConnectTimeoutMs per endpoint, and the first endpoint that accepts wins.
    if (m_socket->waitForConnected(kConnectTimeoutMs)) {
      qCInfo(lcDiscord).noquote() << "connected on" << endpoint;
      m_failures = 0;
      return;
    }
  }
  m_socket->abort();
  ++m_failures;
  // Logs on failures 1, 17, 33 and so on, rather than every round.
  if (m_failures % kFailureLogEvery == 1)
    qCWarning(lcDiscord, "no ipc pipe answered (x%d) — Discord desktop running?", m_failures);
}

void DiscordPresence::onConnected_() {
  write_(Handshake,
         compact(QJsonObject{{QStringLiteral("v"), 1}, {QStringLiteral("client_id"), m_clientId}}));
}

void DiscordPresence::onReadyRead_() {
  // Loops so that several frames arriving in one read are all handled. Bytes are only peeked until
  // the whole frame is present, so a partial frame stays buffered for the next readyRead.
  while (m_socket && m_socket->bytesAvailable() >= kHeaderBytes) {
    char header[kHeaderBytes];
    if (m_socket->peek(header, kHeaderBytes) != kHeaderBytes)
      return;
    const auto opcode = qFromLittleEndian<quint32>(header);
    const auto length = qFromLittleEndian<quint32>(header + 4);
    if (length > kMaxPayloadBytes) {
      // Nothing Discord says is this long; waiting for it would wait forever.
      qCWarning(lcDiscord, "frame of %u bytes announced, dropping the connection", length);
      m_socket->abort();
      setLive_(false);
      return;
    }
    if (m_socket->bytesAvailable() < kHeaderBytes + length)
      return; // the rest is still on its way
    m_socket->skip(kHeaderBytes);
    handleFrame_(opcode, m_socket->read(length));
  }
}

void DiscordPresence::handleFrame_(quint32 opcode, const QByteArray& payload) {
  // After answering a ping, handling continues, so a ping can also be the frame that marks the
  // presence live.
  if (opcode == Ping)
    write_(Pong, payload);
  if (opcode == Close) {
    // Discord's goodbye, e.g. for an unknown client id; it hangs up next.
    qCWarning(lcDiscord, "closed by Discord: %s", payload.left(kLoggedPayloadBytes).constData());
    m_socket->abort();
    setLive_(false);
    return;
  }
  if (payload.contains("\"ERROR\"")) {
    qCWarning(lcDiscord, "IPC error: %s", payload.left(kLoggedPayloadBytes).constData());
    return;
  }
  // The first frame that is neither a close nor an error is taken as the handshake answer and
  // pushes the stored activity.
  if (!m_live) {
    setLive_(true);
    qCInfo(lcDiscord, "handshake OK, presence live");
    send_();
  }
}

void DiscordPresence::send_() {
  if (!m_live || !connected_())
    return;
  // With no details the activity stays JSON null, which sends SET_ACTIVITY with a null activity
  // and clears the presence.
  QJsonValue activity = QJsonValue::Null;
  if (!m_details.isEmpty()) {
    QJsonObject a{
        {QStringLiteral("details"), clipped(m_details)},
        {QStringLiteral("instance"), false},
        {QStringLiteral("assets"), QJsonObject{{QStringLiteral("large_image"), QStringLiteral("logo")},
                                               {QStringLiteral("large_text"), QStringLiteral("Tidewell")}}},
        {QStringLiteral("buttons"),
         QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("Baixar Tidewell")},
                                {QStringLiteral("url"), QString::fromLatin1(kWebsite)}}}},
    };
    // Discord refuses an empty state and shows a start of 0 as 1970.
    if (!m_state.isEmpty())
      a.insert(QStringLiteral("state"), clipped(m_state));
    if (m_start > 0)
      a.insert(QStringLiteral("timestamps"), QJsonObject{{QStringLiteral("start"), m_start}});
    activity = a;
  }
  const QJsonObject command{
      {QStringLiteral("cmd"), QStringLiteral("SET_ACTIVITY")},
      {QStringLiteral("args"), QJsonObject{{QStringLiteral("pid"), QCoreApplication::applicationPid()},
                                           {QStringLiteral("activity"), activity}}},
      {QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
  };
  write_(Frame, compact(command));
  // Sets the time that setActivity measures its throttle from.
  m_lastSent = m_now();
}

void DiscordPresence::write_(quint32 opcode, const QByteArray& payload) {
  if (m_socket)
    m_socket->write(encode(opcode, payload));
}

void DiscordPresence::closePipe_() {
  write_(Close, QByteArrayLiteral("{}"));
  // Flushing pushes the Close frame out before disconnecting.
  m_socket->flush();
  m_socket->disconnectFromServer();
}

} // namespace tw
