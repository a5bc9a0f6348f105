#pragma once
// The API server's database: users, tokens, one-time codes, uploaded
// sessions, avatars, error reports, rate-limit windows and the relay list.
// SQLite (one file created on first start) for a single server, PostgreSQL
// for several servers sharing one user base: everything a request needs lives
// here, none of it in one server's memory. Secrets are never stored as given:
// passwords as Argon2id strings, tokens and codes as SHA-256 digests.
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

class QSqlError;
class QSqlQuery;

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

// Where the database is: a SQLite file, or a PostgreSQL server.
struct DatabaseConfig {
  bool postgres = false;
  QString path; // SQLite file
  QString host; // PostgreSQL: host name, address or socket folder
  int port = 5432;
  QString name;
  QString user;
  QString password;
  QString options; // libpq options, "key=value;key=value" (sslmode, connect_timeout...)
};

// Reads `--db`: a file name, or postgresql://user@host:port/dbname[?sslmode=..]
// (also postgres://). A password in the text is refused (it would show in the
// process list): it comes from `passwordFile` (first line) or from the
// TIDEWELL_DB_PASSWORD environment variable, else libpq's own PGPASSWORD or
// ~/.pgpass. False with `error`.
bool parseDatabase(const QString& text, const QString& passwordFile, DatabaseConfig& out, QString& error);

class Store {
public:
  // Opens (creating when missing) the database and its tables; false with
  // `error`. Several servers may open one PostgreSQL database at once.
  bool open(const DatabaseConfig& config, QString& error);
  bool open(const QString& sqlitePath, QString& error);
  ~Store();

  bool postgres() const { return m_config.postgres; }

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

  // Tokens by the digest of their text. Each belongs to a family: the
  // login it was issued to, carried on by every refresh of that login.
  bool addToken(const QByteArray& digest, qint64 user, const QString& kind, const QString& device,
                qint64 expires, const QString& family);
  // The family a token was issued to, also after a refresh token was used
  // (until it would have expired); empty for an unknown token.
  QString tokenFamily(const QByteArray& digest);
  // Ends a login: every live token of the family.
  bool revokeFamily(const QString& family);
  // The user of an unexpired token of this kind.
  std::optional<qint64> tokenUser(const QByteArray& digest, const QString& kind, qint64 now);
  QString tokenDevice(const QByteArray& digest);
  bool deleteToken(const QByteArray& digest);
  // Removes the token and says whether this call removed it: of two servers
  // using one refresh token at once, one wins.
  bool takeToken(const QByteArray& digest);
  bool deleteUserTokens(qint64 user);

  // One-time codes (e-mail verification, password reset): one live code per
  // user and kind; a wrong try counts against it. Each check is one
  // statement, so tries on several servers at once are all counted.
  bool setCode(qint64 user, const QString& kind, const QByteArray& digest, qint64 expires);
  enum class CodeCheck { Ok, Wrong, Expired };
  CodeCheck useCode(qint64 user, const QString& kind, const QByteArray& digest, qint64 now, int maxTries);

  // Rate-limit windows: attempts recorded under a key, counted since a time.
  int attemptsSince(const QString& key, qint64 since);
  bool addAttempt(const QString& key, qint64 now);
  // Forgets the attempts of `key` and of every key that starts with `key`
  // followed by a blank.
  bool clearAttempts(const QString& key);
  // Forgets attempts and tokens that ended before `before`.
  void prune(qint64 before);

  bool addSession(qint64 user, const QJsonObject& record, qint64 now);
  QJsonObject sessionStats(qint64 user);

  bool addReport(const Report& report, qint64 now);

  // The relay list kept in the database, by id.
  QJsonArray relays();
  bool putRelay(qint64 id, const QJsonObject& relay);
  bool removeRelay(qint64 id);

  // Events for signed-in programs: every server on this database gets what
  // any of them sends (PostgreSQL LISTEN/NOTIFY; with SQLite only this one).
  void setListener(std::function<void(qint64 user, const QString& reason)> listener);
  void send(qint64 user, const QString& reason);
  // Whether the database answers a statement now.
  bool ping();
  // Opens the connection again when it was lost (run now and then, so that
  // events reach a server that has no request to serve).
  void check() { reconnect_(); }

  // How many statements have failed because the database could not do them
  // (unreachable, locked, full, ...); a statement refused by a constraint
  // (an e-mail or code already taken) is an answer, not a failure. A
  // request during which this grows was not served, whatever its handler
  // made of the missing row.
  quint64 failures() const { return m_failures; }

private:
  bool connect_(QString& error);
  bool exec_(QSqlQuery& q, const QString& sql, const QVariantList& binds);
  void noteFailure_(const QSqlError& error);
  bool reconnect_();
  void subscribe_();
  QSqlDatabase db_() const;

  DatabaseConfig m_config;
  QString m_connection;
  std::function<void(qint64, const QString&)> m_listener;
  quint64 m_failures = 0;
  QMetaObject::Connection m_notify;
};

} // namespace twa
