#pragma once
// The one client of the product's HTTPS API for the user's login: JSON
// requests with Portuguese failures (ApiError), the access and refresh
// tokens and their refresh, the stored login (session.json, protected for
// this user where the platform can), the installation's device id, and the
// server directory it fetches. Calls are synchronous and made from worker
// threads; each call has its own network manager and event loop.
#include "apierror.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

class QNetworkReply;

namespace tw {

struct AccountSnapshot {
  QString accessToken;
  QString refreshToken;
  QByteArray relayKey;
  quint32 uid = 0;
  quint32 exp = 0;
  bool credentialPresent = false;
  bool directoryLoaded = false;
  QJsonObject account;
  QJsonObject matrix;
  QJsonObject config;
  QJsonArray servers;
};

class Account : public QObject {
  Q_OBJECT
public:
  static constexpr int kTimeoutMs = 15000;
  static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024; // no JSON answer is larger

  // `caPath` is the trust anchor the entry installs process-wide; the client
  // adds nothing to it.
  Account(const QString& apiBase, const QString& caPath = QString(), QObject* parent = nullptr);

  QString apiBase() const { return m_apiBase; }
  QString deviceId() const;
  QString sessionPath() const { return m_sessionPath; }

  // --- request core ---------------------------------------------------------------
  // "GET" and "DELETE" go without a body; any other method is a POST of
  // `body`. An empty token sends no Authorization header.
  QJsonObject call(const QString& method, const QString& path, const QJsonObject& body = {},
                   const QString& token = QString()) const;
  // The raw bytes of a GET (an image), at most `maxBytes`; throws ApiError.
  QByteArray fetch(const QString& path, qint64 maxBytes) const;
  // call() with the access token; a 401 refreshes the tokens once and repeats.
  QJsonObject withRefresh(const QString& method, const QString& path, const QJsonObject& body = {});

  QString accessToken() const;
  bool isLoggedIn() const;
  bool hasRefreshToken() const;
  void applyTokens(const QJsonObject& reply);
  // A new token pair for the stored refresh token; false without one, or
  // when the server refused (401/403 also forget it) or could not answer.
  bool refresh();
  AccountSnapshot snapshot() const;

  // The certificates this client accepts (test seam; the program's are
  // apiPins()).
  void setPins(QList<QByteArray> pins);
  QList<QByteArray> pins() const { return m_pins; }
  bool isPinnedPeer(QNetworkReply* reply) const;

  // --- account operations (throw ApiError) ------------------------------------------
  void login(const QString& email, const QString& password);
  void registerAccount(const QString& email, const QString& password, const QString& ref);
  void forgotPassword(const QString& email);
  void resetPassword(const QString& email, const QString& code, const QString& password);
  void sendVerify();
  void verifyEmail(const QString& code);
  void fetchMe();
  void rename(const QString& name);
  void uploadAvatar(const QByteArray& data, const QString& mime);
  void uploadSession(const QJsonObject& record);
  // Tells the server, swallowing every error (the local login is cleared by
  // clearLocal either way).
  void logoutRemote(const QString& refreshToken);
  // DELETE /v1/me; throws when the server did not confirm it.
  void deleteRemote();
  // Forgets the login and the directory (the installation's id stays).
  void clearLocal();

  // --- server directory --------------------------------------------------------------
  void fetchServers();
  // "name|region|host:port" per stored relay entry, in order.
  QStringList relayLines() const;

private:
  struct Exchange {
    int status = 0;
    QByteArray body;
    bool failed = false;
  };
  // One request with the pin rule and the time-out.
  Exchange exchange_(const QString& method, const QString& path, const QJsonObject& body,
                     const QString& token, qint64 maxBytes) const;
  void loadSession_();
  void saveSession_(); // with m_state held
  // Says once in the log how the login is kept here.
  void logStorage_(bool sealed);
  void deriveDeviceId_();

  QString m_apiBase;
  QString m_sessionPath;
  QList<QByteArray> m_pins;

  mutable QMutex m_state;
  QMutex m_refreshLock;
  QString m_deviceId, m_uuid;
  QString m_access, m_refresh;
  QJsonObject m_account;
  QByteArray m_relayKey;
  quint32 m_uid = 0, m_exp = 0;
  bool m_credentialPresent = false, m_directoryLoaded = false;
  bool m_storageLogged = false;
  QJsonArray m_servers;
  QJsonObject m_matrix, m_config;
};

} // namespace tw
