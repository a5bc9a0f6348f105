#pragma once
// A boost's packet path run by the privileged service (tidewell-engine) for
// this user, over its local socket: this window holds no network rights.
// The service sends the flows' figures a few times a second; they are read
// from the last ones received. If the service goes away the boost is over
// (failed()). Which of this user's sockets are the game's, this side tells
// the service (it may not look into the user's processes): with the start,
// every second while running, and whenever the service asks.
#include "packetpath.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

class QLocalSocket;

namespace tw {

namespace service {
struct GameTables;
// What runs now of these (lower-case) executables and their sockets, read
// from the system as this process's user sees it (reads /proc: not on the
// window's thread).
GameTables collectGameTables(const QSet<QString>& games);
} // namespace service

class ServicePacketPath : public PacketPath {
  Q_OBJECT
public:
  static constexpr int kReplyTimeoutMs = 8000;
  static constexpr int kTablesIntervalMs = 1000;

  ServicePacketPath(const QString& socketPath, std::shared_ptr<const Settings> settings,
                    QObject* parent = nullptr);
  ~ServicePacketPath() override;

  // Whether a service listens at this path (a socket file is there).
  static bool available(const QString& socketPath);

  // Connects, hands over the settings and asks for the boost; waits for the
  // answer (the service sets up its rules within a moment).
  bool start(const QSet<QString>& games, bool tcpBoost, QString& error) override;
  void stop() override;
  void setDraining(bool draining) override;
  bool isRunning() const override { return m_running; }
  QSet<QString> games() const override { return m_games; }
  QVariantList flowStats() const override { return m_stats; }
  void setSettings(std::shared_ptr<const Settings> settings) override;

private:
  void send_(const QJsonObject& message);
  // Reads what arrived; false once the stream is beyond repair.
  bool read_();
  void handle_(const QJsonObject& message);
  void lost_(const QString& error);
  // Reads the games' tables off this thread and sends them (one read at a time).
  void sendTables_();
  // Waits for a reply of one of these types; the message, or an empty one
  // after the timeout or a broken connection.
  QJsonObject await_(const QStringList& types);

  QString m_socketPath;
  std::shared_ptr<const Settings> m_settings;
  QPointer<QLocalSocket> m_socket;
  QByteArray m_buffer;
  QList<QJsonObject> m_pending; // replies read while waiting for another
  bool m_running = false;
  QSet<QString> m_games;
  QVariantList m_stats;
  QTimer m_tablesTimer;
  bool m_readingTables = false;
};

} // namespace tw
