#pragma once
// The API's paths: accounts, tokens, one-time codes by mail, profile,
// avatars, session uploads, the relay directory with a per-user relay key,
// the event stream that tells signed-in programs to sync, the release on
// offer for update, error reports and the speed test. Every answer but the
// stream, the installer and the speed test's download is JSON; every
// refusal carries a Portuguese `detail`.
#include "directory.h"
#include "http.h"
#include "release.h"
#include "store.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace twa {

struct ServiceOptions {
  QString mailDir;
  QByteArray masterKey;       // per-user relay keys; empty: no credential handed out
  qint64 accessTtlSecs = 900; // access tokens are short-lived
  qint64 refreshTtlSecs = 60LL * 24 * 3600;
  qint64 credentialTtlSecs = 24 * 3600;
  qint64 codeTtlSecs = 10 * 60;       // the window says "vale por 10 min"
  bool logRequests = false;           // one stderr line per request ("request: GET /v1/me")
  QString gameArtDir;                 // the catalogue's cover art; empty: none
  bool relaysFromDb = false;          // the relay list is the database's, not the directory file's
  QList<QHostAddress> trustedProxies; // load balancers whose X-Forwarded-For names the client
};

// Threads: handle() may run on several threads at once, each with its own
// Store (attachWorker); the publisher may be called from any of them. The
// setters are for before serving, except
// setDirectory and setRelease (a reload), which any thread may call.
class Service {
public:
  static constexpr int kMaxCodeTries = 5;
  static constexpr qint64 kMaxAvatarBytes = 4 * 1024 * 1024;
  static constexpr int kMaxSessionBytes = 16 * 1024;
  // Login: attempts per address, failures per account from one address, and
  // failures per account from everywhere, in a window. The owner at another
  // address is not locked out by someone guessing from one; guessing spread
  // over many addresses locks the account until the window ends or a
  // password reset (by the code mailed to the owner) lifts it.
  static constexpr int kLoginPerAddress = 30;
  static constexpr int kFailuresPerAccount = 5;
  static constexpr int kFailuresPerAccountEverywhere = 20;
  static constexpr qint64 kLoginWindowSecs = 300;
  // Registrations per address, and mails with a code (confirmation, reset)
  // per address and per e-mail address, in a window.
  static constexpr int kRegistrationsPerAddress = 20;
  static constexpr int kMailsPerAccount = 5;
  static constexpr int kMailsPerAddress = 20;
  static constexpr qint64 kMailWindowSecs = 3600;
  // Error reports: per installation and per address, in a window.
  static constexpr int kReportsPerDevice = 60;
  static constexpr int kReportsPerAddress = 200;
  static constexpr qint64 kReportWindowSecs = 600;
  static constexpr int kMaxReportBytes = 16 * 1024;
  static constexpr int kMaxReportMessage = 2000;
  static constexpr int kMaxReportContext = 4000;
  // Speed test: runs per address in a window, the download's size in KiB
  // (default and largest), the largest upload.
  static constexpr int kSpeedTestsPerAddress = 20;
  static constexpr qint64 kSpeedTestWindowSecs = 60;
  static constexpr int kSpeedDefaultKb = 6144;
  static constexpr int kSpeedMaxKb = 65536;
  static constexpr qint64 kMaxSpeedUploadBytes = 64LL * 1024 * 1024;
  // A database that failed a statement: the client is told to try again after.
  static constexpr qint64 kRetryAfterDatabaseSecs = 5;
  // Ended windows and expired tokens are removed this often.
  static constexpr qint64 kPruneEverySecs = 60;

  using Clock = std::function<qint64()>; // Unix seconds
  // Sends an event block to a user's open streams (HttpServer::kAllStreams:
  // everyone's).
  using Publisher = std::function<void(qint64 user, const QByteArray& block)>;

  Service(Store& store, Directory directory, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  HttpResponse handle(const HttpRequest& request);

  void setClock(Clock clock) { m_now = std::move(clock); }
  void setPublisher(Publisher publish) { m_publish = std::move(publish); }
  void setDirectory(Directory directory);
  void setRelease(Release release);
  // Work that may wait until after the answer (a mail), handed to a worker.
  void setDeferrer(std::function<void(std::function<void()>)> defer) { m_defer = std::move(defer); }
  // Tells every signed-in program to fetch the directory again.
  void notifyAll();

  // The one event the programs act on.
  static QByteArray syncEvent(const QString& reason);
  // Creates a verified account when none has this e-mail (the demo's).
  bool ensureAccount(const QString& email, const QString& password, QString& error);
  bool grantRole(const QString& email, const QString& role);

  static QString hashPassword(const QString& password);
  // Requests that keep a core busy for a while (a password hashed or
  // checked, an image decoded): kept to workers of their own.
  static bool heavyWork(const HttpRequest& request);
  // Makes `store` the calling worker thread's database connection for the
  // requests it handles, and passes on the events sent through it.
  void attachWorker(Store& store);
  // For HttpServer::setDroppedBodies: the speed test's upload is counted,
  // not kept.
  static qint64 droppedBodyLimit(const QByteArray& method, const QString& path);

private:
  Store& store_() const;
  Directory directory_() const;
  Release release_() const;
  void defer_(std::function<void()> work);
  HttpResponse route_(const HttpRequest& r);
  std::optional<User> bearer_(const HttpRequest& r);
  QJsonObject accountRecord_(const User& u);
  // Tokens for a login: a new one, or the next of `family`'s (a refresh).
  QJsonObject issueTokens_(const User& u, const QString& device, QString family = {});
  QHostAddress clientAddress_(const HttpRequest& r) const;
  bool rateLimited_(const QString& key, int max, qint64 windowSecs = kLoginWindowSecs);
  void remember_(const QString& key);
  void mail_(const QString& to, const QString& subject, const QString& text);
  QString newCode_(qint64 user, const QString& kind);

  HttpResponse register_(const QJsonObject& body, const HttpRequest& r);
  HttpResponse login_(const QJsonObject& body, const HttpRequest& r);
  HttpResponse refresh_(const QJsonObject& body);
  HttpResponse logout_(const QJsonObject& body);
  HttpResponse forgot_(const QJsonObject& body, const HttpRequest& r);
  // The mail limits of one more mail to `email` asked from r's address: the
  // refusal, or nothing (and the mail is counted).
  std::optional<HttpResponse> mailLimited_(const QString& email, const HttpRequest& r);
  HttpResponse reset_(const QJsonObject& body);
  HttpResponse avatar_(const User& u, const QJsonObject& body);
  HttpResponse servers_(const User& u);
  HttpResponse latest_(const HttpRequest& r);
  HttpResponse download_(const QString& platform);
  HttpResponse report_(const HttpRequest& r);
  HttpResponse speedTest_(const HttpRequest& r, bool upload);
  void notify_(qint64 user, const QString& reason);

  Store& m_store; // the constructor's thread's
  mutable std::mutex m_filesLock;
  Directory m_directory; // under m_filesLock
  Release m_release;     // under m_filesLock
  Publisher m_publish;
  std::function<void(std::function<void()>)> m_defer;
  ServiceOptions m_options;
  Clock m_now;
  std::atomic<qint64> m_lastPrune{0};
};

} // namespace twa
