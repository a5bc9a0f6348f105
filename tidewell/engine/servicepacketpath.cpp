/*
 * Runs a boost through a separate privileged service over a local socket, exchanging
 * length-prefixed JSON messages built by the protocol helpers. start connects, checks the hello
 * version, sends the settings and then a start request carrying the game's current socket tables,
 * and blocks in await_ until started or refused; messages read meanwhile wait in m_pending. Once
 * running, readyRead feeds handle_, which stores figures, forwards drain notices, answers table
 * requests and ends the boost on stopped. A timer and the service's requests call sendTables_,
 * which reads the tables on a worker thread. lost_ and the destructor both end in stop.
 */
#include "servicepacketpath.h"

#include "serviceprotocol.h"

#include "tidewell/core/logareas.h"
#include "tidewell/os/priority.h"
#include "tidewell/os/processes.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QLocalSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace tw {

namespace {

// User-facing messages handed back through start's error argument or through failed(): service
// absent, no valid reply, boost already on elsewhere, connection lost.
const char* const kUnavailable =
    "O serviço de boost do Tidewell (tidewell-engine) não está rodando. Instale o "
    "pacote do Tidewell ou inicie o serviço com: sudo systemctl enable --now "
    "tidewell-engine.socket";
const char* const kNoAnswer = "O serviço de boost do Tidewell não respondeu. Tente de novo.";
const char* const kBusy = "O boost deste usuário já está ligado em outra janela do Tidewell.";
const char* const kLost = "A conexão com o serviço de boost do Tidewell caiu: o boost foi desligado.";

} // namespace

namespace service {

// Both processes and sockets are capped at kMaxTableEntries, the same limit decodeTables enforces
// on the receiving side.
GameTables collectGameTables(const QSet<QString>& games) {
  GameTables t;
  std::vector<std::uint32_t> pids;
  // Process names are compared exactly against the set, case included.
  for (os::ProcessInfo& p : os::runningProcesses())
    if (games.contains(QString::fromStdString(p.name)) &&
        t.processes.size() < std::size_t(kMaxTableEntries)) {
      pids.push_back(p.pid);
      t.processes.push_back(std::move(p));
    }
  // Keeps sockets owned by a matched pid only; pid 0 is skipped, which socketsOf would refuse
  // anyway. An empty optional, an unreadable table, gives an empty list.
  const auto ofGames = [&pids](const std::optional<std::vector<os::SocketEntry>>& all) {
    std::vector<os::SocketEntry> out;
    if (all)
      for (const os::SocketEntry& s : *all)
        if (s.pid != 0 && std::find(pids.begin(), pids.end(), s.pid) != pids.end() &&
            out.size() < std::size_t(kMaxTableEntries))
          out.push_back(s);
    return out;
  };
  // With no game process running, the socket tables are not read at all and stay empty.
  if (!pids.empty()) {
    t.udp = ofGames(os::udpSockets());
    t.tcp = ofGames(os::tcpSockets());
  }
  return t;
}

} // namespace service

ServicePacketPath::ServicePacketPath(const QString& socketPath, std::shared_ptr<const Settings> settings,
                                     QObject* parent)
    : PacketPath(parent), m_socketPath(socketPath), m_settings(std::move(settings)) {
  // Connected once here; the timer only runs between a successful start and stop.
  m_tablesTimer.setInterval(kTablesIntervalMs);
  connect(&m_tablesTimer, &QTimer::timeout, this, &ServicePacketPath::sendTables_);
}

ServicePacketPath::~ServicePacketPath() {
  stop();
}

// Only checks that the file exists; connecting can still fail.
bool ServicePacketPath::available(const QString& socketPath) {
  return QFileInfo(socketPath).exists();
}

// Messages are dropped without notice when not connected; flush writes the frame out now rather
// than on a later event-loop pass.
void ServicePacketPath::send_(const QJsonObject& message) {
  if (m_socket && m_socket->state() == QLocalSocket::ConnectedState) {
    m_socket->write(service::frame(message));
    m_socket->flush();
  }
}

// Appends everything readable and moves each complete frame into m_pending; a partial frame stays
// in m_buffer for the next call. Bad means the stream position can no longer be trusted.
bool ServicePacketPath::read_() {
  m_buffer += m_socket->readAll();
  for (;;) {
    QJsonObject message;
    const service::Take take = service::takeFrame(m_buffer, message);
    if (take == service::Take::Incomplete)
      return true;
    if (take == service::Take::Bad)
      return false;
    m_pending.append(message);
  }
}

// Blocks the calling thread. Queued messages are searched first, so a reply read during an earlier
// wait is not lost; messages of other types stay queued in order. Each wait gets only the time
// left, e.g. 3000 ms elapsed leaves 5000 ms for waitForReadyRead.
QJsonObject ServicePacketPath::await_(const QStringList& types) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    for (qsizetype i = 0; i < m_pending.size(); ++i)
      if (types.contains(m_pending.at(i).value("type").toString()))
        return m_pending.takeAt(i);
    const qint64 left = kReplyTimeoutMs - clock.elapsed();
    if (!m_socket || left <= 0 || !m_socket->waitForReadyRead(int(left)) || !read_())
      return {};
  }
}

bool ServicePacketPath::start(const QSet<QString>& games, bool tcpBoost, QString& error) {
  // Begins from a torn-down state, so a second start replaces the first connection.
  stop();
  if (!available(m_socketPath)) {
    error = QString::fromUtf8(kUnavailable);
    return false;
  }
  // Parented to this; m_socket is a QPointer and reads null once the socket is destroyed.
  auto* socket = new QLocalSocket(this);
  m_socket = socket;
  socket->connectToServer(m_socketPath);
  if (!socket->waitForConnected(kReplyTimeoutMs)) {
    qCWarning(lcEngine, "service: cannot connect to %s: %s", qUtf8Printable(m_socketPath),
              qUtf8Printable(socket->errorString()));
    error = QString::fromUtf8(kUnavailable);
    stop();
    return false;
  }
  send_({{"type", "hello"}, {"version", service::kVersion}});
  // A missing or different version, including the empty object a timeout returns, counts as no
  // answer.
  if (await_({QStringLiteral("hello")}).value("version").toInt() != service::kVersion) {
    error = QString::fromUtf8(kNoAnswer);
    stop();
    return false;
  }
  // Sent before start on the same stream, so the service has the credential and relays when the
  // start request arrives.
  if (m_settings)
    send_(service::encodeSettings(*m_settings));
  QJsonArray names;
  for (const QString& g : games)
    names.append(g);
  // The game's sockets as of now, so the start knows which conversations
  // are under way (read here: the start waits for the service anyway).
  send_({{"type", "start"},
         {"games", names},
         {"tcp", tcpBoost},
         {"tables", service::encodeTables(service::collectGameTables(games))}});
  // Busy maps to the busy message; a capture refusal with its own error text passes that text
  // through; anything else, timeout included, gives the no-answer message.
  const QJsonObject reply = await_({QStringLiteral("started"), QStringLiteral("refused")});
  if (reply.value("type").toString() != u"started") {
    const QString code = reply.value("code").toString();
    error = code == QLatin1String(service::kRefusedBusy) ? QString::fromUtf8(kBusy)
            : code == QLatin1String(service::kRefusedCapture) && !reply.value("error").toString().isEmpty()
                ? reply.value("error").toString()
                : QString::fromUtf8(kNoAnswer);
    stop();
    return false;
  }
  m_running = true;
  m_games = games;
  // From now on replies arrive on their own: figures, drained, the end.
  connect(socket, &QLocalSocket::readyRead, this, [this] {
    if (!read_()) {
      lost_(QString::fromUtf8(kLost));
      return;
    }
    // The queue is swapped out first: handle_ can reach stop through lost_, which clears m_pending
    // while this loop walks its own copy.
    const QList<QJsonObject> messages = std::exchange(m_pending, {});
    for (const QJsonObject& m : messages)
      handle_(m);
  });
  connect(socket, &QLocalSocket::disconnected, this, [this] { lost_(QString::fromUtf8(kLost)); });
  m_tablesTimer.start();
  // Messages that came in together with started are handled now, in arrival order.
  const QList<QJsonObject> early = std::exchange(m_pending, {});
  for (const QJsonObject& m : early)
    handle_(m);
  return true;
}

// Unknown types are ignored. stats replaces the whole figures list; tables? is answered at once,
// subject to sendTables_'s one-read rule.
void ServicePacketPath::handle_(const QJsonObject& m) {
  const QString type = m.value("type").toString();
  if (type == u"stats")
    m_stats = m.value("flows").toArray().toVariantList();
  else if (type == u"drained")
    emit drained();
  else if (type == u"tables?")
    sendTables_();
  else if (type == u"stopped")
    lost_(m.value("error").toString().isEmpty() ? QString::fromUtf8(kLost) : m.value("error").toString());
}

// Returns early once stop has cleared m_running, so failed is emitted at most once per run.
void ServicePacketPath::lost_(const QString& error) {
  if (!m_running)
    return;
  qCWarning(lcEngine, "service: the boost's connection ended");
  stop();
  emit failed(error);
}

// m_readingTables keeps at most one worker read in flight; a timer tick during a read is skipped,
// not queued.
void ServicePacketPath::sendTables_() {
  if (!m_running || m_readingTables)
    return;
  m_readingTables = true;
  auto* watcher = new QFutureWatcher<service::GameTables>(this);
  connect(watcher, &QFutureWatcher<service::GameTables>::finished, this, [this, watcher] {
    watcher->deleteLater();
    m_readingTables = false;
    // The boost may have ended while the read ran, so the result is sent only if still running.
    if (m_running)
      send_(service::encodeTables(watcher->result()));
  });
  // Captures a copy of m_games, so the worker thread never reads the member.
  watcher->setFuture(QtConcurrent::run([games = m_games] { return service::collectGameTables(games); }));
}

void ServicePacketPath::stop() {
  m_tablesTimer.stop();
  // Cleared before anything else, so a lost_ triggered during teardown returns early.
  const bool wasRunning = std::exchange(m_running, false);
  if (QLocalSocket* socket = m_socket) {
    socket->disconnect(this);
    if (wasRunning) {
      // The service also ends the boost when the connection closes; asking
      // first lets it go in order.
      send_({{"type", "stop"}});
      // Gives the stop message up to one second to leave before abort discards unwritten data.
      socket->waitForBytesWritten(1000);
    }
    socket->abort();
    socket->deleteLater();
  }
  // Per-run state is cleared even when no socket existed, so stop also works on an idle object.
  m_socket = nullptr;
  m_buffer.clear();
  m_pending.clear();
  m_games.clear();
  m_stats.clear();
}

// Ignored unless running.
void ServicePacketPath::setDraining(bool draining) {
  if (m_running)
    send_({{"type", "drain"}, {"on", draining}});
}

// Kept while stopped so the next start sends it; while running it is sent at once.
void ServicePacketPath::setSettings(std::shared_ptr<const Settings> settings) {
  m_settings = std::move(settings);
  if (m_running && m_settings)
    send_(service::encodeSettings(*m_settings));
}

} // namespace tw
