#pragma once
// A small HTTP/1.1 server over TLS: one request at a time per connection,
// bodies by Content-Length only, keep-alive, hard limits on what a client may
// send. Handlers answer synchronously: with a complete body, with a file or
// generated filler that is sent in pieces as the client takes it, or by
// turning the connection into an event stream that the server publishes to
// until either side closes. Chosen paths may have their request bodies
// counted and dropped instead of kept (a measured upload).
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>

#include <functional>

class QSslServer;
class QIODevice;
class QSslSocket;
class QTimer;

namespace twa {

struct HttpRequest {
  QByteArray method;
  QString path;                          // without the query, percent-decoded
  QString query;                         // raw, after "?"
  QHash<QByteArray, QByteArray> headers; // names in lower case
  QByteArray body;
  qint64 bodyBytes = 0; // the body's length; `body` is empty when it was dropped
  QHostAddress peer;

  QByteArray header(const QByteArray& name) const { return headers.value(name); }
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  // Instead of `body`: this file's contents, read as they are sent.
  QString bodyFile;
  // Instead of `body`: this many filler bytes, made as they are sent.
  qint64 bodyFill = -1;
  // An open-ended "text/event-stream": no length, the connection stays with
  // `streamUser` for publish().
  bool eventStream = false;
  qint64 streamUser = 0;
};

class HttpServer : public QObject {
  Q_OBJECT
public:
  static constexpr int kMaxHeaderBytes = 16 * 1024;
  static constexpr int kIdleMs = 30000;
  static constexpr int kHandshakeMs = 10000;
  static constexpr int kMaxConnections = 512;
  static constexpr qint64 kFileChunk = 64 * 1024;
  static constexpr qint64 kMaxQueued = 256 * 1024; // file bytes waiting in the socket
  static constexpr qint64 kAllStreams = -1;

  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // The largest body a request to `path` with `method` may send to be
  // counted and dropped; 0 keeps the body (up to the server's limit).
  using DropLimit = std::function<qint64(const QByteArray& method, const QString& path)>;

  HttpServer(Handler handler, qint64 maxBodyBytes, QObject* parent = nullptr);
  ~HttpServer() override;

  bool listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls);
  quint16 port() const;
  QString errorString() const;

  static QByteArray reasonPhrase(int status);

  void setDroppedBodies(DropLimit limit) { m_dropLimit = std::move(limit); }

  // Told, when a connection ends, how many bytes its client sent after the
  // TLS handshake.
  void setConnectionLog(std::function<void(qint64 bytes)> log) { m_connectionLog = std::move(log); }

  // Writes an event block (ending in a blank line) to every open stream of
  // `user`, or of everyone with kAllStreams.
  void publish(qint64 user, const QByteArray& block);
  int streamCount() const;
  // A comment line to every stream this often, so clients see a live
  // connection (0: none).
  void setKeepAliveMs(int ms);
  // Writes each published block in two halves this far apart (tests cut a
  // stream in the middle of an event); told when the first half is out.
  void setEventSplit(int pauseMs, std::function<void()> firstHalfSent);

private:
  // What a connection has read and not yet answered.
  struct Connection {
    QByteArray buffer;
    qint64 received = 0;
    QTimer* idle = nullptr;
    bool streaming = false; // an event stream: no more requests are read
    qint64 streamUser = 0;
    QIODevice* file = nullptr; // a file or filler body being sent
    qint64 fileLeft = 0;
    bool closeAfterFile = false;
    qint64 dropLeft = 0; // body bytes still to drop before `dropped` is answered
    HttpRequest dropped; // the request whose body is being dropped
    bool dropClose = false;
  };

  void accept_();
  void serve_(QSslSocket* socket);
  // Parses and answers every complete request in the socket's buffer.
  void drain_(QSslSocket* socket);
  // Answers one request; false when the connection takes no further one now.
  bool answer_(QSslSocket* socket, Connection& c, const HttpResponse& r, bool close);
  // Runs the handler for a complete request and answers it; false as answer_.
  bool respond_(QSslSocket* socket, Connection& c, const HttpRequest& req, bool close);
  // Sends more of the file body as the socket empties.
  void pump_(QSslSocket* socket);
  void writeEvent_(QSslSocket* socket, const QByteArray& block);

  Handler m_handler;
  DropLimit m_dropLimit;
  std::function<void(qint64)> m_connectionLog;
  qint64 m_maxBody;
  QSslServer* m_server = nullptr;
  QHash<QSslSocket*, Connection> m_connections;
  QTimer* m_keepAlive = nullptr;
  int m_splitPauseMs = 0;
  std::function<void()> m_firstHalfSent;
};

} // namespace twa
