#pragma once
// The privileged half of the boost: serves the window's requests over a
// local socket and runs each user's packet path (capture, flows, tunnel) in
// this process, diverting only that user's traffic. A client is known by
// the kernel's record of who connected (peer credentials); a user starts,
// changes and stops only their own boost, and the boosts of several users
// run side by side. A connection that breaks the protocol is closed, and
// its boost with it.
#include <QHash>
#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

class QLocalServer;

namespace tw {

class PacketPath;
class ReportedTables;

class EngineService : public QObject {
  Q_OBJECT
public:
  static constexpr int kMaxConnections = 64;
  static constexpr int kMaxConnectionsPerUser = 8;
  static constexpr int kHelloTimeoutMs = 5000;
  static constexpr int kStatsIntervalMs = 250;

  // Makes a user's packet path, which tells the user's game sockets by the
  // tables their window reports (tests give one with an in-memory diversion).
  using PathFactory = std::function<std::unique_ptr<PacketPath>(quint32 uid, QThread* networkThread,
                                                                std::shared_ptr<ReportedTables> tables)>;

  explicit EngineService(QObject* parent = nullptr);
  ~EngineService() override;

  void setPathFactory(PathFactory factory) { m_pathFactory = std::move(factory); }
  // Listens on a socket systemd handed over, or on a path of its own
  // (created readable and writable by every local user: who may do what is
  // decided per connection). False with a reason on the log.
  bool listenOnDescriptor(qintptr descriptor);
  bool listenOnPath(const QString& path);

  int connectionCount() const { return int(m_sessions.size()); }

private:
  class Session;
  void accept_();
  void ended_(Session* session);
  bool boosting_(quint32 uid, const Session* except) const;

  QLocalServer* m_server = nullptr;
  QThread m_net;
  QHash<Session*, quint32> m_sessions; // -> uid
  PathFactory m_pathFactory;
};

} // namespace tw
