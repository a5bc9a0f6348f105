// The API server under a burst of logins: the latency of a cheap signed-in
// GET (/v1/servers, one request at a time on a kept connection) alone and
// beside N logins that run back to back, and how many logins a second the
// server completes meanwhile. A real tidewell-api on loopback with SQLite;
// the logins come "through" a trusted balancer with an address each, so the
// per-address limits do not turn them into cheap refusals.
//
//   bench_api_load [concurrent logins, default 32] [seconds per phase, default 10]
#include "tests/support/apiprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString kEmail = QStringLiteral("carga@tidewell.test");
const QString kPassword = QStringLiteral("senha-de-carga-1");

QNetworkRequest request(const QString& base, const QString& path) {
  QNetworkRequest r(QUrl(base + path));
  r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  return r;
}

void trust(QNetworkReply* reply) {
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Logs in over and over on a manager of its own until told to stop.
class LoginLoop : public QObject {
public:
  LoginLoop(QString base, int index) : m_base(std::move(base)), m_index(index) {}
  void start() { next_(); }
  void stop() { m_stopping = true; }
  int done = 0, failed = 0;

private:
  void next_() {
    if (m_stopping)
      return;
    QNetworkRequest r = request(m_base, "/v1/login");
    ++m_sent;
    r.setRawHeader(
        "X-Forwarded-For",
        QStringLiteral("10.%1.%2.%3").arg(m_index).arg((m_sent >> 8) & 0xff).arg(m_sent & 0xff).toLatin1());
    QNetworkReply* reply =
        m_nam.post(r, QJsonDocument(QJsonObject{{"email", kEmail}, {"password", kPassword}}).toJson());
    trust(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
      reply->deleteLater();
      (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? done : failed)++;
      next_();
    });
  }

  QNetworkAccessManager m_nam;
  QString m_base;
  int m_index;
  int m_sent = 0;
  bool m_stopping = false;
};

// Cheap GETs one after the other for `ms`; their latencies in ms.
std::vector<double> cheapGets(QNetworkAccessManager& nam, const QString& base, const QByteArray& bearer,
                              int ms) {
  std::vector<double> out;
  QElapsedTimer phase;
  phase.start();
  while (phase.elapsed() < ms) {
    QNetworkRequest r = request(base, "/v1/servers");
    r.setRawHeader("Authorization", "Bearer " + bearer);
    QElapsedTimer t;
    t.start();
    QNetworkReply* reply = nam.get(r);
    trust(reply);
    while (!reply->isFinished())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double took = double(t.nsecsElapsed()) / 1e6;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
      out.push_back(took);
    else
      std::fprintf(stderr, "GET /v1/servers: %d\n",
                   reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    reply->deleteLater();
  }
  return out;
}

} // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int logins = argc > 1 ? std::max(1, atoi(argv[1])) : 32;
  const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
  QTemporaryDir tmp;
  if (!tmp.isValid() || !tw::test::makeServerCertificate(tmp.path()))
    return std::fprintf(stderr, "no certificate\n"), 1;
  QDir().mkpath(tmp.path() + "/data");
  tw::test::ApiProcess api(tmp.path(), tmp.path() + "/data",
                           {"--account", kEmail + ":" + kPassword, "--trusted-proxy", "127.0.0.1"});
  if (!api.port)
    return std::fprintf(stderr, "tidewell-api did not start\n"), 1;
  const QString base = api.base();

  QNetworkAccessManager nam;
  QNetworkReply* login =
      nam.post(request(base, "/v1/login"),
               QJsonDocument(QJsonObject{{"email", kEmail}, {"password", kPassword}}).toJson());
  trust(login);
  while (!login->isFinished())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  const QByteArray bearer =
      QJsonDocument::fromJson(login->readAll()).object().value("access_token").toString().toLatin1();
  if (bearer.isEmpty())
    return std::fprintf(stderr, "login failed\n"), 1;

  const auto idle = cheapGets(nam, base, bearer, seconds * 1000);
  std::printf("idle:          GET /v1/servers p50 %.1f ms  p99 %.1f ms  (%zu requests)\n",
              percentile(idle, 0.5), percentile(idle, 0.99), idle.size());

  std::vector<std::unique_ptr<LoginLoop>> loops;
  for (int i = 0; i < logins; ++i) {
    loops.push_back(std::make_unique<LoginLoop>(base, i + 1));
    loops.back()->start();
  }
  // The logins' queue fills first.
  QElapsedTimer warm;
  warm.start();
  while (warm.elapsed() < 2000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  int before = 0;
  for (const auto& l : loops)
    before += l->done;
  QElapsedTimer measured;
  measured.start();
  const auto busy = cheapGets(nam, base, bearer, seconds * 1000);
  const double secs = double(measured.elapsed()) / 1000;
  int after = 0, failed = 0;
  for (const auto& l : loops) {
    after += l->done;
    failed += l->failed;
    l->stop();
  }
  std::printf("%2d logins:     GET /v1/servers p50 %.1f ms  p99 %.1f ms  (%zu requests)\n", logins,
              percentile(busy, 0.5), percentile(busy, 0.99), busy.size());
  std::printf("               logins completed: %.1f/s (%d refused or failed in all)\n",
              (after - before) / secs, failed);
  return 0;
}
