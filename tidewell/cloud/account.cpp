/*
 * Turns the login API into blocking calls made from worker threads, and keeps the login state that
 * those calls read and replace under one mutex. Each request goes through exchange_, which applies
 * the certificate pins, a reply size cap and a time-out. call() and fetch() then turn failures
 * into ApiError with a Portuguese message. withRefresh retries once after a 401 by way of
 * refresh(), which is serialized by its own lock. Only the device uuid and the refresh token reach
 * disk, through saveSession_, which seals them for the user where os::protectForUser works.
 * loadSession_ reads them back at construction and makes a new uuid when none can be read.
 */
#include "account.h"

#include "pins.h"

#include "tidewell/core/datadir.h"
#include "tidewell/core/logareas.h"
#include "tidewell/os/protect.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QTimer>
#include <QUuid>

#include <utility>

namespace tw {
namespace {

// Message for a failure with no HTTP status at all, thrown with status 0 by call() and fetch().
const char* kNoConnection = "sem conexão com o servidor Tidewell";

// Anything that is not a JSON object, including empty or truncated bytes, gives an empty object,
// so callers read missing keys as empty values rather than failing.
QJsonObject parseObject(const QByteArray& bytes) {
  return QJsonDocument::fromJson(bytes).object();
}

std::vector<std::uint8_t> bytesOf(const QByteArray& b) {
  return {b.begin(), b.end()};
}

} // namespace

Account::Account(const QString& apiBase, const QString& caPath, QObject* parent)
    : QObject(parent), m_apiBase(apiBase), m_pins(apiPins()) {
  // The parameter is kept only for the signature; nothing here reads it.
  Q_UNUSED(caPath) // installed process-wide by the entry
  if (m_apiBase.endsWith(u'/'))
    m_apiBase.chop(1);
  // Only the path is fixed here; the folder is created when the session is first saved.
  m_sessionPath = dataDir() + QStringLiteral("/session.json");
  if (m_pins.isEmpty())
    qCInfo(lcCloud, "no certificate pins configured: the API's certificate is checked by validation alone");
  loadSession_();
}

QString Account::deviceId() const {
  QMutexLocker lock(&m_state);
  return m_deviceId;
}

void Account::setPins(QList<QByteArray> pins) {
  m_pins = std::move(pins);
}

bool Account::isPinnedPeer(QNetworkReply* reply) const {
  return tw::isPinnedPeer(reply, m_pins);
}

// Builds and runs one request synchronously on the calling thread, with a manager and event loop
// local to this call. It returns the status, the body and a failed flag rather than throwing, so
// that call() and fetch() can each choose their own error text.
Account::Exchange Account::exchange_(const QString& method, const QString& path, const QJsonObject& body,
                                     const QString& token, qint64 maxBytes) const {
  QNetworkRequest req(QUrl(m_apiBase + path));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  if (!token.isEmpty())
    req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QNetworkAccessManager manager;
  QNetworkReply* reply = nullptr;
  if (method == u"GET")
    reply = manager.get(req);
  else if (method == u"DELETE")
    reply = manager.deleteResource(req);
  else
    reply = manager.post(req, QJsonDocument(body).toJson(QJsonDocument::Indented));
  // Pins must be attached before the event loop runs so the TLS handshake is checked against them.
  pinReply(reply, m_pins);
  // A reply larger than the caller takes is cut off, not read into memory.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, maxBytes](qint64 received, qint64) {
                     // Progress is checked as data arrives, so a reply of 9 MiB against the 8 MiB
                     // cap is aborted partway instead of being buffered whole.
                     if (received > maxBytes)
                       reply->abort();
                   });
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  timeout.setTimerType(Qt::CoarseTimer);
  // The time-out aborts the reply, which then emits finished and ends the loop, so the wait never
  // runs past kTimeoutMs.
  QObject::connect(&timeout, &QTimer::timeout, reply, &QNetworkReply::abort);
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  timeout.start(kTimeoutMs);
  // A reply that finished before the loop started would never emit finished into it; this skips
  // the loop in that case.
  if (!reply->isFinished())
    loop.exec();
  Exchange out;
  // Status is 0 when no HTTP answer arrived (refused connection, pin failure, time-out abort).
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Reads one byte past the cap so an oversize body can be detected below instead of silently
  // truncated.
  out.body = reply->read(maxBytes + 1);
  // A successful transfer still counts as failed when it exceeded maxBytes; HTTP error statuses
  // also set error(), so 4xx and 5xx land here too.
  out.failed = reply->error() != QNetworkReply::NoError || out.body.size() > maxBytes;
  reply->deleteLater();
  return out;
}

QJsonObject Account::call(const QString& method, const QString& path, const QJsonObject& body,
                          const QString& token) const {
  const Exchange r = exchange_(method, path, body, token, kMaxReplyBytes);
  if (!r.failed)
    return parseObject(r.body);
  // Server-supplied detail text wins. Without it, a 500 becomes "erro do servidor (500)", and
  // status 0 becomes the no-connection text.
  const QJsonValue detail = parseObject(r.body).value("detail");
  if (detail.isString())
    throw ApiError(detail.toString().toStdString(), r.status);
  if (r.status != 0)
    throw ApiError(QStringLiteral("erro do servidor (%1)").arg(r.status).toStdString(), r.status);
  throw ApiError(kNoConnection, 0);
}

// Unlike call(), the body is returned raw and unparsed, and the caller sets the size limit.
QByteArray Account::fetch(const QString& path, qint64 maxBytes) const {
  const Exchange r = exchange_(QStringLiteral("GET"), path, {}, QString(), maxBytes);
  if (r.failed)
    throw ApiError(r.status ? QStringLiteral("erro do servidor (%1)").arg(r.status).toStdString()
                            : kNoConnection,
                   r.status);
  return r.body;
}

// Only a 401 triggers the retry, and only when refresh() actually got new tokens; any other
// status, or a failed refresh, rethrows the original error.
QJsonObject Account::withRefresh(const QString& method, const QString& path, const QJsonObject& body) {
  try {
    return call(method, path, body, accessToken());
  } catch (const ApiError& e) {
    if (e.status() != 401 || !refresh())
      throw;
  }
  // The second attempt reads the access token again, now replaced by refresh(); a second 401 here
  // propagates.
  return call(method, path, body, accessToken());
}

QString Account::accessToken() const {
  QMutexLocker lock(&m_state);
  return m_access;
}

bool Account::isLoggedIn() const {
  QMutexLocker lock(&m_state);
  return !m_access.isEmpty();
}

bool Account::hasRefreshToken() const {
  QMutexLocker lock(&m_state);
  return !m_refresh.isEmpty();
}

// Missing keys clear the matching fields, so a reply without a refresh_token also erases the
// stored one. saveSession_ runs with m_state still held, as it requires.
void Account::applyTokens(const QJsonObject& reply) {
  QMutexLocker lock(&m_state);
  m_access = reply.value("access_token").toString();
  m_refresh = reply.value("refresh_token").toString();
  m_account = reply.value("account").toObject();
  saveSession_();
}

// m_refreshLock lets only one refresh run at a time. The token and device id are copied under
// m_state and the lock is released before the network call, so other readers are not blocked for
// up to 15 s.
bool Account::refresh() {
  QMutexLocker serial(&m_refreshLock);
  QString token, device;
  {
    QMutexLocker lock(&m_state);
    token = m_refresh;
    device = m_deviceId;
  }
  if (token.isEmpty())
    return false;
  try {
    applyTokens(call(QStringLiteral("POST"), QStringLiteral("/v1/refresh"),
                     QJsonObject{{"refresh_token", token}, {"device_id", device}}));
    return true;
  } catch (const ApiError& e) {
    // Only an explicit rejection forgets the refresh token; a time-out or a 5xx keeps it for a
    // later try.
    if (e.status() == 401 || e.status() == 403) {
      QMutexLocker lock(&m_state);
      m_refresh.clear();
      saveSession_();
    }
    qCInfo(lcCloud, "token refresh failed (%d)", e.status());
    return false;
  }
}

// Copies every field under one lock, so callers get a consistent view without holding m_state.
AccountSnapshot Account::snapshot() const {
  QMutexLocker lock(&m_state);
  AccountSnapshot s;
  s.accessToken = m_access;
  s.refreshToken = m_refresh;
  s.relayKey = m_relayKey;
  s.uid = m_uid;
  s.exp = m_exp;
  s.credentialPresent = m_credentialPresent;
  s.directoryLoaded = m_directoryLoaded;
  s.account = m_account;
  s.matrix = m_matrix;
  s.config = m_config;
  s.servers = m_servers;
  return s;
}

// --- account operations ------------------------------------------------------------------

void Account::login(const QString& email, const QString& password) {
  // Tokens from the reply replace the current ones and the refresh token is written to disk.
  applyTokens(call(QStringLiteral("POST"), QStringLiteral("/v1/login"),
                   QJsonObject{{"email", email}, {"password", password}, {"device_id", deviceId()}}));
}

void Account::registerAccount(const QString& email, const QString& password, const QString& ref) {
  applyTokens(
      call(QStringLiteral("POST"), QStringLiteral("/v1/register"),
           QJsonObject{{"email", email}, {"password", password}, {"device_id", deviceId()}, {"ref", ref}}));
}

void Account::forgotPassword(const QString& email) {
  call(QStringLiteral("POST"), QStringLiteral("/v1/web/forgot"), QJsonObject{{"email", email}});
}

void Account::resetPassword(const QString& email, const QString& code, const QString& password) {
  call(QStringLiteral("POST"), QStringLiteral("/v1/web/reset"),
       QJsonObject{{"email", email}, {"code", code}, {"password", password}});
}

void Account::sendVerify() {
  call(QStringLiteral("POST"), QStringLiteral("/v1/me/send-verify"), {}, accessToken());
}

void Account::verifyEmail(const QString& code) {
  // Uses the current access token without the 401 retry; the profile is then reloaded through
  // withRefresh so the verified state shows up in m_account.
  call(QStringLiteral("POST"), QStringLiteral("/v1/me/verify"), QJsonObject{{"code", code}}, accessToken());
  fetchMe();
}

void Account::fetchMe() {
  const QJsonObject me = withRefresh(QStringLiteral("GET"), QStringLiteral("/v1/me"));
  QMutexLocker lock(&m_state);
  m_account = me;
}

void Account::rename(const QString& name) {
  withRefresh(QStringLiteral("POST"), QStringLiteral("/v1/name"), QJsonObject{{"name", name}});
}

void Account::uploadAvatar(const QByteArray& data, const QString& mime) {
  withRefresh(QStringLiteral("POST"), QStringLiteral("/v1/avatar"),
              QJsonObject{{"data", QString::fromLatin1(data.toBase64())}, {"mime", mime}});
}

void Account::uploadSession(const QJsonObject& record) {
  withRefresh(QStringLiteral("POST"), QStringLiteral("/v1/session"), record);
}

void Account::logoutRemote(const QString& refreshToken) {
  // No token means nothing to revoke, so no request is made.
  if (refreshToken.isEmpty())
    return;
  try {
    call(QStringLiteral("POST"), QStringLiteral("/v1/logout"),
         QJsonObject{{"refresh_token", refreshToken}, {"device_id", deviceId()}});
  } catch (const ApiError& e) {
    qCInfo(lcCloud, "logout not confirmed by the server (%d)", e.status());
  }
}

void Account::deleteRemote() {
  withRefresh(QStringLiteral("DELETE"), QStringLiteral("/v1/me"));
}

// m_deviceId and m_uuid are left as they are, so the saved session keeps the same uuid with an
// empty refresh token.
void Account::clearLocal() {
  QMutexLocker lock(&m_state);
  m_access.clear();
  m_refresh.clear();
  m_relayKey.clear();
  m_uid = m_exp = 0;
  m_credentialPresent = m_directoryLoaded = false;
  m_account = {};
  m_servers = {};
  m_matrix = {};
  m_config = {};
  saveSession_();
}

// --- server directory -------------------------------------------------------------------

void Account::fetchServers() {
  // A reply without a credential object gives an empty key and uid/exp of 0, yet both flags below
  // are still set to true.
  const QJsonObject reply = withRefresh(QStringLiteral("GET"), QStringLiteral("/v1/servers"));
  const QJsonObject cred = reply.value("credential").toObject();
  // The key arrives as hex text; invalid hex characters are skipped by fromHex rather than
  // rejected.
  const QByteArray key = QByteArray::fromHex(cred.value("key").toString().toLatin1());
  QMutexLocker lock(&m_state);
  m_relayKey = key;
  m_uid = quint32(cred.value("uid").toInteger());
  m_exp = quint32(cred.value("exp").toInteger());
  m_credentialPresent = true;
  m_directoryLoaded = true;
  m_servers = reply.value("servers").toArray();
  m_account = reply.value("account").toObject();
  m_matrix = reply.value("matrix").toObject();
  m_config = reply.value("config").toObject();
}

// Example: an entry with name "a", region "b", host "h" and port 7000 gives "a|b|h:7000". A
// missing port prints as 0.
QStringList Account::relayLines() const {
  QMutexLocker lock(&m_state);
  QStringList out;
  for (const QJsonValue& v : m_servers) {
    const QJsonObject s = v.toObject();
    out << s.value("name").toString() + u'|' + s.value("region").toString() + u'|' +
               s.value("host").toString() + u':' + QString::number(s.value("port").toInt());
  }
  return out;
}

// --- stored login -----------------------------------------------------------------------

void Account::deriveDeviceId_() {
  // The id depends on both the stored uuid and this machine's id, so copying session.json to
  // another machine yields a different device id.
  const QByteArray material = (m_uuid + u'|' + QString::fromStdString(os::machineId())).toUtf8();
  // The hex digest is 64 characters; keeping the first 32 gives a 128-bit id.
  m_deviceId =
      QString::fromLatin1(QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex().left(32));
}

// Reads at most 64 KiB. A sealed file ("blob" key) is base64-decoded and unsealed. If unsealing
// fails, the document becomes empty, which drops the refresh token and leads to a fresh uuid
// below.
void Account::loadSession_() {
  QMutexLocker lock(&m_state);
  QJsonObject doc;
  QFile f(m_sessionPath);
  if (f.open(QIODevice::ReadOnly)) {
    doc = parseObject(f.read(64 * 1024));
    logStorage_(doc.contains("blob"));
    if (doc.contains("blob")) {
      const QByteArray blob = QByteArray::fromBase64(doc.value("blob").toString().toLatin1());
      const auto plain = os::unprotectForUser(bytesOf(blob));
      doc = plain ? parseObject(
                        QByteArray(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size())))
                  : QJsonObject();
      if (!plain)
        qCWarning(lcCloud, "the stored login cannot be read by this user here; signing in again");
    }
  }
  m_uuid = doc.value("uuid").toString();
  // A file holding only a device_id key still supplies the uuid.
  if (m_uuid.isEmpty())
    m_uuid = doc.value("device_id").toString();
  m_refresh = doc.value("refresh_token").toString();
  if (!m_uuid.isEmpty())
    deriveDeviceId_();
  // Runs on a missing, unreadable or empty session, so every Account ends up with a device id that
  // is saved at once.
  if (m_deviceId.isEmpty()) {
    // Removing the dashes leaves 32 hex characters.
    m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(u'-');
    deriveDeviceId_();
    saveSession_();
  }
}

void Account::logStorage_(bool sealed) {
  // std::exchange returns the old flag, so only the first call, from either load or save, logs.
  if (std::exchange(m_storageLogged, true))
    return;
  if (sealed)
    qCInfo(lcCloud, "stored login: sealed with %s", os::protectionName().c_str());
  else
    qCInfo(lcCloud, "stored login: plain file, owner-only (%s does not answer here)",
           os::protectionName().c_str());
}

// Must be called with m_state held. The access token is never written, only the uuid and the
// refresh token.
void Account::saveSession_() {
  QDir().mkpath(QFileInfo(m_sessionPath).path());
  // Falls back to the device id when the uuid is empty, so the key is never written blank while an
  // id exists.
  const QByteArray inner = QJsonDocument(QJsonObject{{"uuid", m_uuid.isEmpty() ? m_deviceId : m_uuid},
                                                     {"refresh_token", m_refresh}})
                               .toJson(QJsonDocument::Compact);
  QByteArray out;
  const auto blob = os::protectForUser(bytesOf(inner));
  logStorage_(blob.has_value());
  // Sealed form: {"v":2,"blob":<base64>}. Without protection the inner JSON is written as it is,
  // which loadSession_ reads through the no-"blob" path.
  if (blob) {
    const QByteArray b(reinterpret_cast<const char*>(blob->data()), qsizetype(blob->size()));
    out = QJsonDocument(QJsonObject{{"v", 2}, {"blob", QString::fromLatin1(b.toBase64())}})
              .toJson(QJsonDocument::Indented);
  } else {
    out = inner;
  }
  QSaveFile f(m_sessionPath);
  // A file that cannot be opened leaves the old one in place and is not logged.
  if (!f.open(QIODevice::WriteOnly))
    return;
  // Owner-only before the file takes its name: never readable by others.
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(out);
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // never leaves a half-written session.
  if (!f.commit())
    qCWarning(lcCloud, "could not store the login: %s", qUtf8Printable(f.errorString()));
}

} // namespace tw
