#pragma once
// A boost's packet path run by the privileged service (tidewell-engine) for
// this user, over its local socket: this window holds no network rights.
// The service sends the flows' figures a few times a second; they are read
// from the last ones received. If the service goes away the boost is over
// (failed()).
#include "packetpath.h"

#include <QElapsedTimer>
#include <QPointer>

class QLocalSocket;

namespace tw {

class ServicePacketPath : public PacketPath {
  Q_OBJECT
public:
  static constexpr int kReplyTimeoutMs = 8000;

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
};

} // namespace tw
