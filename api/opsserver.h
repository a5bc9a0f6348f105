#pragma once
// The operators' port, plain HTTP meant for a local address or a private
// network: GET /healthz ("ok" while the database answers, 503 otherwise)
// and GET /metrics (Prometheus text). Served by Qt's HTTP server on the
// server's main thread; both answers are made from figures already at hand,
// so a scrape never waits for the database.
#include <QHostAddress>
#include <QObject>

#include <functional>
#include <memory>

class QHttpServer;

namespace twa {

class OpsServer : public QObject {
  Q_OBJECT
public:
  OpsServer(std::function<QByteArray()> metrics, std::function<bool()> healthy, QObject* parent = nullptr);
  ~OpsServer() override;

  // The port it listens on, 0 when it could not.
  quint16 listen(const QHostAddress& address, quint16 port);

private:
  std::unique_ptr<QHttpServer> m_http;
};

} // namespace twa
