/*
 * Runs a TLS HTTP/1.1 server on the event loop, with one Connection record per socket in
 * m_connections. accept_ applies the total and per-address limits and hands each socket to serve_,
 * which starts its timers and wires readyRead to drain_. drain_ frames requests from the buffer,
 * keeping or dropping each body, and passes them to respond_, which runs the synchronous handler
 * or marks the connection busy until finish_ brings an asynchronous answer back. answer_ writes a
 * plain body, starts pump_ for a file or filler body, or calls openStream_ to make the socket an
 * event stream fed by publish. forget_ undoes every count when the socket disconnects.
 */
#include "http.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <memory>

namespace twa {
namespace {

Q_LOGGING_CATEGORY(lcHttp, "http")

HttpResponse refusal(int status, const QByteArray& detail) {
  HttpResponse r;
  r.status = status;
  r.body = "{\"detail\":\"" + detail + "\"}";
  return r;
}

// The status line and headers; a negative length sends none (the body ends
// with the connection).
QByteArray head(const HttpResponse& r, qint64 length, bool close) {
  // A status missing from reasonPhrase still gets a line, for example "HTTP/1.1 418 Status".
  QByteArray out =
      "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + HttpServer::reasonPhrase(r.status) + "\r\n";
  if (!r.contentType.isEmpty())
    out += "Content-Type: " + r.contentType + "\r\n";
  if (length >= 0)
    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
  for (const auto& [name, value] : r.headers)
    out += name + ": " + value + "\r\n";
  // Every answer is what its Content-Type says (an avatar is never run as
  // a page).
  out += "X-Content-Type-Options: nosniff\r\n";
  // close is also true for event streams, whose body ends only with the connection.
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return out;
}

// Filler bytes made as they are read: a large measured download costs
// neither memory nor disk.
class FillDevice : public QIODevice {
public:
  // Opened unbuffered at construction so each read goes straight to readData, and size() gives the
  // full length for the Content-Length header.
  explicit FillDevice(qint64 size) : m_size(size) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  qint64 size() const override { return m_size; }

protected:
  qint64 readData(char* data, qint64 max) override {
    // Once m_made reaches m_size, n is 0, which the reader takes as the end of the body.
    const qint64 n = std::min(max, m_size - m_made);
    std::memset(data, 'x', size_t(n));
    m_made += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

private:
  qint64 m_size;
  qint64 m_made = 0;
};

void writeResponse(QSslSocket* s, const HttpResponse& r, bool close) {
  s->write(head(r, r.body.size(), close) + r.body);
  if (close)
    s->disconnectFromHost();
}

} // namespace

HttpServer::HttpServer(Handler handler, qint64 maxBodyBytes, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_maxBody(maxBodyBytes) {}

// A file or filler device is owned only through the raw pointer in Connection, so it is deleted
// here and in forget_.
HttpServer::~HttpServer() {
  for (Connection& c : m_connections)
    delete c.file;
}

bool HttpServer::listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls) {
  m_server = new QSslServer(this);
  m_server->setSslConfiguration(tls);
  m_server->setHandshakeTimeout(kHandshakeMs);
  m_server->setMaxPendingConnections(64);
  // QSslServer signals a pending connection only after the TLS handshake, so accept_ sees only
  // encrypted sockets.
  connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::accept_);
  connect(m_server, &QSslServer::errorOccurred, this, [](QSslSocket* s, QAbstractSocket::SocketError) {
    qCInfo(lcHttp, "tls: %s", qUtf8Printable(s->errorString()));
  });
  return m_server->listen(address, port);
}

quint16 HttpServer::port() const {
  return m_server ? m_server->serverPort() : 0;
}

QString HttpServer::errorString() const {
  return m_server ? m_server->errorString() : QString();
}

QByteArray HttpServer::reasonPhrase(int status) {
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 413: return "Payload Too Large";
  case 415: return "Unsupported Media Type";
  case 422: return "Unprocessable Entity";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 503: return "Service Unavailable";
  default: return "Status";
  }
}

void HttpServer::accept_() {
  while (m_server->hasPendingConnections()) {
    auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
    if (!socket)
      continue;
    const QHostAddress peer = socket->peerAddress();
    const bool unlimited =
        std::any_of(m_unlimited.cbegin(), m_unlimited.cend(), [&peer](const QHostAddress& a) {
          return a.isEqual(peer, QHostAddress::TolerantConversion);
        });
    QString address;
    if (!unlimited) {
      bool v4 = false;
      const quint32 ip4 = peer.toIPv4Address(&v4);
      address = v4 ? QHostAddress(ip4).toString() : peer.toString();
    }
    // One address cannot take the places everyone else needs.
    if (connectionCount() >= kMaxConnections ||
        (!address.isEmpty() && m_perAddress.value(address) >= kMaxPerAddress)) {
      // The refused socket never enters m_connections, so it is dropped at once with no answer and
      // freed here.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (!address.isEmpty())
      ++m_perAddress[address];
    serve_(socket, address);
  }
}

void HttpServer::serve_(QSslSocket* socket, const QString& address) {
  // operator[] creates the record; only forget_ removes it.
  Connection& c = m_connections[socket];
  c.address = address;
  c.idle = new QTimer(socket);
  c.idle->setSingleShot(true);
  c.idle->setInterval(kIdleMs);
  // Both timers are children of the socket, so they go with it.
  connect(c.idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
  c.idle->start();
  // Headers sent a byte at a time keep the idle timer going, not this one.
  c.headerDeadline = new QTimer(socket);
  c.headerDeadline->setSingleShot(true);
  c.headerDeadline->setInterval(kHeaderMs);
  connect(c.headerDeadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
  connect(socket, &QSslSocket::readyRead, this, [this, socket] { drain_(socket); });
  connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { pump_(socket); });
  connect(socket, &QSslSocket::disconnected, this, [this, socket] { forget_(socket); });
  drain_(socket); // bytes may have come with the handshake
}

void HttpServer::forget_(QSslSocket* socket) {
  const auto it = m_connections.constFind(socket);
  if (it == m_connections.cend())
    return;
  if (m_connectionLog)
    m_connectionLog(it->received);
  // The stream total and the per-address count are undone here; an address entry reaching zero is
  // erased so the hash keeps no closed peers.
  if (it->streaming)
    --m_streams;
  if (!it->address.isEmpty()) {
    const auto counted = m_perAddress.find(it->address);
    if (counted != m_perAddress.end() && --*counted <= 0)
      m_perAddress.erase(counted);
  }
  delete it->file;
  m_connections.erase(it);
  socket->deleteLater();
}

void HttpServer::drain_(QSslSocket* socket) {
  const auto found = m_connections.find(socket);
  if (found == m_connections.end())
    return;
  Connection* p = &*found;
  // Every byte read counts in received, even on a stream or while busy, for the connection log.
  QByteArray bytes = socket->readAll();
  p->received += bytes.size();
  if (p->streaming)
    return;      // a stream's client has nothing more to ask
  if (p->busy) { // kept for when the handler has answered
    p->buffer += bytes;
    // While busy the buffer may hold at most one full header plus one largest body before the
    // connection is cut.
    if (p->buffer.size() > kMaxHeaderBytes + m_maxBody)
      socket->abort();
    return;
  }
  if (p->dropLeft > 0) {
    // A dropped body is counted as it comes and never kept.
    const qint64 n = std::min<qint64>(p->dropLeft, bytes.size());
    p->dropLeft -= n;
    p->idle->start();
    if (p->dropLeft > 0)
      return;
    p->buffer = bytes.mid(n); // the next requests, if any came along
    bytes.clear();
    // The dropped request is answered only once its last byte has arrived; exchange also resets
    // dropped so the stored request is not kept.
    if (!respond_(socket, *p, std::exchange(p->dropped, HttpRequest()), p->dropClose))
      return;
  }
  p->buffer += bytes;
  if (p->buffer.size() > kMaxHeaderBytes + m_maxBody) {
    socket->abort(); // piling up requests behind a download
    return;
  }
  if (p->file)
    return; // answered once the file is out
  // Any new bytes restart the idle timer.
  p->idle->start();
  for (;;) {
    const qsizetype headerEnd = p->buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
      // Without a complete header, the header deadline starts at the first buffered byte and later
      // bytes do not restart it, so a slow header is cut after kHeaderMs.
      if (p->buffer.size() > kMaxHeaderBytes)
        writeResponse(socket, refusal(431, "cabeçalho grande demais"), true);
      else if (!p->buffer.isEmpty() && !p->headerDeadline->isActive())
        p->headerDeadline->start();
      return;
    }
    p->headerDeadline->stop();
    // A buffer that arrived in one piece can hold a complete header longer than the limit, which
    // the check above never sees.
    if (headerEnd > kMaxHeaderBytes) {
      writeResponse(socket, refusal(431, "cabeçalho grande demais"), true);
      return;
    }
    // Lines split on LF and are trimmed, so CRLF and bare LF both work; "GET /v1/x?a=1 HTTP/1.1"
    // splits into the three parts checked below.
    const QList<QByteArray> lines = p->buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    HttpRequest req;
    req.peer = socket->peerAddress();
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) {
      writeResponse(socket, refusal(400, "requisição inválida"), true);
      return;
    }
    req.method = start[0];
    const QByteArray target = start[1];
    const qsizetype q = target.indexOf('?');
    // For "/v1/a%20b?x=1" the path is "/v1/a b" and the query stays "x=1".
    req.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
    req.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      // colon <= 0 refuses a line without a colon and one with an empty name.
      if (colon <= 0) {
        writeResponse(socket, refusal(400, "cabeçalho inválido"), true);
        return;
      }
      const QByteArray name = line.left(colon).trimmed().toLower();
      // Framing and routing headers once only: a balancer that reads the
      // first of two lengths and a server that reads the last would see
      // different requests in the same bytes.
      if ((name == "content-length" || name == "host" || name == "transfer-encoding") &&
          req.headers.contains(name)) {
        writeResponse(socket, refusal(400, "cabeçalho repetido: " + name), true);
        return;
      }
      req.headers.insert(name, line.mid(colon + 1).trimmed());
    }
    // Chunked bodies are not parsed, so any Transfer-Encoding is refused rather than read as a
    // request without a body.
    if (req.headers.contains("transfer-encoding")) {
      writeResponse(socket, refusal(411, "envie o corpo com Content-Length"), true);
      return;
    }
    bool ok = true;
    const QByteArray lengthText = req.header("content-length");
    const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
    // Digits only: no sign, blanks or lists.
    ok = ok &&
         std::all_of(lengthText.cbegin(), lengthText.cend(), [](char c) { return c >= '0' && c <= '9'; });
    // toLongLong alone would accept "+5" or " 5"; the digit check refuses them. A header with an
    // empty value is refused, while a missing header means length 0.
    if (!ok || length < 0 || (req.headers.contains("content-length") && lengthText.isEmpty())) {
      writeResponse(socket, refusal(400, "Content-Length inválido"), true);
      return;
    }
    // HTTP/1.0 always closes after its answer.
    const bool close = req.header("connection").toLower() == "close" || start[2] == "HTTP/1.0";
    req.bodyBytes = length;
    const qint64 dropLimit = m_dropLimit ? m_dropLimit(req.method, req.path) : 0;
    // For chosen paths the drop limit replaces m_maxBody, so an upload larger than m_maxBody is
    // accepted when it is within the drop limit.
    if (length > (dropLimit > 0 ? dropLimit : m_maxBody)) {
      writeResponse(socket, refusal(413, "corpo grande demais"), true);
      return;
    }
    if (dropLimit > 0) {
      // Buffered body bytes are discarded at once: length 1000 with 300 buffered leaves dropLeft
      // 700 for the branch at the top of drain_.
      const qint64 have = std::min<qint64>(length, p->buffer.size() - (headerEnd + 4));
      p->buffer.remove(0, headerEnd + 4 + have);
      if (have < length) { // the buffer is empty: the rest is dropped as it comes
        p->dropLeft = length - have;
        p->dropped = req;
        p->dropClose = close;
        return;
      }
    } else {
      if (p->buffer.size() < headerEnd + 4 + length)
        return; // the rest of the body is on its way
      req.body = p->buffer.mid(headerEnd + 4, length);
      p->buffer.remove(0, headerEnd + 4 + length);
    }
    // A false return stops the loop; the rest of the buffer waits until finish_ or pump_ calls
    // drain_ again.
    if (!respond_(socket, *p, req, close))
      return;
  }
}

bool HttpServer::respond_(QSslSocket* socket, Connection& c, const HttpRequest& req, bool close) {
  if (m_async) {
    // Nothing more is read from this connection until the answer is out.
    c.busy = true;
    // idle stays stopped while the handler works; finish_ restarts it.
    c.idle->stop();
    // The reply holds a QPointer and is queued to the server's thread, so it may run on any thread
    // and does nothing once the socket is gone.
    m_async(req, [this, s = QPointer<QSslSocket>(socket), close](HttpResponse r) {
      QMetaObject::invokeMethod(
          this,
          [this, s, close, r = std::move(r)] {
            if (s)
              finish_(s, r, close);
          },
          Qt::QueuedConnection);
    });
    return false;
  }
  HttpResponse res;
  // A throwing handler becomes a 500, so the client still gets an answer.
  try {
    res = m_handler(req);
  } catch (const std::exception& e) {
    qCWarning(lcHttp, "handler failed: %s", e.what());
    res = refusal(500, "erro interno");
  }
  return answer_(socket, c, res, close);
}

void HttpServer::finish_(QSslSocket* socket, const HttpResponse& r, bool close) {
  const auto found = m_connections.find(socket);
  if (found == m_connections.end())
    return;
  found->busy = false;
  found->idle->start();
  if (answer_(socket, *found, r, close))
    drain_(socket); // the requests that came meanwhile
}

bool HttpServer::openStream_(QSslSocket* socket, Connection& c, const HttpResponse& r) {
  // The overall stream limit is checked before any per-user eviction; the 503 closes the
  // connection and asks the client to retry after 30 seconds.
  if (m_streams >= kMaxStreams) {
    HttpResponse busy = refusal(503, "servidor cheio — tente de novo em instantes");
    busy.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("30")});
    writeResponse(socket, busy, true);
    return false;
  }
  // A program that lost its connection without the server noticing opens a
  // new stream: the user's oldest makes room for it.
  int mine = 0;
  QSslSocket* oldest = nullptr;
  qint64 oldestSerial = 0;
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
    if (it->streaming && it->streamUser == r.streamUser) {
      ++mine;
      if (!oldest || it->streamSerial < oldestSerial) {
        oldest = it.key();
        oldestSerial = it->streamSerial;
      }
    }
  // With kStreamsPerUser at 8, a user's ninth stream ends the one with the lowest serial. It is
  // marked not streaming at once, so forget_ does not decrement m_streams a second time. It is
  // marked busy so drain_ ignores it. The abort is queued, so the disconnect it causes is handled
  // after this call.
  if (mine >= kStreamsPerUser && oldest) {
    Connection& old = m_connections[oldest];
    old.streaming = false;
    old.busy = true; // reads nothing more until it is gone
    --m_streams;
    QMetaObject::invokeMethod(oldest, &QSslSocket::abort, Qt::QueuedConnection);
  }
  // From here on a stream, not a request connection of its address.
  if (!c.address.isEmpty()) {
    const auto counted = m_perAddress.find(c.address);
    if (counted != m_perAddress.end() && --*counted <= 0)
      m_perAddress.erase(counted);
    c.address.clear();
  }
  c.streaming = true;
  c.streamUser = r.streamUser;
  c.streamSerial = ++m_streamSerial;
  ++m_streams;
  // Buffered request bytes are discarded; from now on drain_ returns early for this connection.
  c.buffer.clear();
  c.idle->stop(); // kept open by the keep-alive comments
  HttpResponse h = r;
  h.contentType = "text/event-stream";
  h.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache")));
  // No Content-Length and Connection: close; the ": connected" comment line goes out at once so
  // the client sees the stream open.
  socket->write(head(h, -1, true) + ": connected\n\n");
  socket->flush();
  if (m_streamLog)
    m_streamLog(r.streamUser);
  // Always false: a stream never takes another request.
  return false;
}

bool HttpServer::answer_(QSslSocket* socket, Connection& c, const HttpResponse& r, bool close) {
  if (r.eventStream)
    return openStream_(socket, c, r);
  // bodyFill is used when both it and bodyFile are set.
  if (!r.bodyFile.isEmpty() || r.bodyFill >= 0) {
    std::unique_ptr<QIODevice> source;
    if (r.bodyFill >= 0) {
      source = std::make_unique<FillDevice>(r.bodyFill);
    } else {
      auto file = std::make_unique<QFile>(r.bodyFile);
      if (!file->open(QIODevice::ReadOnly)) {
        writeResponse(socket, refusal(404, "arquivo indisponível"), close);
        // A missing file gets a 404, and unless it is closing, the connection goes on to its next
        // request.
        return !close;
      }
      source = std::move(file);
    }
    socket->write(head(r, source->size(), close));
    c.fileLeft = source->size();
    c.file = source.release();
    c.closeAfterFile = close;
    // idle stays stopped while the body is sent; pump_ restarts it once the last byte is queued.
    c.idle->stop();
    pump_(socket);
    return false;
  }
  writeResponse(socket, r, close);
  return !close;
}

void HttpServer::pump_(QSslSocket* socket) {
  const auto found = m_connections.find(socket);
  if (found == m_connections.end() || !found->file)
    return;
  Connection& c = *found;
  // At most kMaxQueued bytes wait in the socket, and encryptedBytesWritten calls pump_ to refill
  // it, so even a very large file uses about 256 KiB of buffer at a time.
  while (c.fileLeft > 0 && socket->encryptedBytesToWrite() + socket->bytesToWrite() < kMaxQueued) {
    const QByteArray chunk = c.file->read(std::min(kFileChunk, c.fileLeft));
    if (chunk.isEmpty()) {
      socket->abort(); // the file shrank: the promised length cannot be kept
      return;
    }
    c.fileLeft -= chunk.size();
    socket->write(chunk);
  }
  if (c.fileLeft > 0)
    return;
  delete c.file;
  c.file = nullptr;
  c.idle->start();
  if (c.closeAfterFile) {
    socket->disconnectFromHost();
    return;
  }
  // Requests that arrived during the download are parsed on a later event loop turn, not inside
  // this signal handler.
  if (!c.buffer.isEmpty())
    QTimer::singleShot(0, this, [this, s = QPointer<QSslSocket>(socket)] {
      if (s)
        drain_(s);
    });
}

// kAllStreams (-1) matches every stream; otherwise only streams opened for that user id get the
// block.
void HttpServer::publish(qint64 user, const QByteArray& block) {
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
    if (it->streaming && (user == kAllStreams || it->streamUser == user))
      writeEvent_(it.key(), block);
}

void HttpServer::writeEvent_(QSslSocket* socket, const QByteArray& block) {
  if (m_splitPauseMs <= 0) {
    socket->write(block);
    return;
  }
  // A 10-byte block sends 5 bytes now and 5 after m_splitPauseMs; the QPointer skips the second
  // half if the socket is gone.
  const qsizetype half = block.size() / 2;
  socket->write(block.left(half));
  socket->flush();
  if (m_firstHalfSent)
    m_firstHalfSent();
  QTimer::singleShot(m_splitPauseMs, this, [s = QPointer<QSslSocket>(socket), rest = block.mid(half)] {
    if (s)
      s->write(rest);
  });
}

void HttpServer::setKeepAliveMs(int ms) {
  // The timer is made once and reused: a new interval replaces the old one, and 0 or less leaves
  // it stopped.
  if (!m_keepAlive) {
    m_keepAlive = new QTimer(this);
    connect(m_keepAlive, &QTimer::timeout, this, [this] {
      for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        if (it->streaming)
          it.key()->write(": keep-alive\n\n");
    });
  }
  m_keepAlive->stop();
  if (ms > 0)
    m_keepAlive->start(ms);
}

void HttpServer::setEventSplit(int pauseMs, std::function<void()> firstHalfSent) {
  m_splitPauseMs = pauseMs;
  m_firstHalfSent = std::move(firstHalfSent);
}

} // namespace twa
