// The API server's speed test paths (tidewell-api, a real process over TLS,
// spoken to byte by byte): the download's size and its refusals, the upload
// counted and dropped on a connection that stays usable, the body limit
// said before the body is read, and the per-address rate limit.
#include "tests/support/apiprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using tw::test::ApiProcess;

namespace {

struct Answer {
  int status = 0;
  QHash<QByteArray, QByteArray> headers;
  qint64 bodyBytes = 0;
  QByteArray body;    // kept up to 64 KiB; the rest is only counted
  bool filler = true; // every body byte was the same printable filler
  QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One TLS connection to the server that sends raw requests and reads
// answers framed by their Content-Length.
class Client {
public:
  explicit Client(quint16 port) {
    QObject::connect(&m_socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), &m_socket,
                     [this] { m_socket.ignoreSslErrors(); });
    m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    m_socket.waitForEncrypted(10000);
  }
  bool connected() const { return m_socket.isEncrypted(); }
  void send(const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
      const qint64 n =
          m_socket.write(bytes.constData() + done, std::min<qint64>(1 << 20, bytes.size() - done));
      if (n < 0)
        return;
      done += n;
      while (m_socket.encryptedBytesToWrite() + m_socket.bytesToWrite() > (4 << 20))
        if (!m_socket.waitForBytesWritten(10000))
          return;
    }
    m_socket.flush();
  }
  // The next answer, or status 0 when none came whole within the time.
  Answer read(int timeoutMs = 30000) {
    Answer a;
    QElapsedTimer t;
    t.start();
    qsizetype end = -1;
    while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
      if (!more(t, timeoutMs))
        return {};
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);
    a.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0)
        a.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qint64 length = a.headers.value("content-length").toLongLong();
    while (a.bodyBytes < length) {
      if (m_buffer.isEmpty() && !more(t, timeoutMs))
        return {};
      const QByteArray piece = m_buffer.left(length - a.bodyBytes);
      m_buffer.remove(0, piece.size());
      a.bodyBytes += piece.size();
      if (a.body.size() < 65536)
        a.body += piece.left(65536 - a.body.size());
      if (a.filler)
        for (const char c : piece)
          if (c != piece.front() || c < 0x20 || c > 0x7e) {
            a.filler = false;
            break;
          }
    }
    return a;
  }
  bool closedByServer(int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (m_socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeoutMs)
      m_socket.waitForReadyRead(100);
    return m_socket.state() != QAbstractSocket::ConnectedState;
  }

private:
  bool more(const QElapsedTimer& t, int timeoutMs) {
    while (t.elapsed() < timeoutMs) {
      if (m_socket.bytesAvailable() > 0 || m_socket.waitForReadyRead(200)) {
        m_buffer += m_socket.readAll();
        return true;
      }
      if (m_socket.state() != QAbstractSocket::ConnectedState)
        return false;
    }
    return false;
  }
  QSslSocket m_socket;
  QByteArray m_buffer;
};

QByteArray get(const QByteArray& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

QByteArray uploadHead(qint64 length) {
  return "POST /v1/speedtest/up HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         QByteArray::number(length) + "\r\n\r\n";
}

} // namespace

class TstApiSpeedtest : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  std::unique_ptr<ApiProcess> m_api;
  int m_requests = 0; // the speed test requests made so far (the limit is per address)

  // A server of its own when the cases so far would reach the limit.
  ApiProcess& api(int more) {
    if (m_requests + more > 20) {
      m_api.reset();
      QDir(m_tmp.path() + "/data").removeRecursively();
      QDir().mkpath(m_tmp.path() + "/data");
      m_api = std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data");
      m_requests = 0;
    }
    m_requests += more;
    return *m_api;
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    QDir().mkpath(m_tmp.path() + "/data");
    m_api = std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data");
    QVERIFY(m_api->port != 0);
  }

  // The asked size, all filler, with no login; the bounds included.
  void downloadSendsTheAskedSize_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("default") << QByteArray() << qint64(6144) * 1024;
    QTest::newRow("smallest") << QByteArray("?kb=1") << qint64(1024);
    QTest::newRow("largest") << QByteArray("?kb=65536") << qint64(65536) * 1024;
    QTest::newRow("other parameters") << QByteArray("?x=1&kb=100&y=2") << qint64(100) * 1024;
  }
  void downloadSendsTheAskedSize() {
    QFETCH(QByteArray, query);
    QFETCH(qint64, bytes);
    Client c(api(1).port);
    QVERIFY(c.connected());
    c.send(get("/v1/speedtest/down" + query));
    const Answer a = c.read(120000);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.headers.value("content-length").toLongLong(), bytes);
    QCOMPARE(a.headers.value("content-type"), QByteArray("application/octet-stream"));
    QCOMPARE(a.bodyBytes, bytes);
    QVERIFY(a.filler);
  }

  // Sizes outside 1..65536 KiB and wrong methods are refused in words.
  void downloadRefusals_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("zero") << get("/v1/speedtest/down?kb=0") << 422;
    QTest::newRow("too large") << get("/v1/speedtest/down?kb=65537") << 422;
    QTest::newRow("huge") << get("/v1/speedtest/down?kb=99999999999999999999") << 422;
    QTest::newRow("negative") << get("/v1/speedtest/down?kb=-5") << 422;
    QTest::newRow("not a number") << get("/v1/speedtest/down?kb=abc") << 422;
    QTest::newRow("empty") << get("/v1/speedtest/down?kb=") << 422;
    QTest::newRow("post to the download") << uploadHead(0).replace("/up", "/down") << 405;
    QTest::newRow("get of the upload") << get("/v1/speedtest/up") << 405;
  }
  void downloadRefusals() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    Client c(api(1).port);
    QVERIFY(c.connected());
    c.send(request);
    const Answer a = c.read();
    QCOMPARE(a.status, status);
    QVERIFY2(!a.json().value("detail").toString().isEmpty(), a.body.constData());
  }

  // The upload is counted, not kept; the connection takes the next request
  // right after, also when it came in the same write as the body.
  void uploadIsCountedAndTheConnectionGoesOn() {
    Client c(api(3).port);
    QVERIFY(c.connected());
    const qint64 size = 9 * 1024 * 1024 + 7;
    c.send(uploadHead(size));
    c.send(QByteArray(size, 'Z') + get("/v1/speedtest/down?kb=2"));
    const Answer up = c.read(120000);
    QCOMPARE(up.status, 200);
    QCOMPARE(up.json().value("ok").toBool(), true);
    QCOMPARE(qint64(up.json().value("bytes").toDouble()), size);
    const Answer next = c.read();
    QCOMPARE(next.status, 200);
    QCOMPARE(next.bodyBytes, qint64(2048));
    c.send(uploadHead(0));
    const Answer empty = c.read();
    QCOMPARE(empty.status, 200);
    QCOMPARE(empty.json().value("bytes").toInt(-1), 0);
  }

  // A body above 64 MiB is refused as soon as its length is known.
  void oversizedUploadIsRefusedUpFront() {
    Client c(api(0).port);
    QVERIFY(c.connected());
    c.send(uploadHead(64LL * 1024 * 1024 + 1) + "ZZZZ");
    const Answer a = c.read();
    QCOMPARE(a.status, 413);
    QVERIFY(!a.json().value("detail").toString().isEmpty());
    QVERIFY(c.closedByServer());
  }

  // Twenty tests a minute per address; then a refusal in words, for both
  // directions.
  void rateLimitPerAddress() {
    ApiProcess& server = api(20);
    Client c(server.port);
    QVERIFY(c.connected());
    for (int i = 0; i < 20; ++i) {
      c.send(i % 2 ? uploadHead(3) + "ZZZ" : get("/v1/speedtest/down?kb=1"));
      QCOMPARE(c.read().status, 200);
    }
    for (const QByteArray& request : {get("/v1/speedtest/down?kb=1"), uploadHead(3) + "ZZZ"}) {
      c.send(request);
      const Answer a = c.read();
      QCOMPARE(a.status, 429);
      QVERIFY(!a.json().value("detail").toString().isEmpty());
    }
    // Other paths are not counted against it.
    c.send(get("/v1/latest"));
    QCOMPARE(c.read().status, 404);
  }

  void cleanupTestCase() { QCOMPARE(m_api->stop(), 0); }
};

QTEST_GUILESS_MAIN(TstApiSpeedtest)
#include "tst_api_speedtest.moc"
