#include "singleinstance.h"

#include "tidewell/core/logareas.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace tw {
namespace {

// A message is a QDataStream'd QStringList, at most this large.
constexpr qint64 kMaxMessage = 64 * 1024;
constexpr int kAckMs = 3000;

bool handOff(const QString& name, const QStringList& arguments) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(500))
    return false;
  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    out << arguments;
  }
  QDataStream framed(&socket);
  framed << message;
  if (!socket.waitForBytesWritten(kAckMs))
    return false;
  // The first copy answers once it has the arguments.
  return socket.waitForReadyRead(kAckMs) && socket.read(1) == "k";
}

} // namespace

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent)
    : QObject(parent), m_dataDir(dataDir), m_lock(QDir(dataDir).filePath(QStringLiteral("instance.lock"))) {
  // Held only while its process lives: a crashed copy's lock is taken over.
  m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
  if (m_server)
    m_server->close();
}

QString SingleInstance::serverName(const QString& dataDir) {
#ifdef Q_OS_WIN
  // Named pipes live in one namespace for the machine; the data folder is
  // the user's own.
  return QStringLiteral("tidewell-") +
         QString::fromLatin1(QCryptographicHash::hash(QDir(dataDir).absolutePath().toLower().toUtf8(),
                                                      QCryptographicHash::Sha256)
                                 .toHex()
                                 .left(32));
#else
  // A path in the user's own folder: nobody else can make it first.
  return QDir(dataDir).absoluteFilePath(QStringLiteral("instance.sock"));
#endif
}

SingleInstance::Role SingleInstance::claim(const QStringList& arguments) {
  const QString name = serverName(m_dataDir);
  const QDeadlineTimer deadline(kReachMs);
  while (!deadline.hasExpired()) {
    if (m_lock.tryLock(0)) {
      listen_();
      return Role::First;
    }
    if (m_lock.error() != QLockFile::LockFailedError)
      break; // no lock can be had here (a read-only folder): run alone
    if (handOff(name, arguments))
      return Role::HandedOff;
    QThread::msleep(100); // the first copy is still starting
  }
  qCWarning(lcUi, "single instance: neither the lock nor the running copy could be had — running alone");
  return Role::Unknown;
}

void SingleInstance::listen_() {
  const QString name = serverName(m_dataDir);
  QLocalServer::removeServer(name); // a crashed copy's socket
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(name)) {
    qCWarning(lcUi, "single instance: cannot listen: %s", qUtf8Printable(m_server->errorString()));
    return;
  }
  connect(m_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket->bytesAvailable() > kMaxMessage + 4) {
          socket->abort();
          return;
        }
        QDataStream in(socket);
        in.startTransaction();
        QByteArray message;
        in >> message;
        if (!in.commitTransaction())
          return; // the rest is on its way
        QStringList arguments;
        QDataStream unpacked(message);
        unpacked >> arguments;
        socket->write("k");
        socket->flush();
        deliver_(arguments);
      });
    }
  });
}

void SingleInstance::onArrival(std::function<void(const QStringList&)> handler) {
  m_handler = std::move(handler);
  for (const QStringList& arguments : std::exchange(m_pending, {}))
    m_handler(arguments);
}

void SingleInstance::deliver_(const QStringList& arguments) {
  qCInfo(lcUi, "another start handed over its arguments");
  if (m_handler)
    m_handler(arguments);
  else
    m_pending << arguments;
}

} // namespace tw
