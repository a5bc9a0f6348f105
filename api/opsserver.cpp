/*
 * Serves the operators' two GET routes over Qt's HTTP server, with answers built by the two
 * callbacks the constructor takes. The caller owns the figures behind them; this class only
 * routes.
 */
#include "opsserver.h"

#include <QHttpServer>
#include <QHttpServerResponse>

namespace twa {

OpsServer::OpsServer(std::function<QByteArray()> metrics, std::function<bool()> healthy, QObject* parent)
    : QObject(parent), m_http(std::make_unique<QHttpServer>()) {
  // The health callback is called on every request, so the answer reflects the time of that
  // request.
  m_http->route("/healthz", QHttpServerRequest::Method::Get, [healthy] {
    return healthy() ? QHttpServerResponse(QByteArrayLiteral("text/plain"), QByteArrayLiteral("ok\n"))
                     : QHttpServerResponse(QByteArrayLiteral("text/plain"),
                                           QByteArrayLiteral("database unreachable\n"),
                                           QHttpServerResponder::StatusCode::ServiceUnavailable);
  });
  m_http->route("/metrics", QHttpServerRequest::Method::Get, [metrics] {
    return QHttpServerResponse(QByteArrayLiteral("text/plain; version=0.0.4"), metrics());
  });
}

OpsServer::~OpsServer() = default;

// Returns the port QHttpServer bound, or 0 on failure; a request for port 0 yields the port that
// was chosen.
quint16 OpsServer::listen(const QHostAddress& address, quint16 port) {
  return m_http->listen(address, port);
}

} // namespace twa
