#pragma once
// A small HTTP/1.1 server over TLS: one request at a time per connection,
// bodies by Content-Length only, keep-alive, hard limits on what a client may
// send. Handlers answer synchronously with a complete response.
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>

#include <functional>

class QSslServer;
class QSslSocket;
class QTimer;

namespace twa {

struct HttpRequest {
  QByteArray method;
  QString path;                          // without the query, percent-decoded
  QString query;                         // raw, after "?"
  QHash<QByteArray, QByteArray> headers; // names in lower case
  QByteArray body;
  QHostAddress peer;

  QByteArray header(const QByteArray& name) const { return headers.value(name); }
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
};

class HttpServer : public QObject {
  Q_OBJECT
public:
  static constexpr int kMaxHeaderBytes = 16 * 1024;
  static constexpr int kIdleMs = 30000;
  static constexpr int kHandshakeMs = 10000;
  static constexpr int kMaxConnections = 512;

  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer(Handler handler, qint64 maxBodyBytes, QObject* parent = nullptr);
  ~HttpServer() override;

  bool listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls);
  quint16 port() const;
  QString errorString() const;

  static QByteArray reasonPhrase(int status);

  // Told, when a connection ends, how many bytes its client sent after the
  // TLS handshake.
  void setConnectionLog(std::function<void(qint64 bytes)> log) { m_connectionLog = std::move(log); }

private:
  // What a connection has read and not yet answered.
  struct Connection {
    QByteArray buffer;
    qint64 received = 0;
    QTimer* idle = nullptr;
  };

  void accept_();
  void serve_(QSslSocket* socket);
  // Parses and answers every complete request in the socket's buffer.
  void drain_(QSslSocket* socket);

  Handler m_handler;
  std::function<void(qint64)> m_connectionLog;
  qint64 m_maxBody;
  QSslServer* m_server = nullptr;
  QHash<QSslSocket*, Connection> m_connections;
};

} // namespace twa
