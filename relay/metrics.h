#pragma once
// tidewell-relay's metrics endpoint (--metrics): GET /metrics in the
// Prometheus text exposition format 0.0.4 and GET /healthz, over plain HTTP
// (meant for a local port), anything else 404. It runs on the main thread's
// event loop and only reads the workers' counters (stats.h): a scrape never
// touches a worker's tables nor waits for one.
#include <QByteArray>
#include <QHostAddress>
#include <QHttpServer>

namespace twr {

class RelayWorkers;

// Every metric of the relay as it stands now, in the exposition format.
QByteArray metricsText(const RelayWorkers& workers);

class MetricsServer {
public:
  // workers must have been started and outlive the server.
  explicit MetricsServer(const RelayWorkers& workers);
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port it listens on (the one the kernel picked when port is 0), 0
  // when address and port cannot be bound.
  quint16 listen(const QHostAddress& address, quint16 port);

private:
  const RelayWorkers& m_workers;
  QHttpServer m_http;
};

} // namespace twr
