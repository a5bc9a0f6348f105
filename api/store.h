#pragma once
// The API server's database: users, tokens, one-time codes, uploaded
// sessions, avatars and error reports, in one SQLite file created on first start. Secrets
// are never stored as given: passwords as Argon2id strings, tokens and codes
// as SHA-256 digests.
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <optional>

namespace twa {

struct User {
  qint64 id = 0;
  QString email;
  QString passwordHash;
  QString name;
  QString avatar;
  bool emailVerified = false;
  QString refCode;
  qint64 referredBy = 0;
  QString roles; // comma-separated role badges granted by the operator
};

// A warning, error or crash a program in the field sent.
struct Report {
  QString device;
  QString version;
  QString level; // "warning", "error", "crash"
  QString message;
  QString context;
  qint64 user = 0; // 0 when sent without a login
};

class Store {
public:
  // Opens (creating when missing) the database file; false with `error`.
  bool open(const QString& path, QString& error);
  ~Store();

  std::optional<User> userByEmail(const QString& email);
  std::optional<User> userById(qint64 id);
  std::optional<User> userByRefCode(const QString& code);
  // The new user's id, 0 when the e-mail is taken.
  qint64 addUser(const QString& email, const QString& passwordHash, const QString& refCode,
                 qint64 referredBy);
  bool setName(qint64 user, const QString& name);
  bool setPassword(qint64 user, const QString& passwordHash);
  bool setVerified(qint64 user);
  bool setAvatar(qint64 user, const QString& avatarId, const QString& mime, const QByteArray& data);
  bool grantRole(qint64 user, const QString& role);
  std::optional<QPair<QString, QByteArray>> avatar(const QString& id); // mime, bytes
  bool deleteUser(qint64 user);
  int referralCount(qint64 user);

  // Tokens by the digest of their text.
  bool addToken(const QByteArray& digest, qint64 user, const QString& kind, const QString& device,
                qint64 expires);
  // The user of an unexpired token of this kind.
  std::optional<qint64> tokenUser(const QByteArray& digest, const QString& kind, qint64 now);
  QString tokenDevice(const QByteArray& digest);
  bool deleteToken(const QByteArray& digest);
  bool deleteUserTokens(qint64 user);

  // One-time codes (e-mail verification, password reset): one live code per
  // user and kind; a wrong try counts against it.
  bool setCode(qint64 user, const QString& kind, const QByteArray& digest, qint64 expires);
  enum class CodeCheck { Ok, Wrong, Expired };
  CodeCheck useCode(qint64 user, const QString& kind, const QByteArray& digest, qint64 now, int maxTries);

  bool addSession(qint64 user, const QJsonObject& record, qint64 now);
  QJsonObject sessionStats(qint64 user);

  bool addReport(const Report& report, qint64 now);

private:
  QString m_connection;
};

} // namespace twa
