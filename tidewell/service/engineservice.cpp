/*
 * Runs the local-socket service through which each connected window starts and stops a packet-path
 * boost under its own user id. EngineService accepts connections, reads the peer's uid from the
 * socket, caps connections overall and per user, and maps each Session to that uid. A Session
 * reads framed JSON requests, requires a hello with the protocol version first, then handles
 * settings, tables, start, drain and stop. A uid may boost from only one session at a time,
 * checked through boosting_. All packet paths run on one network thread owned by the service,
 * which stops only after every session is deleted.
 */
#include "engineservice.h"

#include "reportedtables.h"

#include "tidewell/core/logareas.h"
#include "tidewell/engine/localpacketpath.h"
#include "tidewell/engine/serviceprotocol.h"
#include "tidewell/os/peercred.h"
#include "tidewell/os/priority.h"

#include <QFile>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace tw {

// One window's connection: its user, the settings it gave, and its boost.
class EngineService::Session : public QObject {
public:
  // The service is the parent, and the socket is reparented to the session so both go with it; a
  // session still not greeted when the hello timer fires closes itself.
  Session(EngineService& service, QLocalSocket* socket, quint32 uid)
      : QObject(&service), m_service(service), m_socket(socket), m_uid(uid) {
    socket->setParent(this);
    connect(socket, &QLocalSocket::readyRead, this, [this] { read_(); });
    connect(socket, &QLocalSocket::disconnected, this, [this] { close_(); });
    m_stats.setInterval(kStatsIntervalMs);
    connect(&m_stats, &QTimer::timeout, this, [this] { sendStats_(); });
    // A connection that never introduces itself does not keep a slot.
    QTimer::singleShot(kHelloTimeoutMs, this, [this] {
      if (!m_greeted)
        close_();
    });
    // Asked from the capture's threads; the path stops (joining them) before
    // this object goes.
    m_tables = std::make_shared<ReportedTables>([this] {
      // The queued call moves the request from the capture thread onto this object's thread, where
      // the socket may be used.
      QMetaObject::invokeMethod(
          this,
          [this] {
            send_({{"type", "tables?"}});
          },
          Qt::QueuedConnection);
    });
  }
  // Stopping the path here joins the capture threads before m_tables and the socket are destroyed.
  ~Session() override { stopPath_(); }

  // m_path is set only after a successful start and cleared first thing in stopPath_.
  bool boosting() const { return m_path != nullptr; }

private:
  void send_(const QJsonObject& message) {
    // Messages are dropped silently once the socket is no longer connected, for example after
    // close_ aborted it.
    if (m_socket->state() == QLocalSocket::ConnectedState)
      m_socket->write(service::frame(message));
  }

  void read_() {
    // Several frames from one read are all handled in turn; an incomplete one stays in m_buffer
    // until more bytes arrive.
    m_buffer += m_socket->readAll();
    for (;;) {
      QJsonObject message;
      const service::Take take = service::takeFrame(m_buffer, message);
      if (take == service::Take::Incomplete)
        return;
      if (take == service::Take::Bad || !handle_(message)) {
        qCWarning(lcEngine, "service: closing the connection of uid %u: malformed request", m_uid);
        close_();
        return;
      }
      if (m_closing)
        return;
    }
  }

  // False: the request breaks the protocol.
  bool handle_(const QJsonObject& m) {
    const QString type = m.value("type").toString();
    if (!m_greeted) {
      // Before hello, anything other than a hello with exactly service::kVersion closes the
      // connection.
      if (type != u"hello" || m.value("version").toInt(-1) != service::kVersion)
        return false;
      m_greeted = true;
      send_({{"type", "hello"}, {"version", service::kVersion}, {"uid", double(m_uid)}});
      return true;
    }
    if (type == u"settings") {
      auto settings = service::decodeSettings(m);
      if (!settings)
        return false;
      // Stored as a shared const pointer so a running path receives the new settings by pointer;
      // start_ refuses to start until some have arrived.
      m_settings = std::make_shared<const PacketPath::Settings>(std::move(*settings));
      if (m_path)
        m_path->setSettings(m_settings);
      return true;
    }
    if (type == u"tables") {
      auto tables = service::decodeTables(m);
      if (!tables)
        return false;
      m_tables->update(std::move(*tables));
      return true;
    }
    if (type == u"start") {
      const auto games = service::decodeGames(m.value("games").toArray());
      auto tables = service::decodeTables(m.value("tables").toObject());
      // A start needs a valid game list, a boolean "tcp" and valid tables; the tables are stored
      // before the path starts.
      if (!games || !m.value("tcp").isBool() || !tables)
        return false;
      m_tables->update(std::move(*tables));
      start_(*games, m.value("tcp").toBool());
      return true;
    }
    if (type == u"drain") {
      if (!m.value("on").isBool())
        return false;
      // A drain request without a running path is valid and ignored.
      if (m_path)
        m_path->setDraining(m.value("on").toBool());
      return true;
    }
    if (type == u"stop") {
      stopPath_();
      return true;
    }
    return false;
  }

  void refuse_(const char* code, const QString& error) {
    send_({{"type", "refused"}, {"code", code}, {"error", error}});
  }

  void start_(const QSet<QString>& games, bool tcp) {
    if (!m_settings) {
      refuse_(service::kRefusedSettings, QString());
      return;
    }
    // The session's own path is stopped first, so a second start restarts it instead of being
    // refused as busy.
    stopPath_();
    if (m_service.boosting_(m_uid, this)) {
      refuse_(service::kRefusedBusy, QString());
      return;
    }
    std::unique_ptr<PacketPath> path = m_service.m_pathFactory(m_uid, &m_service.m_net, m_tables);
    path->setSettings(m_settings);
    QString error;
    // On failure the new path is destroyed when it leaves scope, and m_path stays null from the
    // stop above.
    if (!path->start(games, tcp, error)) {
      qCWarning(lcEngine, "service: boost of uid %u refused: %s", m_uid, qUtf8Printable(error));
      refuse_(service::kRefusedCapture, error);
      return;
    }
    connect(path.get(), &PacketPath::drained, this, [this] { send_({{"type", "drained"}}); });
    m_path = std::move(path);
    qCInfo(lcEngine, "service: boost of uid %u started (%lld game(s))", m_uid,
           static_cast<long long>(games.size()));
    send_({{"type", "started"}});
    m_stats.start();
    // One stats message right away, then one per timer tick.
    sendStats_();
  }

  void sendStats_() {
    if (m_path)
      send_({{"type", "stats"}, {"flows", QJsonArray::fromVariantList(m_path->flowStats())}});
  }

  void stopPath_() {
    m_stats.stop();
    // Moving the path out first makes boosting() false while the path stops.
    if (std::unique_ptr<PacketPath> path = std::move(m_path)) {
      path->stop();
      qCInfo(lcEngine, "service: boost of uid %u stopped", m_uid);
    }
  }

  void close_() {
    // Guards re-entry, e.g. from the disconnected signal that abort may emit.
    if (m_closing)
      return;
    m_closing = true;
    stopPath_();
    m_socket->abort();
    m_service.ended_(this);
  }

  EngineService& m_service;
  QLocalSocket* m_socket;
  const quint32 m_uid;
  QByteArray m_buffer;
  bool m_greeted = false, m_closing = false;
  std::shared_ptr<const PacketPath::Settings> m_settings;
  std::shared_ptr<ReportedTables> m_tables;
  std::unique_ptr<PacketPath> m_path;
  QTimer m_stats;
};

EngineService::EngineService(QObject* parent) : QObject(parent) {
  m_net.setObjectName(QStringLiteral("tw-net"));
  m_net.start();
  auto* context = new QObject;
  context->moveToThread(&m_net);
  // Runs once on the network thread to raise that thread's priority; the helper object deletes
  // itself there.
  QMetaObject::invokeMethod(context, [context] {
    if (!os::raiseCurrentThreadPriority())
      qCInfo(lcEngine, "service: network thread keeps the normal priority (no right to raise it)");
    delete context;
  });
  // Each path runs on the shared network thread, with its diversion wrapped so it consults the
  // session's reported tables, and is tagged with the requesting uid.
  m_pathFactory = [](quint32 uid, QThread* thread, std::shared_ptr<ReportedTables> tables) {
    auto path = std::make_unique<LocalPacketPath>(
        thread, nullptr, [tables](const os::DiversionOptions& options) -> std::unique_ptr<os::Diversion> {
          return std::make_unique<ReportedTablesDiversion>(os::openDiversion(options), tables);
        });
    path->setOwnerUid(uid);
    return path;
  };
}

EngineService::~EngineService() {
  // Every boost ends (its rules go) before the network thread does.
  const QList<Session*> sessions = m_sessions.keys();
  // Clearing the map first makes ended_ find nothing to remove during these deletions; sessions
  // are deleted here rather than as QObject children so their paths stop while m_net still runs.
  m_sessions.clear();
  qDeleteAll(sessions);
  m_net.quit();
  m_net.wait();
}

bool EngineService::listenOnDescriptor(qintptr descriptor) {
  m_server = new QLocalServer(this);
  if (!m_server->listen(descriptor)) {
    qCCritical(lcEngine, "service: cannot listen on descriptor %lld: %s", static_cast<long long>(descriptor),
               qUtf8Printable(m_server->errorString()));
    return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, &EngineService::accept_);
  return true;
}

bool EngineService::listenOnPath(const QString& path) {
  m_server = new QLocalServer(this);
  // Any local user may connect; access is limited by the peer uid and the per-user cap in accept_.
  // removeServer clears a leftover socket at the path before listening.
  m_server->setSocketOptions(QLocalServer::WorldAccessOption);
  QLocalServer::removeServer(path);
  if (!m_server->listen(path)) {
    qCCritical(lcEngine, "service: cannot listen on %s: %s", qUtf8Printable(path),
               qUtf8Printable(m_server->errorString()));
    return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, &EngineService::accept_);
  qCInfo(lcEngine, "service: listening on %s", qUtf8Printable(path));
  return true;
}

void EngineService::accept_() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    const std::optional<std::uint32_t> uid = os::peerUid(socket->socketDescriptor());
    // Counts the sessions already mapped to this uid.
    const auto sameUser = uid ? std::count(m_sessions.cbegin(), m_sessions.cend(), *uid) : 0;
    if (!uid || m_sessions.size() >= kMaxConnections || sameUser >= kMaxConnectionsPerUser) {
      qCWarning(lcEngine, "service: connection refused (%s)",
                uid ? "too many connections" : "no peer credentials");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    m_sessions.insert(new Session(*this, socket, *uid), *uid);
  }
}

void EngineService::ended_(Session* session) {
  // Deletion is deferred because this is called from inside the session's own handlers; a session
  // not in the map is not scheduled again.
  if (m_sessions.remove(session))
    session->deleteLater();
}

// Linear scan: true when another session of the same uid has a running path.
bool EngineService::boosting_(quint32 uid, const Session* except) const {
  for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it)
    if (it.value() == uid && it.key() != except && it.key()->boosting())
      return true;
  return false;
}

} // namespace tw
