// The API server's cover art path (tidewell-api, a real process over TLS):
// the images of its --gameart folder sent with their type and no login;
// hostile ids, links, folders, oversized files and other methods refused.
#include "tests/support/apiprocess.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using tw::test::ApiProcess;

namespace {

// What one request got back: the HTTP status, which stays 0 when the reply carries none, the
// Content-Type header and the raw body. detail() reads the "detail" string of a JSON object body
// and is empty when the body is no such object.
struct Answer {
  int status = 0;
  QByteArray type;
  QByteArray body;
  QString detail() const { return QJsonDocument::fromJson(body).object().value("detail").toString(); }
};

// A small real image in this format.
QByteArray image(const char* format) {
  // A 40 by 30 image of one colour, encoded by Qt; the bytes stay empty if the format cannot be
  // written, which initTestCase checks.
  QImage img(40, 30, QImage::Format_RGB32);
  img.fill(QColor(200, 60, 20));
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format);
  return bytes;
}

// True only when the file opened and every byte was written.
bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TstApiGameart : public QObject {
  Q_OBJECT
  QTemporaryDir m_tmp;
  std::unique_ptr<ApiProcess> m_api;
  QNetworkAccessManager m_net;
  QByteArray m_jpeg, m_png;

  // Sends any method to the server on loopback and blocks until the reply finishes or 20 seconds
  // pass; after a timeout the status stays 0, so the caller's comparison fails.
  Answer request(quint16 port, const QByteArray& method, const QString& path) {
    QNetworkRequest req(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port) + path));
    QNetworkReply* reply = m_net.sendCustomRequest(req, method);
    // The server's certificate is the one made in initTestCase, so TLS errors are ignored for this
    // reply.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
    QSignalSpy done(reply, &QNetworkReply::finished);
    // A reply already finished has emitted its signal, and waiting would only run out the time.
    if (!reply->isFinished())
      done.wait(20000);
    Answer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    a.body = reply->readAll();
    // The reply is freed once the event loop runs again, after its data has been read here.
    reply->deleteLater();
    return a;
  }

private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    const QString art = m_tmp.path() + "/art";
    // A directory named like an image, so the "folder" row asks for something that is no regular
    // file.
    QVERIFY(QDir().mkpath(art + "/folder.jpg"));
    QDir().mkpath(m_tmp.path() + "/data");
    m_jpeg = image("JPEG");
    m_png = image("PNG");
    QVERIFY(!m_jpeg.isEmpty() && !m_png.isEmpty());
    QVERIFY(write(art + "/730.jpg", m_jpeg));
    QVERIFY(write(art + "/roblox.png", m_png));
    QVERIFY(write(m_tmp.path() + "/outside.jpg", m_jpeg));
    // A symbolic link inside the folder that points to a real image outside it.
    QVERIFY(QFile::link(m_tmp.path() + "/outside.jpg", art + "/link.jpg"));
    // A valid JPEG followed by 2 MiB of padding, so the file is larger than 2 MiB.
    QVERIFY(write(art + "/big.jpg", m_jpeg + QByteArray(2 * 1024 * 1024, 'x')));
    // One server for all rows, given the certificate folder, its own data folder and the art
    // folder.
    m_api = std::make_unique<ApiProcess>(m_tmp.path(), m_tmp.path() + "/data", QStringList{"--gameart", art});
    QVERIFY(m_api->port != 0);
  }
  // The server is expected to exit with code 0.
  void cleanupTestCase() { QCOMPARE(m_api->stop(), 0); }

  // The file as it is, with the type of its extension, without a login.
  void sendsTheImage_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("png");
    QTest::newRow("jpeg") << "730" << QByteArray("image/jpeg") << false;
    QTest::newRow("png") << "roblox" << QByteArray("image/png") << true;
  }
  void sendsTheImage() {
    QFETCH(QString, id);
    QFETCH(QByteArray, type);
    QFETCH(bool, png);
    const Answer a = request(m_api->port, "GET", "/v1/gameart/" + id);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.type, type);
    // The body must match the file byte for byte, not a re-encoded copy.
    QCOMPARE(a.body, png ? m_png : m_jpeg);
    QVERIFY(!QImage::fromData(a.body).isNull());
  }

  // Refused in words: what is no plain id, what is not there, what is no
  // regular file of the folder, what is too large, what is no GET.
  void refusals_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("missing") << QByteArray("GET") << "/v1/gameart/570" << 404;
    QTest::newRow("upper case") << QByteArray("GET") << "/v1/gameart/ABC" << 422;
    QTest::newRow("dot") << QByteArray("GET") << "/v1/gameart/730.jpg" << 422;
    QTest::newRow("too long") << QByteArray("GET") << "/v1/gameart/" + QString(33, u'a') << 422;
    // %2F decodes to a slash, which would reach outside a plain id.
    QTest::newRow("encoded slash") << QByteArray("GET") << "/v1/gameart/x%2F730" << 422;
    QTest::newRow("empty") << QByteArray("GET") << "/v1/gameart/" << 404;
    QTest::newRow("link") << QByteArray("GET") << "/v1/gameart/link" << 404;
    QTest::newRow("folder") << QByteArray("GET") << "/v1/gameart/folder" << 404;
    // A plain id naming a regular file, refused only for its size.
    QTest::newRow("over 2 MiB") << QByteArray("GET") << "/v1/gameart/big" << 404;
    QTest::newRow("post") << QByteArray("POST") << "/v1/gameart/730" << 405;
  }
  void refusals() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    const Answer a = request(m_api->port, method, path);
    QCOMPARE(a.status, status);
    // Each refusal must explain itself in a JSON detail; on failure the body is printed.
    QVERIFY2(!a.detail().isEmpty(), a.body.constData());
  }

  // A server given no folder has no art.
  void withoutAFolderNothingIsServed() {
    QDir().mkpath(m_tmp.path() + "/data2");
    // A second server with no --gameart option and its own data folder.
    ApiProcess bare(m_tmp.path(), m_tmp.path() + "/data2");
    QVERIFY(bare.port != 0);
    const Answer a = request(bare.port, "GET", "/v1/gameart/730");
    QCOMPARE(a.status, 404);
    QVERIFY(!a.detail().isEmpty());
  }
};

QTEST_GUILESS_MAIN(TstApiGameart)
#include "tst_api_gameart.moc"
