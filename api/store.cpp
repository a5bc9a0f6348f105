/*
 * Carries out the store's statements on a SQLite connection that each Store opens under a name of
 * its own. open registers that connection and runs the schema, and every other method prepares one
 * or a few bound statements on it and turns the rows into values. Users are always read through
 * one shared column list and readUser, so the two must keep the same column order. useCode and
 * setAvatar hold the steps that depend on each other; the rest are single statements whose failure
 * shows as false, zero, empty or nullopt.
 */
#include "store.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace twa {
namespace {

// Run in order on every open, and each table uses IF NOT EXISTS, so opening an existing file
// changes nothing. WAL lets readers on other connections go on while one writes. foreign_keys has
// to be on for each connection, or the ON DELETE CASCADE clauses would not remove a deleted user's
// tokens, codes, sessions and avatars.
const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA foreign_keys=ON",
    "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, pw TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '', avatar TEXT NOT NULL DEFAULT '', verified INTEGER NOT NULL DEFAULT 0,"
    " ref_code TEXT NOT NULL UNIQUE, referred_by INTEGER NOT NULL DEFAULT 0, roles TEXT NOT NULL DEFAULT '',"
    " created INTEGER NOT NULL DEFAULT (strftime('%s','now')))",
    "CREATE TABLE IF NOT EXISTS tokens (digest BLOB PRIMARY KEY, user INTEGER NOT NULL REFERENCES users(id)"
    " ON DELETE CASCADE, kind TEXT NOT NULL, device TEXT NOT NULL, expires INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS codes (user INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL, digest BLOB NOT NULL, expires INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (user, kind))",
    "CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY, user INTEGER NOT NULL REFERENCES users(id)"
    " ON DELETE CASCADE, record TEXT NOT NULL, dur_s INTEGER NOT NULL, saved_ms REAL NOT NULL, created "
    "INTEGER"
    " NOT NULL)",
    "CREATE TABLE IF NOT EXISTS avatars (id TEXT PRIMARY KEY, user INTEGER NOT NULL REFERENCES users(id)"
    " ON DELETE CASCADE, mime TEXT NOT NULL, data BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS reports (id INTEGER PRIMARY KEY, device TEXT NOT NULL, version TEXT NOT NULL,"
    " level TEXT NOT NULL, message TEXT NOT NULL, context TEXT NOT NULL, user INTEGER NOT NULL DEFAULT 0,"
    " created INTEGER NOT NULL)",
};

// Reads only the first row of an executed query. The indexes follow kUserColumns, so a column
// added there must be read here at the same position. With no row, the result is nullopt.
std::optional<User> readUser(QSqlQuery& q) {
  if (!q.next())
    return std::nullopt;
  User u;
  u.id = q.value(0).toLongLong();
  u.email = q.value(1).toString();
  u.passwordHash = q.value(2).toString();
  u.name = q.value(3).toString();
  u.avatar = q.value(4).toString();
  u.emailVerified = q.value(5).toBool();
  u.refCode = q.value(6).toString();
  u.referredBy = q.value(7).toLongLong();
  u.roles = q.value(8).toString();
  return u;
}

// Ends in a blank so that a WHERE clause can be appended directly.
const char* kUserColumns =
    "SELECT id, email, pw, name, avatar, verified, ref_code, referred_by, roles FROM users ";

} // namespace

bool Store::open(const QString& path, QString& error) {
  // A fresh UUID in the name keeps each Store's connection apart in Qt's connection registry.
  // Several Stores, one per worker thread, can then be open at once without one replacing another.
  m_connection = QStringLiteral("twa-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
  db.setDatabaseName(path);
  if (!db.open()) {
    error = db.lastError().text();
    return false;
  }
  QSqlQuery q(db);
  // Stops at the first statement that fails and leaves the connection open; m_connection is
  // already set, so the destructor still closes and removes it.
  for (const char* statement : kSchema)
    if (!q.exec(QString::fromLatin1(statement))) {
      error = q.lastError().text();
      return false;
    }
  return true;
}

Store::~Store() {
  // A Store that was never opened has no connection to remove.
  if (m_connection.isEmpty())
    return;
  // The database handle here is a temporary that is gone before removeDatabase runs, so no handle
  // to the connection is still held when it is removed.
  QSqlDatabase::database(m_connection, false).close();
  QSqlDatabase::removeDatabase(m_connection);
}

// Declares a query named q on this Store's connection and prepares sql with it. QStringLiteral
// needs a literal, so the user lookups, which append to kUserColumns, build their query by hand
// instead.
#define TWA_QUERY(q, sql)                                                                                    \
  QSqlQuery q(QSqlDatabase::database(m_connection, false));                                                  \
  q.prepare(QStringLiteral(sql))

std::optional<User> Store::userByEmail(const QString& email) {
  QSqlQuery q(QSqlDatabase::database(m_connection, false));
  q.prepare(QString::fromLatin1(kUserColumns) + QStringLiteral("WHERE email = ?"));
  q.addBindValue(email);
  // A failed statement and a missing user both give nullopt.
  return q.exec() ? readUser(q) : std::nullopt;
}

std::optional<User> Store::userById(qint64 id) {
  QSqlQuery q(QSqlDatabase::database(m_connection, false));
  q.prepare(QString::fromLatin1(kUserColumns) + QStringLiteral("WHERE id = ?"));
  q.addBindValue(id);
  return q.exec() ? readUser(q) : std::nullopt;
}

std::optional<User> Store::userByRefCode(const QString& code) {
  QSqlQuery q(QSqlDatabase::database(m_connection, false));
  q.prepare(QString::fromLatin1(kUserColumns) + QStringLiteral("WHERE ref_code = ?"));
  q.addBindValue(code);
  return q.exec() ? readUser(q) : std::nullopt;
}

qint64 Store::addUser(const QString& email, const QString& passwordHash, const QString& refCode,
                      qint64 referredBy) {
  TWA_QUERY(q, "INSERT INTO users (email, pw, ref_code, referred_by) VALUES (?, ?, ?, ?)");
  q.addBindValue(email);
  q.addBindValue(passwordHash);
  q.addBindValue(refCode);
  q.addBindValue(referredBy);
  // A clash with the UNIQUE email or ref_code column makes the insert fail, which gives 0, as any
  // other failure does.
  return q.exec() ? q.lastInsertId().toLongLong() : 0;
}

bool Store::setName(qint64 user, const QString& name) {
  TWA_QUERY(q, "UPDATE users SET name = ? WHERE id = ?");
  q.addBindValue(name);
  q.addBindValue(user);
  return q.exec();
}

bool Store::setPassword(qint64 user, const QString& passwordHash) {
  TWA_QUERY(q, "UPDATE users SET pw = ? WHERE id = ?");
  q.addBindValue(passwordHash);
  q.addBindValue(user);
  return q.exec();
}

bool Store::setVerified(qint64 user) {
  TWA_QUERY(q, "UPDATE users SET verified = 1 WHERE id = ?");
  q.addBindValue(user);
  return q.exec();
}

bool Store::grantRole(qint64 user, const QString& role) {
  const auto u = userById(user);
  if (!u)
    return false;
  // An empty roles column splits to no roles. A role already present returns true without writing
  // anything.
  QStringList roles = u->roles.split(u',', Qt::SkipEmptyParts);
  if (roles.contains(role))
    return true;
  roles << role;
  TWA_QUERY(q, "UPDATE users SET roles = ? WHERE id = ?");
  q.addBindValue(roles.join(u','));
  q.addBindValue(user);
  return q.exec();
}

// Replaces the user's avatar in one transaction: the old row is deleted, the new one inserted, and
// users.avatar pointed at its id. Each step runs only if the steps before it succeeded; otherwise
// the transaction is rolled back and the result is false.
bool Store::setAvatar(qint64 user, const QString& avatarId, const QString& mime, const QByteArray& data) {
  QSqlDatabase db = QSqlDatabase::database(m_connection, false);
  db.transaction();
  QSqlQuery q(db);
  q.prepare(QStringLiteral("DELETE FROM avatars WHERE user = ?"));
  q.addBindValue(user);
  bool ok = q.exec();
  q.prepare(QStringLiteral("INSERT INTO avatars (id, user, mime, data) VALUES (?, ?, ?, ?)"));
  q.addBindValue(avatarId);
  q.addBindValue(user);
  q.addBindValue(mime);
  q.addBindValue(data);
  ok = ok && q.exec();
  q.prepare(QStringLiteral("UPDATE users SET avatar = ? WHERE id = ?"));
  q.addBindValue(avatarId);
  q.addBindValue(user);
  ok = ok && q.exec();
  return ok ? db.commit() : (db.rollback(), false);
}

std::optional<QPair<QString, QByteArray>> Store::avatar(const QString& id) {
  TWA_QUERY(q, "SELECT mime, data FROM avatars WHERE id = ?");
  q.addBindValue(id);
  // An unknown id and a failed statement both give nullopt.
  if (!q.exec() || !q.next())
    return std::nullopt;
  return QPair<QString, QByteArray>(q.value(0).toString(), q.value(1).toByteArray());
}

bool Store::deleteUser(qint64 user) {
  TWA_QUERY(q, "DELETE FROM users WHERE id = ?");
  q.addBindValue(user);
  // True only when exactly one row went, so an unknown id gives false. The cascades take the
  // user's other rows with it.
  return q.exec() && q.numRowsAffected() == 1;
}

int Store::referralCount(qint64 user) {
  TWA_QUERY(q, "SELECT COUNT(*) FROM users WHERE referred_by = ?");
  q.addBindValue(user);
  // Also 0 when the statement fails.
  return q.exec() && q.next() ? q.value(0).toInt() : 0;
}

bool Store::addToken(const QByteArray& digest, qint64 user, const QString& kind, const QString& device,
                     qint64 expires) {
  TWA_QUERY(q, "INSERT INTO tokens (digest, user, kind, device, expires) VALUES (?, ?, ?, ?, ?)");
  q.addBindValue(digest);
  q.addBindValue(user);
  q.addBindValue(kind);
  q.addBindValue(device);
  q.addBindValue(expires);
  return q.exec();
}

std::optional<qint64> Store::tokenUser(const QByteArray& digest, const QString& kind, qint64 now) {
  // Expiry is compared strictly: a token whose expires equals now is already refused.
  TWA_QUERY(q, "SELECT user FROM tokens WHERE digest = ? AND kind = ? AND expires > ?");
  q.addBindValue(digest);
  q.addBindValue(kind);
  q.addBindValue(now);
  if (!q.exec() || !q.next())
    return std::nullopt;
  return q.value(0).toLongLong();
}

QString Store::tokenDevice(const QByteArray& digest) {
  // Matches the digest whatever the kind or expiry; empty when there is no such row.
  TWA_QUERY(q, "SELECT device FROM tokens WHERE digest = ?");
  q.addBindValue(digest);
  return q.exec() && q.next() ? q.value(0).toString() : QString();
}

bool Store::deleteToken(const QByteArray& digest) {
  TWA_QUERY(q, "DELETE FROM tokens WHERE digest = ?");
  q.addBindValue(digest);
  return q.exec();
}

bool Store::deleteUserTokens(qint64 user) {
  TWA_QUERY(q, "DELETE FROM tokens WHERE user = ?");
  q.addBindValue(user);
  return q.exec();
}

bool Store::setCode(qint64 user, const QString& kind, const QByteArray& digest, qint64 expires) {
  // INSERT OR REPLACE on the (user, kind) key keeps one code per user and kind: a new code
  // replaces the old one and resets its tries to 0.
  TWA_QUERY(q, "INSERT OR REPLACE INTO codes (user, kind, digest, expires, tries) VALUES (?, ?, ?, ?, 0)");
  q.addBindValue(user);
  q.addBindValue(kind);
  q.addBindValue(digest);
  q.addBindValue(expires);
  return q.exec();
}

// Checks in this order. A missing row, an expired code or one out of tries all answer Expired, and
// the last two also delete the row. A mismatched digest adds one try and answers Wrong. A match
// deletes the code, so it works once. With maxTries 5, after five Wrong answers tries is 5, so a
// sixth call answers Expired even with the right code.
Store::CodeCheck Store::useCode(qint64 user, const QString& kind, const QByteArray& digest, qint64 now,
                                int maxTries) {
  QSqlDatabase db = QSqlDatabase::database(m_connection, false);
  QSqlQuery q(db);
  q.prepare(QStringLiteral("SELECT digest, expires, tries FROM codes WHERE user = ? AND kind = ?"));
  q.addBindValue(user);
  q.addBindValue(kind);
  // A statement that fails is reported as Expired too, not as an outcome of its own.
  if (!q.exec() || !q.next())
    return CodeCheck::Expired;
  const QByteArray stored = q.value(0).toByteArray();
  const qint64 expires = q.value(1).toLongLong();
  const int tries = q.value(2).toInt();
  QSqlQuery u(db);
  if (expires <= now || tries >= maxTries) {
    u.prepare(QStringLiteral("DELETE FROM codes WHERE user = ? AND kind = ?"));
    u.addBindValue(user);
    u.addBindValue(kind);
    u.exec();
    return CodeCheck::Expired;
  }
  if (stored != digest) {
    u.prepare(QStringLiteral("UPDATE codes SET tries = tries + 1 WHERE user = ? AND kind = ?"));
    u.addBindValue(user);
    u.addBindValue(kind);
    u.exec();
    return CodeCheck::Wrong;
  }
  u.prepare(QStringLiteral("DELETE FROM codes WHERE user = ? AND kind = ?"));
  u.addBindValue(user);
  u.addBindValue(kind);
  u.exec();
  return CodeCheck::Ok;
}

bool Store::addSession(qint64 user, const QJsonObject& record, qint64 now) {
  // A field that is absent or not a number reads as -1 and counts as unknown.
  const double direct = record.value("direct_ms").toDouble(-1), relay = record.value("relay_ms").toDouble(-1);
  // Saved time is how much faster the relay was than the direct path, and only when both are known
  // and the relay was faster; otherwise 0. For example, direct_ms 80 with relay_ms 50 gives 30,
  // and with relay_ms 90 gives 0.
  const double saved = direct >= 0 && relay >= 0 && direct > relay ? direct - relay : 0;
  TWA_QUERY(q, "INSERT INTO sessions (user, record, dur_s, saved_ms, created) VALUES (?, ?, ?, ?, ?)");
  q.addBindValue(user);
  q.addBindValue(QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
  // A missing or negative duration is stored as 0.
  q.addBindValue(std::max(0, record.value("dur_s").toInt()));
  q.addBindValue(saved);
  q.addBindValue(now);
  return q.exec();
}

bool Store::addReport(const Report& r, qint64 now) {
  TWA_QUERY(q, "INSERT INTO reports (device, version, level, message, context, user, created)"
               " VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.addBindValue(r.device);
  q.addBindValue(r.version);
  q.addBindValue(r.level);
  q.addBindValue(r.message);
  q.addBindValue(r.context);
  q.addBindValue(r.user);
  q.addBindValue(now);
  return q.exec();
}

QJsonObject Store::sessionStats(qint64 user) {
  // NULLIF turns saved_ms of 0 into NULL, so AVG covers only the sessions where the relay was
  // faster; with none, COALESCE gives 0. A record without tx_bytes or rx_bytes adds 0 to the
  // traffic.
  TWA_QUERY(q, "SELECT COUNT(*), COALESCE(SUM(dur_s), 0), COALESCE(AVG(NULLIF(saved_ms, 0)), 0),"
               " COALESCE(SUM(COALESCE(json_extract(record, '$.tx_bytes'), 0) +"
               " COALESCE(json_extract(record, '$.rx_bytes'), 0)), 0) FROM sessions WHERE user = ?");
  q.addBindValue(user);
  // An empty object when the statement fails.
  if (!q.exec() || !q.next())
    return {};
  // Integer division truncates minutes and megabytes, and the average is rounded to one decimal:
  // 12345 seconds give 205 minutes, and 23.46 ms gives 23.5.
  return QJsonObject{{"sessions", q.value(0).toInt()},
                     {"minutes", q.value(1).toLongLong() / 60},
                     {"avg_saved_ms", qRound(q.value(2).toDouble() * 10) / 10.0},
                     {"traffic_mb", q.value(3).toLongLong() / (1024 * 1024)}};
}

} // namespace twa
