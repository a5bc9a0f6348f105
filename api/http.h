#pragma once
// A small HTTP/1.1 server over TLS: one request at a time per connection,
// bodies by Content-Length only, keep-alive, hard limits on what a client may
// send (header size and time, body size, connections per address). A
// handler answers at once or later from any thread: with a complete body,
// with a file or generated filler that is sent in pieces as the client takes
// it, or by turning the connection into an event stream that the server
// publishes to until either side closes. Event streams are counted apart
// from request connections, with a limit per user. Chosen paths may have
// their request bodies counted and dropped instead of kept (a measured
// upload).
//
// Threads: the server and its sockets belong to the thread that made it; an
// asynchronous handler's reply may be called from any thread, once.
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
  static constexpr int kHeaderMs = 10000; // a request's headers, from its first byte
  // Request connections (event streams are not counted here): in all, and
  // from one address other than a trusted proxy's.
  static constexpr int kMaxConnections = 512;
  static constexpr int kMaxPerAddress = 32;
  // Event streams: in all, and per user (a new one ends that user's oldest).
  static constexpr int kMaxStreams = 8192;
  static constexpr int kStreamsPerUser = 8;
  static constexpr qint64 kFileChunk = 64 * 1024;
  static constexpr qint64 kMaxQueued = 256 * 1024; // file bytes waiting in the socket
  static constexpr qint64 kAllStreams = -1;

  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Answers a request later: `reply` may be called from any thread, once.
  using Reply = std::function<void(HttpResponse)>;
  using AsyncHandler = std::function<void(const HttpRequest&, Reply reply)>;
  // The largest body a request to `path` with `method` may send to be
  // counted and dropped; 0 keeps the body (up to the server's limit).
  using DropLimit = std::function<qint64(const QByteArray& method, const QString& path)>;

  HttpServer(Handler handler, qint64 maxBodyBytes, QObject* parent = nullptr);
  ~HttpServer() override;

  bool listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls);
  quint16 port() const;
  QString errorString() const;

  static QByteArray reasonPhrase(int status);

  // Requests go to this handler instead of the synchronous one.
  void setAsyncHandler(AsyncHandler handler) { m_async = std::move(handler); }
  // Peers (load balancers) whose connections the per-address limit does not
  // count.
  void setUnlimitedPeers(QList<QHostAddress> peers) { m_unlimited = std::move(peers); }

  void setDroppedBodies(DropLimit limit) { m_dropLimit = std::move(limit); }

  // Told, when a connection ends, how many bytes its client sent after the
  // TLS handshake.
  void setConnectionLog(std::function<void(qint64 bytes)> log) { m_connectionLog = std::move(log); }
  // Told when a connection has become an event stream (its header is out).
  void setStreamLog(std::function<void(qint64 user)> log) { m_streamLog = std::move(log); }

  // Writes an event block (ending in a blank line) to every open stream of
  // `user`, or of everyone with kAllStreams.
  void publish(qint64 user, const QByteArray& block);
  int streamCount() const { return m_streams; }
  int connectionCount() const { return int(m_connections.size()) - m_streams; }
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
    QTimer* headerDeadline = nullptr;
    QString address;        // counted under this in m_perAddress; empty: not counted
    bool busy = false;      // a request is with the asynchronous handler
    bool streaming = false; // an event stream: no more requests are read
    qint64 streamUser = 0;
    qint64 streamSerial = 0;   // the order streams opened in (oldest first)
    QIODevice* file = nullptr; // a file or filler body being sent
    qint64 fileLeft = 0;
    bool closeAfterFile = false;
    qint64 dropLeft = 0; // body bytes still to drop before `dropped` is answered
    HttpRequest dropped; // the request whose body is being dropped
    bool dropClose = false;
  };

  void accept_();
  void serve_(QSslSocket* socket, const QString& address);
  // Parses and answers every complete request in the socket's buffer.
  void drain_(QSslSocket* socket);
  // Answers one request; false when the connection takes no further one now.
  bool answer_(QSslSocket* socket, Connection& c, const HttpResponse& r, bool close);
  // Runs the handler for a complete request and answers it; false as answer_.
  bool respond_(QSslSocket* socket, Connection& c, const HttpRequest& req, bool close);
  // The asynchronous handler's answer, back on the server's thread.
  void finish_(QSslSocket* socket, const HttpResponse& r, bool close);
  // Turns the connection into an event stream when the limits allow.
  bool openStream_(QSslSocket* socket, Connection& c, const HttpResponse& r);
  void forget_(QSslSocket* socket);
  // Sends more of the file body as the socket empties.
  void pump_(QSslSocket* socket);
  void writeEvent_(QSslSocket* socket, const QByteArray& block);

  Handler m_handler;
  AsyncHandler m_async;
  QList<QHostAddress> m_unlimited;
  QHash<QString, int> m_perAddress; // open request connections by peer
  int m_streams = 0;
  qint64 m_streamSerial = 0;
  DropLimit m_dropLimit;
  std::function<void(qint64)> m_connectionLog;
  std::function<void(qint64)> m_streamLog;
  qint64 m_maxBody;
  QSslServer* m_server = nullptr;
  QHash<QSslSocket*, Connection> m_connections;
  QTimer* m_keepAlive = nullptr;
  int m_splitPauseMs = 0;
  std::function<void()> m_firstHalfSent;
};

} // namespace twa
