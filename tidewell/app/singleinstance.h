#pragma once
// One running copy per data folder (so per user): the copy that holds the
// folder's lock serves a local socket; a later start hands it its arguments
// (it shows its window) and exits instead of opening a second window that
// would rotate the same stored login under the first one's feet.
//
// Threads: the UI thread's.
#include <QLockFile>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;

namespace tw {

class SingleInstance : public QObject {
  Q_OBJECT
public:
  // How long a later start keeps trying to reach a first copy that is
  // still starting (it holds the lock before it listens).
  static constexpr int kReachMs = 10000;

  explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Role {
    First,     // this copy runs; others come to it
    HandedOff, // a running copy took the arguments: exit
    Unknown,   // neither the lock nor a running copy could be had: run alone
  };
  // Takes the folder's lock, or hands `arguments` to the copy holding it.
  Role claim(const QStringList& arguments);

  // Told the arguments of each later start (queued until set).
  void onArrival(std::function<void(const QStringList& arguments)> handler);

  // The local socket's name for a data folder: a path inside it where a
  // path names a socket, a name of the folder's digest otherwise.
  static QString serverName(const QString& dataDir);

private:
  void listen_();
  void deliver_(const QStringList& arguments);

  QString m_dataDir;
  QLockFile m_lock;
  QLocalServer* m_server = nullptr;
  std::function<void(const QStringList&)> m_handler;
  QList<QStringList> m_pending;
};

} // namespace tw
