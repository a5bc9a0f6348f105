// tidewell-api: the reference HTTPS API server of Tidewell (accounts, relay
// directory, session uploads, event stream, updates, error reports), for
// local demos, self-hosting and tests.
#include "http.h"
#include "metrics.h"
#include "opsserver.h"
#include "release.h"
#include "service.h"
#include "store.h"
#include "workerpool.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QThread>
#include <QTimer>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Exit status 2 for every startup error, so each check can end main() with a single return.
int fail(const QString& message) {
  std::fprintf(stderr, "tidewell-api: %s\n", qUtf8Printable(message));
  return 2;
}

// A socket pair: onSignal writes one byte to [1] and a notifier on the main thread reads [0]. Both
// stay -1 unless socketpair succeeds, and the handlers are installed only after that.
int g_signalPipe[2] = {-1, -1};

// Queue bounds of the worker pools: past them a request is refused at once
// (503) instead of waiting behind every other.
constexpr int kHeavyQueue = 256;
constexpr int kRequestQueue = 2048;
// The request pool has a fixed 4 workers, while the heavy pool gets one per available core.
constexpr int kRequestWorkers = 4;
// The database is asked this often whether it answers, for /healthz; an
// answer older than kHealthStaleSecs counts as none.
constexpr int kHealthCheckMs = 5000;
// Worked example: a ping answered at second 100 still counts as healthy at 115 (15 ≤ 15), but not
// at 116.
constexpr qint64 kHealthStaleSecs = 15;

bool parseHostPort(const QString& text, QHostAddress& host, quint16& port) {
  const qsizetype colon = text.lastIndexOf(u':');
  bool ok = false;
  const uint p = text.mid(colon + 1).toUInt(&ok);
  host = QHostAddress(text.left(colon));
  port = quint16(p);
  return colon > 0 && ok && p <= 65535 && !host.isNull();
}

// 'q' asks to stop, 'h' to reload the files.
void onSignal(int sig) {
  // Only write() is called here, since that can run inside a signal handler. Any signal other than
  // SIGHUP means stop, and if the write fails the signal is lost.
  const char c = sig == SIGHUP ? 'h' : 'q';
  [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

} // namespace

// The run takes one of three paths: publisher tools that touch no database, one-shot relay admin
// that needs only the database, or the full server. Each is decided before the next one's options
// are checked.
int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("tidewell-api");
  // A negative result is the only failure; libsodium returns 1 when it is already initialised.
  if (sodium_init() < 0)
    return fail("libsodium failed to initialise");

  QCommandLineParser p;
  p.setApplicationDescription(
      "Reference HTTPS API server of Tidewell: accounts, tokens, e-mail codes, avatars, session uploads and\n"
      "the relay directory with per-user relay keys. Prints \"listening on HOST:PORT\" once it serves.\n"
      "SIGTERM or SIGINT stops it; SIGHUP reloads the directory and the release and tells every\n"
      "signed-in program to sync.");
  p.addHelpOption();
  const QCommandLineOption listen("listen", "Address to serve on (default 127.0.0.1:8443; port 0 picks one).",
                                  "host:port", "127.0.0.1:8443");
  const QCommandLineOption cert("cert", "Server certificate chain (PEM).", "file");
  const QCommandLineOption key("key", "Private key of the certificate (PEM).", "file");
  const QCommandLineOption db(
      "db",
      "SQLite database file, created on first start; or, for several servers sharing one user base,\n"
      "postgresql://USER@HOST:PORT/DBNAME[?sslmode=require] (tables created on first start; the\n"
      "password from --db-password-file, TIDEWELL_DB_PASSWORD, PGPASSWORD or ~/.pgpass, never here).",
      "file|url", "tidewell-api.db");
  const QCommandLineOption dbPasswordFile("db-password-file",
                                          "PostgreSQL password: the first line of this file.", "file");
  const QCommandLineOption directory(
      "directory", "Relay directory (JSON file): the relays, the \"config\" and the \"matrix\".", "file");
  const QCommandLineOption relaysFromDb(
      "relays-from-db",
      "Serve the relays kept in the database (--add-relay) instead of the directory file's; the file's\n"
      "\"config\" and \"matrix\" still apply. Every server on one database serves the same list.");
  const QCommandLineOption addRelay(
      "add-relay",
      "Admin: add or replace a relay in the database, as a JSON object with id, name, region, host,\n"
      "port; signed-in programs are told to sync; then exit.",
      "json");
  const QCommandLineOption removeRelay("remove-relay",
                                       "Admin: remove the relay with this id from the "
                                       "database; then exit.",
                                       "id");
  const QCommandLineOption listRelays("list-relays", "Admin: print the database's relays, one JSON per "
                                                     "line; then exit.");
  const QCommandLineOption trustedProxy(
      "trusted-proxy",
      "Address of a load balancer in front of this server: its requests count against the per-address\n"
      "limits as the last X-Forwarded-For entry's address (repeatable).",
      "address");
  const QCommandLineOption master("master-key", "Relay master key (hex), as given to tidewell-relay.", "hex");
  const QCommandLineOption masterFile("master-key-file",
                                      "Relay master key (hex) read from this file instead (not shown in the\n"
                                      "process list).",
                                      "file");
  const QCommandLineOption mail("mail-dir", "Folder where e-mails are written, one file per message.", "dir");
  const QCommandLineOption account("account", "Create this verified account when missing.", "email:password");
  const QCommandLineOption grant("grant", "Give an account a role badge (admin, founder, partner, staff).",
                                 "email:role");
  const QCommandLineOption accessTtl("access-ttl", "Lifetime of access tokens.", "seconds", "900");
  const QCommandLineOption gameArt(
      "gameart", "Folder of the game catalogue's cover art (<id>.jpg, .png, .webp).", "dir");
  const QCommandLineOption logRequests("log-requests", "Print one line per request to stderr.");
  const QCommandLineOption metricsAt(
      "metrics",
      "Serve GET /healthz and GET /metrics (Prometheus text) in plain HTTP on this address, meant\n"
      "for a local or private one (port 0 picks one; prints \"metrics on HOST:PORT\").",
      "host:port");
  const QCommandLineOption release("release", "Release manifest offered for update (JSON file).", "file");
  const QCommandLineOption keepAlive("keepalive", "Comment line on every event stream this often.", "seconds",
                                     "25");
  const QCommandLineOption splitEvents(
      "split-events",
      "Testing: write each event in two halves this far apart (prints when the first is out).", "ms");
  const QCommandLineOption newKey(
      "new-release-key",
      "Publisher: write a new Ed25519 signing key to this file (owner-only) and print\n"
      "its public key in hex (the client's TW_UPDATE_PUBKEY), then exit.",
      "file");
  const QCommandLineOption sign(
      "sign-release",
      "Publisher: print the Base64 signature of this installer's SHA-256 digest (the\n"
      "manifest's \"sig\") made with --release-key, then exit.",
      "installer");
  const QCommandLineOption signKey("release-key", "Publisher: the signing key file for --sign-release.",
                                   "file");
  p.addOptions({listen,   cert,        key,         db,           dbPasswordFile, directory,   relaysFromDb,
                addRelay, removeRelay, listRelays,  master,       masterFile,     mail,        account,
                grant,    accessTtl,   logRequests, release,      keepAlive,      splitEvents, newKey,
                sign,     signKey,     gameArt,     trustedProxy, metricsAt});
  // Handles --help and unknown options by exiting the process here.
  p.process(app);

  // Runs before the database, certificate and listen address are checked, so signing needs none of
  // them. Without --release-key, signRelease gets an empty path and refuses.
  if (p.isSet(newKey))
    return twa::newReleaseKey(p.value(newKey)) ? 0 : 2;
  if (p.isSet(sign))
    return twa::signRelease(p.value(signKey), p.value(sign)) ? 0 : 2;

  twa::DatabaseConfig dbConfig;
  QString error;
  if (!twa::parseDatabase(p.value(db), p.value(dbPasswordFile), dbConfig, error))
    return fail(error);
  twa::Store store;
  // Any admin option makes this a one-shot run: every add, then every remove, then one sync
  // notice, then the list, so the list shows this run's changes. The first failure exits with 2
  // and leaves earlier changes stored.
  if (p.isSet(addRelay) || p.isSet(removeRelay) || p.isSet(listRelays)) {
    if (!store.open(dbConfig, error))
      return fail(QStringLiteral("database: ") + error);
    for (const QString& text : p.values(addRelay)) {
      qint64 id = 0;
      QJsonObject relay;
      if (!twa::parseRelay(text.toUtf8(), relay, id, error))
        return fail(QStringLiteral("--add-relay: ") + error);
      if (!store.putRelay(id, relay))
        return fail(QStringLiteral("--add-relay: the database refused it"));
    }
    for (const QString& text : p.values(removeRelay)) {
      bool ok = false;
      // An id that is not a number and an id the database lacks are reported the same way.
      const qint64 id = text.toLongLong(&ok);
      if (!ok || !store.removeRelay(id))
        return fail(QStringLiteral("--remove-relay %1: no such relay").arg(text));
    }
    if (p.isSet(addRelay) || p.isSet(removeRelay))
      store.send(twa::HttpServer::kAllStreams, QStringLiteral("directory"));
    if (p.isSet(listRelays))
      for (const QJsonValue& v : store.relays())
        std::printf("%s\n", QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).constData());
    return 0;
  }

  const QString listenText = p.value(listen);
  QHostAddress host, metricsHost;
  quint16 port = 0, metricsPort = 0;
  if (!parseHostPort(listenText, host, port))
    return fail(QStringLiteral("--listen needs host:port"));
  if (p.isSet(metricsAt) && !parseHostPort(p.value(metricsAt), metricsHost, metricsPort))
    return fail(QStringLiteral("--metrics needs host:port"));

  // isSet is checked before open, so a missing option never opens a QFile with an empty name.
  QFile certFile(p.value(cert)), keyFile(p.value(key));
  if (!p.isSet(cert) || !p.isSet(key) || !certFile.open(QIODevice::ReadOnly) ||
      !keyFile.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("--cert and --key must name readable PEM files"));
  const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
  const QByteArray keyPem = keyFile.readAll();
  // The key is tried as RSA and then as EC; a key readable as neither is refused with the same
  // message as a certificate that cannot be read.
  QSslKey privateKey(keyPem, QSsl::Rsa, QSsl::Pem);
  if (privateKey.isNull())
    privateKey = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
  if (chain.isEmpty() || privateKey.isNull())
    return fail(QStringLiteral("the certificate or its key could not be read"));

  twa::ServiceOptions options;
  options.mailDir = p.value(mail);
  options.logRequests = p.isSet(logRequests);
  options.gameArtDir = p.value(gameArt);
  bool ttlOk = false;
  // "900" gives 900 s, while "0", "-5" or "15m" are refused.
  options.accessTtlSecs = p.value(accessTtl).toLongLong(&ttlOk);
  if (!ttlOk || options.accessTtlSecs <= 0)
    return fail(QStringLiteral("--access-ttl needs a positive number of seconds"));
  options.relaysFromDb = p.isSet(relaysFromDb);
  for (const QString& proxy : p.values(trustedProxy)) {
    const QHostAddress address(proxy);
    if (address.isNull())
      return fail(QStringLiteral("--trusted-proxy needs an IP address, not %1").arg(proxy));
    options.trustedProxies << address;
  }
  if (p.isSet(master) || p.isSet(masterFile)) {
    // When both options are given, the file wins: hex starts as --master-key and is replaced. Only
    // the file's first line is used, trimmed, and 16 bytes means at least 32 hex digits.
    QByteArray hex = p.value(master).toLatin1();
    if (p.isSet(masterFile)) {
      QFile f(p.value(masterFile));
      if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("--master-key-file: %1").arg(f.errorString()));
      hex = f.readLine(4096).trimmed();
    }
    options.masterKey = QByteArray::fromHex(hex);
    if (options.masterKey.size() < 16)
      return fail(QStringLiteral("--master-key needs at least 16 bytes in hex"));
  }

  // Without --directory, the service starts with an empty Directory.
  twa::Directory dir;
  if (p.isSet(directory)) {
    if (!twa::loadDirectory(p.value(directory), dir, error))
      return fail(error);
  }

  twa::Release offered;
  if (p.isSet(release)) {
    if (!twa::loadRelease(p.value(release), offered, error))
      return fail(error);
  }
  bool keepAliveOk = false;
  const int keepAliveSecs = p.value(keepAlive).toInt(&keepAliveOk);
  // The upper bound keeps keepAliveSecs * 1000 within int; 0 is accepted.
  if (!keepAliveOk || keepAliveSecs < 0 || keepAliveSecs > 3600)
    return fail(QStringLiteral("--keepalive needs 0 to 3600 seconds"));

  // Opened only after every option has passed its checks, so a bad option never creates the SQLite
  // file.
  if (!store.open(dbConfig, error))
    return fail(QStringLiteral("database: ") + error);
  twa::Service service(store, dir, options);
  QTimer databaseCheck;
  // The timer runs only for PostgreSQL; a SQLite store gets no periodic check.
  if (store.postgres()) {
    QObject::connect(&databaseCheck, &QTimer::timeout, &app, [&store] { store.check(); });
    databaseCheck.start(15000);
  }
  service.setRelease(offered);
  for (const QString& a : p.values(account)) {
    const qsizetype sep = a.indexOf(u':');
    if (sep <= 0 || !service.ensureAccount(a.left(sep), a.mid(sep + 1), error))
      return fail(QStringLiteral("--account %1: %2").arg(a.left(std::max<qsizetype>(sep, 0)), error));
  }
  for (const QString& g : p.values(grant)) {
    const qsizetype sep = g.lastIndexOf(u':');
    if (sep <= 0 || !service.grantRole(g.left(sep), g.mid(sep + 1)))
      return fail(QStringLiteral("--grant %1: no such account").arg(g));
  }

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(privateKey);
  // Clients are not asked for certificates; accounts use tokens instead.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  // TLS 1.2 only with forward-secret key exchange and AEAD encryption; TLS
  // 1.3's suites, all of that kind, stay as they are.
  QList<QSslCipher> ciphers;
  // TLS 1.3 suites are kept as a group. Among TLS 1.2 suites, only ECDH/DH key exchange with GCM
  // or CHACHA20 passes, and suites of older protocols are dropped.
  for (const QSslCipher& c : QSslConfiguration::supportedCiphers()) {
    if (c.protocol() == QSsl::TlsV1_3) {
      ciphers.append(c);
      continue;
    }
    if (c.protocol() != QSsl::TlsV1_2)
      continue;
    const QString kx = c.keyExchangeMethod(), enc = c.encryptionMethod();
    if ((kx == QLatin1String("ECDH") || kx == QLatin1String("DH")) &&
        (enc.contains(QLatin1String("GCM")) || enc.contains(QLatin1String("CHACHA20"))))
      ciphers.append(c);
  }
  // The backend's default list stays when the filter matched nothing.
  if (!ciphers.isEmpty())
    tls.setCiphers(ciphers);

  // Avatars travel as Base64 inside JSON: 4 MiB of image is about 5.6 MB.
  twa::HttpServer server(nullptr, 6 * 1024 * 1024);
  if (options.logRequests)
    server.setConnectionLog([](qint64 bytes) {
      std::fprintf(stderr, "connection closed after %lld request bytes\n", static_cast<long long>(bytes));
      std::fflush(stderr);
    });
  if (options.logRequests)
    server.setStreamLog([](qint64) {
      // Requests are answered on workers: this line, not the request's,
      // says when a notice reaches the stream.
      std::fprintf(stderr, "event stream opened\n");
      std::fflush(stderr);
    });
  server.setDroppedBodies(&twa::Service::droppedBodyLimit);
  // The --trusted-proxy addresses go to the server as unlimited peers, the same list the service
  // gets in options.trustedProxies.
  server.setUnlimitedPeers(options.trustedProxies);
  // Events may come from a worker (SQLite) or the database's notification
  // (PostgreSQL): the streams are written on this thread.
  service.setPublisher([&server](qint64 user, const QByteArray& block) {
    // Queued to the server's thread; user and block are captured by value because the caller's
    // copies may be gone by the time it runs.
    QMetaObject::invokeMethod(
        &server, [&server, user, block] { server.publish(user, block); }, Qt::QueuedConnection);
  });

  // What the workers' jobs write to, declared before the pools so that it
  // outlives a job still running when they stop.
  twa::ApiMetrics metrics;
  // Starts at 0, so /healthz reports unhealthy until the first ping succeeds.
  std::atomic<qint64> healthyAt{0};
  // Declared after the server: they stop (and no reply reaches it) before
  // it goes.
  twa::WorkerPool heavyPool(QThread::idealThreadCount(), kHeavyQueue);
  twa::WorkerPool requestPool(kRequestWorkers, kRequestQueue);
  const auto attach = [&service](twa::Store& s) { service.attachWorker(s); };
  // Each pool opens its own database connections from dbConfig and hands each worker's Store to
  // the service; a failure exits before anything listens.
  if (!heavyPool.start(dbConfig, attach, error) || !requestPool.start(dbConfig, attach, error))
    return fail(QStringLiteral("database: ") + error);
  // Work deferred by the service goes to the request pool; when that queue is full, it runs at
  // once on the calling thread instead.
  service.setDeferrer([&requestPool](std::function<void()> work) {
    if (!requestPool.submit([work](twa::Store&) { work(); }))
      work(); // a full queue: done now, on the worker that asked
  });
  server.setAsyncHandler([&](const twa::HttpRequest& r, twa::HttpServer::Reply reply) {
    const auto started = std::chrono::steady_clock::now();
    // The start time is taken when the request arrives, so queue wait counts toward latency. The
    // route label is computed now, and busy replies are counted too.
    auto done = [&metrics, route = twa::ApiMetrics::routeOf(r.path), started,
                 reply = std::move(reply)](twa::HttpResponse response) {
      metrics.request(route, response.status,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      reply(std::move(response));
    };
    // Password hashing and image decoding have workers of their own: a
    // burst of logins waits for them while every other request goes on.
    twa::WorkerPool& pool = twa::Service::heavyWork(r) ? heavyPool : requestPool;
    // The request is copied into the job. The worker's Store argument is not used; the service
    // works with the stores given to attachWorker.
    if (!pool.submit([&service, r, done](twa::Store&) { done(service.handle(r)); })) {
      twa::HttpResponse busy;
      busy.status = 503;
      busy.body =
          QJsonDocument(QJsonObject{{"detail", "O servidor está ocupado. Tente de novo em instantes."}})
              .toJson(QJsonDocument::Compact);
      // Tells the client to retry after 2 seconds.
      busy.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("2")});
      done(std::move(busy));
    }
  });

  QTimer healthCheck;
  // The ping goes through the request pool's queue; if that queue is full, submit fails and
  // healthyAt ages, so a saturated pool also turns /healthz to 503 after 15 s.
  const auto checkHealth = [&requestPool, &healthyAt] {
    requestPool.submit([&healthyAt](twa::Store& s) {
      if (s.ping())
        healthyAt = QDateTime::currentSecsSinceEpoch();
    });
  };
  // Always connected, but started only with --metrics.
  QObject::connect(&healthCheck, &QTimer::timeout, &app, checkHealth);
  std::unique_ptr<twa::OpsServer> ops;
  if (p.isSet(metricsAt)) {
    // Runs one check now so /healthz need not wait the first 5 s.
    checkHealth();
    healthCheck.start(kHealthCheckMs);
    // ops is declared after the pools, metrics and server and is destroyed first, so its callbacks
    // never outlive what they read.
    ops = std::make_unique<twa::OpsServer>(
        [&] {
          return metrics.render(
              {server.connectionCount(),
               server.streamCount(),
               {{"heavy", heavyPool.threads(), heavyPool.busy(), heavyPool.queued()},
                {"request", requestPool.threads(), requestPool.busy(), requestPool.queued()}}});
        },
        [&healthyAt] { return QDateTime::currentSecsSinceEpoch() - healthyAt.load() <= kHealthStaleSecs; });
    const quint16 bound = ops->listen(metricsHost, metricsPort);
    if (!bound)
      return fail(QStringLiteral("cannot serve metrics on %1").arg(p.value(metricsAt)));
    // Prints the bound port, which differs from the requested one when 0 was given.
    std::printf("metrics on %s:%u\n", qUtf8Printable(metricsHost.toString()), unsigned(bound));
    std::fflush(stdout);
  }
  server.setKeepAliveMs(keepAliveSecs * 1000);
  if (p.isSet(splitEvents))
    server.setEventSplit(p.value(splitEvents).toInt(), [] {
      std::fprintf(stderr, "events: first half sent\n");
      std::fflush(stderr);
    });
  // Listening starts last, after every setting, so the "listening on" line means the server is
  // fully configured.
  if (!server.listen(host, port, tls))
    return fail(QStringLiteral("cannot listen on %1: %2").arg(listenText, server.errorString()));
  std::printf("listening on %s:%u\n", qUtf8Printable(host.toString()), unsigned(server.port()));
  std::fflush(stdout);

  // If socketpair fails, no handlers are installed and the default actions stay, so SIGTERM ends
  // the process without app.exec() returning.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] {
      char c = 0;
      // A failed read or any byte other than 'h' stops the event loop.
      if (::read(g_signalPipe[0], &c, 1) != 1 || c != 'h') {
        QCoreApplication::quit();
        return;
      }
      QString reloadError;
      twa::Directory newDir;
      twa::Release newRelease;
      // Both files are loaded into fresh objects first; if either fails, neither is swapped and
      // the service keeps the old ones. An option that was not set yields an empty object, as at
      // startup.
      if (p.isSet(directory) && !twa::loadDirectory(p.value(directory), newDir, reloadError))
        std::fprintf(stderr, "reload: %s (kept the old files)\n", qUtf8Printable(reloadError));
      else if (p.isSet(release) && !twa::loadRelease(p.value(release), newRelease, reloadError))
        std::fprintf(stderr, "reload: %s (kept the old files)\n", qUtf8Printable(reloadError));
      else {
        service.setDirectory(newDir);
        service.setRelease(newRelease);
        service.notifyAll();
        std::fprintf(stderr, "reloaded; %d event streams told to sync\n", server.streamCount());
      }
      std::fflush(stderr);
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGHUP, onSignal);
  }
  // When this returns, locals are destroyed in reverse order: ops, then the pools (their workers
  // stop), then metrics, then the server.
  return app.exec();
}
