/*
 * Answers the HTTP API. handle() watches the store's failure counter around route_. route_ sends
 * public paths (release, download, report, speed test, art, avatars, event stream) straight to
 * their handlers, then parses a POST body as a JSON object and dispatches the account endpoints,
 * most of which need a bearer access token. Accounts, tokens, one-use codes, rate-limit attempts
 * and change notices all go through a Store; store_() picks the calling thread's worker store when
 * attachWorker set one, else the main one. The directory and release are replaced under
 * m_filesLock and read as copies, and tokens and codes are stored only as SHA-256 digests.
 */
#include "service.h"

#include "avatarimage.h"
#include "gameart.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace twa {
namespace {

// Compact JSON body with the given status; every other response field keeps its HttpResponse
// default.
HttpResponse json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
  return r;
}

// Every refusal carries its message under the single key "detail".
HttpResponse refuse(int status, const QString& detail) {
  return json(status, QJsonObject{{"detail", detail}});
}

// A refusal the client may try again after `seconds` (429, 503).
HttpResponse retryLater(int status, const QString& detail, qint64 seconds) {
  HttpResponse r = refuse(status, detail);
  r.headers.append({QByteArrayLiteral("Retry-After"), QByteArray::number(seconds)});
  return r;
}

// Raw 32-byte SHA-256 of the UTF-8 text; tokens and codes are stored and looked up only by this
// digest, never in clear.
QByteArray digest(const QString& text) {
  return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// 32 random bytes as unpadded URL-safe Base64, 43 characters. Used whole for tokens and token
// families, and cut down for referral codes (first 8, upper-cased) and avatar ids (first 22).
QString randomToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  randombytes_buf(bytes.data(), size_t(bytes.size()));
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString normalisedEmail(const QJsonValue& v) {
  return v.toString().trimmed().toLower();
}

bool validEmail(const QString& email) {
  static const QRegularExpression re(QStringLiteral("^[^@\\s]{1,64}@[^@\\s]+\\.[^@\\s]+$"));
  return email.size() <= 254 && re.match(email).hasMatch();
}

bool validPassword(const QString& password) {
  // Counts UTF-16 code units of the QString, not bytes of the UTF-8 that gets hashed.
  return password.size() >= 8 && password.size() <= 128;
}

// The stored string carries its own algorithm, limits and salt, so no parameters are passed here;
// a mismatch or a malformed hash both give false.
bool verifyPassword(const QString& hash, const QString& password) {
  const QByteArray h = hash.toLatin1(), p = password.toUtf8();
  return crypto_pwhash_str_verify(h.constData(), p.constData(), quint64(p.size())) == 0;
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void putBe32(unsigned char* p, quint32 v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The relays derive the same key from their master key: HMAC-SHA-256(master,
// "tw-cred" || uid || exp), both big-endian.
QByteArray relayKey(const QByteArray& master, quint32 uid, quint32 exp) {
  // The 7 label bytes fill offsets 0 to 6, uid takes 7 to 10 and exp 11 to 14, which is exactly
  // the 15 bytes of the array.
  unsigned char msg[15] = {'t', 'w', '-', 'c', 'r', 'e', 'd'};
  putBe32(msg + 7, uid);
  putBe32(msg + 11, exp);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(master.constData()),
                              size_t(master.size()));
  crypto_auth_hmacsha256_update(&st, msg, sizeof msg);
  // 32 bytes; servers_ sends it as 64 hex characters.
  QByteArray key(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

} // namespace

// Checked against when no account has the e-mail, so that both refusals take
// one password check.
static const QString& dummyHash() {
  // Hashed once, on first use; C++ initialises the function-local static once even when threads
  // race to it.
  static const QString hash = Service::hashPassword(QStringLiteral("x-no-account"));
  return hash;
}

// m_now is the wall clock in whole seconds, and every expiry and rate-limit window is measured
// with it. The main store's listener turns each notice into a sync event for m_publish, and drops
// it while no publisher is set.
Service::Service(Store& store, Directory directory, ServiceOptions options)
    : m_store(store), m_directory(std::move(directory)), m_options(std::move(options)),
      m_now([] { return QDateTime::currentSecsSinceEpoch(); }) {
  m_store.setListener([this](qint64 user, const QString& reason) {
    if (m_publish)
      m_publish(user, syncEvent(reason));
  });
}

// The listener captures this, so it is cleared before the Service goes away.
Service::~Service() {
  m_store.setListener({});
}

namespace {
// Set by attachWorker for its own thread; threads that never call it fall back to m_store in
// store_().
thread_local Store* t_store = nullptr;
// Atomic because any thread may write a mail; it keeps two mails of one process in the same
// millisecond apart.
std::atomic<int> g_mailCounter{0};
} // namespace

// Has to run on the worker thread itself, since t_store is thread-local.
void Service::attachWorker(Store& store) {
  t_store = &store;
  // PostgreSQL hands a worker's events to every server's listening
  // connection, this one's included; SQLite's stay with the store that sent
  // them.
  if (!store.postgres())
    store.setListener([this](qint64 user, const QString& reason) {
      if (m_publish)
        m_publish(user, syncEvent(reason));
    });
}

Store& Service::store_() const {
  return t_store ? *t_store : m_store;
}

// Request threads take copies through directory_() and release_() while these replace the values,
// hence the shared lock.
void Service::setDirectory(Directory directory) {
  std::lock_guard lock(m_filesLock);
  m_directory = std::move(directory);
}

void Service::setRelease(Release release) {
  std::lock_guard lock(m_filesLock);
  m_release = std::move(release);
}

// A copy, so the caller keeps one consistent directory after the lock drops, whatever setDirectory
// does meanwhile.
Directory Service::directory_() const {
  std::lock_guard lock(m_filesLock);
  return m_directory;
}

Release Service::release_() const {
  std::lock_guard lock(m_filesLock);
  return m_release;
}

// True only for POSTs that hash or check a password or re-encode an image; one trailing slash is
// ignored, so "/v1/login/" counts too.
bool Service::heavyWork(const HttpRequest& r) {
  if (r.method != "POST")
    return false;
  QString path = r.path;
  if (path.endsWith(u'/'))
    path.chop(1);
  return path == u"/v1/register" || path == u"/v1/login" || path == u"/v1/web/reset" || path == u"/v1/avatar";
}

// With no deferral hook the work runs inline, before the caller returns its answer.
void Service::defer_(std::function<void()> work) {
  if (m_defer)
    m_defer(std::move(work));
  else
    work();
}

// Argon2id with libsodium's interactive limits; the result is an ASCII string holding parameters,
// salt and hash. An empty string comes back when hashing fails.
QString Service::hashPassword(const QString& password) {
  const QByteArray p = password.toUtf8();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, p.constData(), quint64(p.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return {};
  return QString::fromLatin1(out);
}

// An existing account is left as it is, its password untouched; a new one gets a random referral
// code, no referrer, and is marked verified at once.
bool Service::ensureAccount(const QString& email, const QString& password, QString& error) {
  const QString e = email.trimmed().toLower();
  if (!validEmail(e) || !validPassword(password)) {
    error = QStringLiteral("the account needs an e-mail and a password of 8 to 128 characters");
    return false;
  }
  if (store_().userByEmail(e))
    return true;
  const qint64 id = store_().addUser(e, hashPassword(password), randomToken().left(8).toUpper(), 0);
  if (!id && store_().userByEmail(e))
    return true; // another server starting with the same --account made it
  if (!id) {
    error = QStringLiteral("could not create the account");
    return false;
  }
  store_().setVerified(id);
  return true;
}

// False when no account has the e-mail or the store refuses the grant.
bool Service::grantRole(const QString& email, const QString& role) {
  const auto u = store_().userByEmail(email.trimmed().toLower());
  return u && store_().grantRole(u->id, role);
}

HttpResponse Service::handle(const HttpRequest& request) {
  if (m_options.logRequests) {
    std::fprintf(stderr, "request: %s %s\n", request.method.constData(), qUtf8Printable(request.path));
    std::fflush(stderr);
  }
  // A statement the database could not do makes whatever the handler
  // answered (a missing token read as "signed out", a write taken as done)
  // untrue: the client is told to try again, and keeps its login.
  const quint64 failuresBefore = store_().failures();
  HttpResponse response = route_(request);
  if (store_().failures() != failuresBefore)
    return retryLater(
        503, QStringLiteral("O servidor está com um problema no banco de dados. Tente de novo em instantes."),
        kRetryAfterDatabaseSecs);
  return response;
}

HttpResponse Service::route_(const HttpRequest& r) {
  QString path = r.path;
  // One trailing slash goes: "/v1/me/" becomes "/v1/me", while "/" stays "/".
  if (path.size() > 1 && path.endsWith(u'/'))
    path.chop(1);
  const bool get = r.method == "GET", post = r.method == "POST", del = r.method == "DELETE";

  // The release and its installer are public; a report may come from a
  // program nobody is signed in to.
  if (path == u"/v1/latest")
    return get ? latest_(r) : refuse(405, QStringLiteral("método não permitido"));
  // mid(13) is the text after "/v1/download/", e.g. "linux-deb"; an unknown name is refused in
  // download_.
  if (path.startsWith(QLatin1String("/v1/download/")))
    return get ? download_(path.mid(13)) : refuse(405, QStringLiteral("método não permitido"));
  if (path == u"/v1/report")
    return post ? report_(r) : refuse(405, QStringLiteral("método não permitido"));
  // The speed test needs no login; its rate limit is per address.
  if (path == u"/v1/speedtest/down")
    return get ? speedTest_(r, false) : refuse(405, QStringLiteral("método não permitido"));
  if (path == u"/v1/speedtest/up")
    return post ? speedTest_(r, true) : refuse(405, QStringLiteral("método não permitido"));
  // The answer has no body; it only marks the response as an event stream for the signed-in user.
  if (path == u"/v1/events") {
    if (!get)
      return refuse(405, QStringLiteral("método não permitido"));
    const auto user = bearer_(r);
    if (!user)
      return refuse(401, QStringLiteral("sessão expirada — entre de novo"));
    HttpResponse stream;
    stream.eventStream = true;
    stream.streamUser = user->id;
    return stream;
  }

  // Cover art is public, by the catalogue's art id.
  if (path.startsWith(QLatin1String("/v1/gameart/")))
    return get ? gameArt(m_options.gameArtDir, path.mid(12))
               : refuse(405, QStringLiteral("método não permitido"));

  // Avatars are public, by their random id.
  if (path.startsWith(QLatin1String("/v1/avatars/"))) {
    if (!get)
      return refuse(405, QStringLiteral("método não permitido"));
    // mid(12) is the avatar id after "/v1/avatars/"; the store returns the MIME type first and the
    // bytes second.
    const auto a = store_().avatar(path.mid(12));
    if (!a)
      return refuse(404, QStringLiteral("avatar não encontrado"));
    HttpResponse image;
    image.contentType = a->first.toLatin1();
    image.body = a->second;
    // Caches may keep it a day; every upload gets a new random id, so a changed avatar is a new
    // URL.
    image.headers = {{"Cache-Control", "public, max-age=86400"}};
    return image;
  }

  QJsonObject body;
  // An empty or blank POST body counts as {}; any other must parse as a JSON object. Other methods
  // leave body empty.
  if (post) {
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &parse);
    if (!r.body.trimmed().isEmpty() && (parse.error != QJsonParseError::NoError || !doc.isObject()))
      return refuse(400, QStringLiteral("o corpo precisa ser um objeto JSON"));
    body = doc.object();
  }

  // A path outside this list is 404 whatever the method; a listed path with the wrong method gets
  // 405 below.
  static const QStringList known = {"/v1/register",       "/v1/login",     "/v1/refresh", "/v1/logout",
                                    "/v1/web/forgot",     "/v1/web/reset", "/v1/me",      "/v1/me/verify",
                                    "/v1/me/send-verify", "/v1/name",      "/v1/avatar",  "/v1/session",
                                    "/v1/servers"};
  if (!known.contains(path))
    return refuse(404, QStringLiteral("não encontrado"));

  // These six run without a token. A GET to one of them falls through and fails the method check
  // below with 405.
  if (post && path == u"/v1/register")
    return register_(body, r);
  if (post && path == u"/v1/login")
    return login_(body, r);
  if (post && path == u"/v1/refresh")
    return refresh_(body);
  if (post && path == u"/v1/logout")
    return logout_(body);
  if (post && path == u"/v1/web/forgot")
    return forgot_(body, r);
  if (post && path == u"/v1/web/reset")
    return reset_(body);

  // The rest needs a signed-in user.
  const bool allowed = (path == u"/v1/me" && (get || del)) || (path == u"/v1/servers" && get) ||
                       (post && path != u"/v1/me" && path != u"/v1/servers");
  if (!allowed)
    return refuse(405, QStringLiteral("método não permitido"));
  const auto user = bearer_(r);
  if (!user)
    return refuse(401, QStringLiteral("sessão expirada — entre de novo"));

  if (path == u"/v1/me" && get)
    return json(200, accountRecord_(*user));
  if (path == u"/v1/me" && del) {
    store_().deleteUser(user->id);
    return json(200, {});
  }
  if (path == u"/v1/me/send-verify") {
    if (user->emailVerified)
      return refuse(409, QStringLiteral("Email já confirmado"));
    // An allowed request is counted against both mail keys before the code is made and mailed.
    if (const auto refused = mailLimited_(user->email, r))
      return *refused;
    mail_(
        user->email, QStringLiteral("Confirme seu email"),
        QStringLiteral("Seu código de confirmação: %1\n").arg(newCode_(user->id, QStringLiteral("verify"))));
    return json(200, {});
  }
  if (path == u"/v1/me/verify") {
    const QString code = body.value("code").toString().trimmed();
    // The code goes in by digest, with the current time and kMaxCodeTries; the store answers Ok,
    // Wrong or Expired.
    switch (store_().useCode(user->id, QStringLiteral("verify"), digest(code), m_now(), kMaxCodeTries)) {
    case Store::CodeCheck::Ok:
      store_().setVerified(user->id);
      notify_(user->id, QStringLiteral("account"));
      return json(200, {});
    case Store::CodeCheck::Wrong: return refuse(400, QStringLiteral("Código incorreto"));
    case Store::CodeCheck::Expired: return refuse(400, QStringLiteral("Código expirado — peça outro"));
    }
  }
  if (path == u"/v1/name") {
    const QString name = body.value("name").toString().trimmed();
    // Counted in UTF-16 units after trimming: " A " is refused, a 24-letter name passes.
    if (name.size() < 2 || name.size() > 24)
      return refuse(422, QStringLiteral("Nome precisa ter 2–24 caracteres"));
    store_().setName(user->id, name);
    notify_(user->id, QStringLiteral("account"));
    return json(200, {});
  }
  if (path == u"/v1/avatar")
    return avatar_(*user, body);
  if (path == u"/v1/session") {
    // The raw body's size in bytes, though it was already parsed above.
    if (r.body.size() > kMaxSessionBytes)
      return refuse(413, QStringLiteral("sessão grande demais"));
    // toInt(-1) makes a missing, non-integer or negative "dur_s" fall below zero; zero itself is
    // accepted.
    if (body.value("dur_s").toInt(-1) < 0)
      return refuse(422, QStringLiteral("sessão sem duração"));
    store_().addSession(user->id, body, m_now());
    notify_(user->id, QStringLiteral("account"));
    return json(200, {});
  }
  if (path == u"/v1/servers")
    return servers_(*user);
  return refuse(404, QStringLiteral("não encontrado"));
}

// The prefix "Bearer " is matched case-sensitively; the trimmed rest is looked up by digest as an
// "access" token, with the current time passed to the store.
std::optional<User> Service::bearer_(const HttpRequest& r) {
  const QByteArray h = r.header("authorization");
  if (!h.startsWith("Bearer "))
    return std::nullopt;
  const auto id =
      store_().tokenUser(digest(QString::fromLatin1(h.mid(7).trimmed())), QStringLiteral("access"), m_now());
  return id ? store_().userById(*id) : std::nullopt;
}

QJsonObject Service::accountRecord_(const User& u) {
  const QJsonObject stats = store_().sessionStats(u.id);
  QJsonArray badges;
  static const QHash<QString, QString> roleLabels = {
      {"admin", "Admin"}, {"founder", "Fundador"}, {"partner", "Parceiro"}, {"staff", "Equipe"}};
  // roles is comma-separated and each entry becomes an earned badge, with a label for the four
  // known roles and the raw name otherwise: "admin,beta" gives "Admin" and "beta".
  for (const QString& role : u.roles.split(u',', Qt::SkipEmptyParts))
    badges << QJsonObject{{"id", role}, {"label", roleLabels.value(role, role)}, {"earned", true}};
  // The two fixed badges are always listed, earned or not.
  badges << QJsonObject{{"id", "verified"}, {"label", "Email confirmado"}, {"earned", u.emailVerified}};
  badges << QJsonObject{
      {"id", "first_boost"}, {"label", "Primeiro boost"}, {"earned", stats.value("sessions").toInt() > 0}};
  return QJsonObject{{"email", u.email},      {"name", u.name},
                     {"avatar", u.avatar},    {"email_verified", u.emailVerified},
                     {"ref_code", u.refCode}, {"ref_count", store_().referralCount(u.id)},
                     {"stats", stats},        {"badges", badges}};
}

// Both tokens share one family: a login starts a new one, and refresh_ passes the old one so
// rotated tokens stay together for revokeFamily. Only digests are stored; the clear tokens exist
// only in this answer.
QJsonObject Service::issueTokens_(const User& u, const QString& device, QString family) {
  const QString access = randomToken(), refresh = randomToken();
  if (family.isEmpty())
    family = randomToken(); // a new login
  const qint64 now = m_now();
  store_().addToken(digest(access), u.id, QStringLiteral("access"), device, now + m_options.accessTtlSecs,
                    family);
  store_().addToken(digest(refresh), u.id, QStringLiteral("refresh"), device, now + m_options.refreshTtlSecs,
                    family);
  return QJsonObject{{"access_token", access},
                     {"refresh_token", refresh},
                     {"expires_in", m_options.accessTtlSecs},
                     {"account", accountRecord_(u)}};
}

// Behind a load balancer the TCP peer is the balancer: for its requests the
// client is the last X-Forwarded-For entry (the one the balancer added). Any
// other peer's header is ignored.
QHostAddress Service::clientAddress_(const HttpRequest& r) const {
  // TolerantConversion lets an IPv4 proxy entry match the same address in IPv4-mapped IPv6 form.
  const bool trusted = std::any_of(
      m_options.trustedProxies.cbegin(), m_options.trustedProxies.cend(),
      [&r](const QHostAddress& a) { return a.isEqual(r.peer, QHostAddress::TolerantConversion); });
  if (!trusted)
    return r.peer;
  const QByteArray forwarded = r.header("x-forwarded-for");
  const QHostAddress client(QString::fromLatin1(forwarded.mid(forwarded.lastIndexOf(',') + 1).trimmed()));
  return client.isNull() ? r.peer : client;
}

// The windows live in the database, so that every server behind one
// address counts the same attempts.
bool Service::rateLimited_(const QString& key, int max, qint64 windowSecs) {
  // Only checks; remember_ records, so each caller checks first and then remembers what should
  // count. With max 5, five remembered attempts inside the window refuse the sixth call.
  const qint64 now = m_now();
  qint64 last = m_lastPrune.load();
  // What no window looks at any more, by one thread.
  if (now - last >= kPruneEverySecs && m_lastPrune.compare_exchange_strong(last, now))
    store_().prune(now -
                   std::max({kLoginWindowSecs, kReportWindowSecs, kSpeedTestWindowSecs, kMailWindowSecs}));
  return store_().attemptsSince(key, now - windowSecs) >= max;
}

void Service::remember_(const QString& key) {
  store_().addAttempt(key, m_now());
}

void Service::mail_(const QString& to, const QString& subject, const QString& text) {
  // Without a mail folder nothing is written and the caller is not told.
  if (m_options.mailDir.isEmpty())
    return;
  QDir().mkpath(m_options.mailDir);
  // Several servers may write into one folder.
  const QString name = QStringLiteral("%1-%2-%3.txt")
                           .arg(QDateTime::currentMSecsSinceEpoch())
                           .arg(++g_mailCounter, 4, 10, QChar('0'))
                           .arg(QCoreApplication::applicationPid());
  // QSaveFile writes to a temporary file and renames it on commit, so a reader never sees half a
  // mail.
  QSaveFile f(QDir(m_options.mailDir).filePath(name));
  if (!f.open(QIODevice::WriteOnly))
    return;
  f.write(QStringLiteral("To: %1\nSubject: %2\n\n%3").arg(to, subject, text).toUtf8());
  f.commit();
}

QString Service::newCode_(qint64 user, const QString& kind) {
  // Uniform over 0 to 999999, padded to six digits: 42 becomes "000042". Only its digest is
  // stored, expiring codeTtlSecs from now.
  const QString code = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QChar('0'));
  store_().setCode(user, kind, digest(code), m_now() + m_options.codeTtlSecs);
  return code;
}

HttpResponse Service::register_(const QJsonObject& body, const HttpRequest& r) {
  const QString email = normalisedEmail(body.value("email"));
  const QString password = body.value("password").toString();
  if (!validEmail(email))
    return refuse(422, QStringLiteral("Email inválido"));
  if (!validPassword(password))
    return refuse(422, QStringLiteral("A senha precisa ter de 8 a 128 caracteres"));
  // Every try counts, also for an address that has an account: the answer
  // tells the person so, and the limit keeps it from listing addresses.
  const QString byAddress = QStringLiteral("reg:") + clientAddress_(r).toString();
  // The address is checked and then counted before anything about the e-mail is looked at.
  if (rateLimited_(byAddress, kRegistrationsPerAddress, kMailWindowSecs))
    return retryLater(429, QStringLiteral("Cadastros demais deste endereço — tente mais tarde"),
                      kMailWindowSecs);
  remember_(byAddress);
  // The password is hashed either way: a taken address answers in the time
  // a new account takes.
  const QString hash = hashPassword(password);
  if (store_().userByEmail(email))
    return refuse(409, QStringLiteral("Esse email já tem conta — entre ou recupere a senha"));
  qint64 referrer = 0;
  if (const QString ref = body.value("ref").toString().trimmed(); !ref.isEmpty()) {
    // Upper-cased to match codes as addUser stores them.
    const auto by = store_().userByRefCode(ref.toUpper());
    if (!by)
      return refuse(422, QStringLiteral("Código de convite não encontrado"));
    referrer = by->id;
  }
  qint64 id = 0;
  // addUser gives 0 on failure; up to four tries, each with a fresh referral code. An e-mail taken
  // between the check above and the insert makes all four fail and ends in 500.
  for (int i = 0; i < 4 && !id; ++i) // a clash of referral codes is retried
    id = store_().addUser(email, hash, randomToken().left(8).toUpper(), referrer);
  const auto user = id ? store_().userById(id) : std::nullopt;
  if (!user)
    return refuse(500, QStringLiteral("não foi possível criar a conta"));
  mail_(email, QStringLiteral("Confirme seu email"),
        QStringLiteral("Seu código de confirmação: %1\n").arg(newCode_(id, QStringLiteral("verify"))));
  // The device id, cut to 64 characters, is stored with the tokens; refresh_ later asks for the
  // same one.
  return json(200, issueTokens_(*user, body.value("device_id").toString().left(64)));
}

HttpResponse Service::login_(const QJsonObject& body, const HttpRequest& r) {
  const QString email = normalisedEmail(body.value("email"));
  const QString address = clientAddress_(r).toString();
  const QString byAddress = QStringLiteral("addr:") + address, byAccount = QStringLiteral("acct:") + email,
                byAccountHere = byAccount + QStringLiteral(" from ") + address;
  // Three limits: every try from the address, failures on this account from this address, and
  // failures on this account from anywhere. The two-argument calls use the declaration's default
  // window.
  if (rateLimited_(byAddress, kLoginPerAddress) || rateLimited_(byAccountHere, kFailuresPerAccount) ||
      rateLimited_(byAccount, kFailuresPerAccountEverywhere))
    return retryLater(429, QStringLiteral("Muitas tentativas — espere alguns minutos"), kLoginWindowSecs);
  // Only the address counts every try; the account keys count failures alone, and reset_ clears
  // the account-wide one.
  remember_(byAddress);
  const auto user = store_().userByEmail(email);
  // A missing account costs the same time as a wrong password.
  const bool ok = user ? verifyPassword(user->passwordHash, body.value("password").toString())
                       : (verifyPassword(dummyHash(), QStringLiteral("y")), false);
  if (!ok) {
    remember_(byAccount);
    remember_(byAccountHere);
    return refuse(401, QStringLiteral("Email ou senha incorretos"));
  }
  return json(200, issueTokens_(*user, body.value("device_id").toString().left(64)));
}

HttpResponse Service::refresh_(const QJsonObject& body) {
  const QByteArray d = digest(body.value("refresh_token").toString());
  // A refresh token used before is a copy in someone else's hands, or the
  // copy was used first: either way the login it belongs to ends, on every
  // device token issued to it since.
  const auto endLogin = [this, &d] {
    if (const QString family = store_().tokenFamily(d); !family.isEmpty())
      store_().revokeFamily(family);
    return refuse(401, QStringLiteral("sessão expirada — entre de novo"));
  };
  const auto id = store_().tokenUser(d, QStringLiteral("refresh"), m_now());
  const auto user = id ? store_().userById(*id) : std::nullopt;
  if (!user)
    return endLogin();
  const QString device = store_().tokenDevice(d);
  // A token issued without a device accepts any device_id; otherwise the body must repeat it
  // exactly. This refusal leaves the token unused.
  if (!device.isEmpty() && device != body.value("device_id").toString())
    return refuse(403, QStringLiteral("sessão de outro aparelho — entre de novo"));
  // Read before takeToken uses the token up.
  const QString family = store_().tokenFamily(d);
  // Fails when another request took the token first, which is handled like reuse.
  if (!store_().takeToken(d)) // refresh tokens are used once, on whichever server
    return endLogin();
  return json(200, issueTokens_(*user, device, family));
}

HttpResponse Service::logout_(const QJsonObject& body) {
  // Answers 200 whether or not the token existed; only the refresh token given is passed to the
  // store.
  store_().deleteToken(digest(body.value("refresh_token").toString()));
  return json(200, {});
}

HttpResponse Service::forgot_(const QJsonObject& body, const HttpRequest& r) {
  const QString email = normalisedEmail(body.value("email"));
  if (!validEmail(email))
    return refuse(422, QStringLiteral("Email inválido"));
  // The same answer whether or not the account exists, and the limits count
  // both alike.
  if (const auto refused = mailLimited_(email, r))
    return *refused;
  // The code and the mail are made after the answer, so that it takes the
  // same time whether or not the address has an account.
  defer_([this, email] {
    if (const auto user = store_().userByEmail(email))
      mail_(email, QStringLiteral("Redefinir senha"),
            QStringLiteral("Seu código para redefinir a senha: %1\n")
                .arg(newCode_(user->id, QStringLiteral("reset"))));
  });
  return json(200, {});
}

// Returns the refusal, or nothing after counting the request against both keys; refused requests
// are not counted.
std::optional<HttpResponse> Service::mailLimited_(const QString& email, const HttpRequest& r) {
  const QString byAccount = QStringLiteral("mail:") + email,
                byAddress = QStringLiteral("mailfrom:") + clientAddress_(r).toString();
  if (rateLimited_(byAccount, kMailsPerAccount, kMailWindowSecs) ||
      rateLimited_(byAddress, kMailsPerAddress, kMailWindowSecs))
    return retryLater(429, QStringLiteral("E-mails demais — espere um pouco antes de pedir outro código"),
                      kMailWindowSecs);
  remember_(byAccount);
  remember_(byAddress);
  return std::nullopt;
}

HttpResponse Service::reset_(const QJsonObject& body) {
  const QString email = normalisedEmail(body.value("email"));
  const QString password = body.value("password").toString();
  if (!validPassword(password))
    return refuse(422, QStringLiteral("A senha precisa ter de 8 a 128 caracteres"));
  // The e-mail is not validated here; a missing account and a bad code get the same message.
  const auto user = store_().userByEmail(email);
  if (!user)
    return refuse(400, QStringLiteral("Código incorreto ou expirado"));
  const QString code = body.value("code").toString().trimmed();
  if (store_().useCode(user->id, QStringLiteral("reset"), digest(code), m_now(), kMaxCodeTries) !=
      Store::CodeCheck::Ok)
    return refuse(400, QStringLiteral("Código incorreto ou expirado"));
  store_().setPassword(user->id, hashPassword(password));
  // Existing access and refresh tokens of this user are all deleted, so the new password is needed
  // everywhere.
  store_().deleteUserTokens(user->id); // every device signs in again
  // Whoever proved to own the mailbox is let in again at once.
  store_().clearAttempts(QStringLiteral("acct:") + email);
  return json(200, {});
}

HttpResponse Service::avatar_(const User& u, const QJsonObject& body) {
  const QByteArray encoded = body.value("data").toString().toLatin1();
  // Strict decoding: any character outside Base64 is refused rather than skipped.
  const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || (*decoded).isEmpty())
    return refuse(422, QStringLiteral("Imagem inválida"));
  // The decoded size is checked before any image decoding.
  if ((*decoded).size() > kMaxAvatarBytes)
    return refuse(413, QStringLiteral("Imagem muito grande — máx. 4 MB"));
  // Only pixels decoded here and encoded again are kept and served: nothing
  // else the file carried.
  AvatarImage image;
  switch (reencodeAvatar(*decoded, image)) {
  case AvatarError::None: break;
  case AvatarError::TooLarge:
    return refuse(413, QStringLiteral("Imagem muito grande — máx. %1×%1 pixels").arg(kMaxAvatarSide));
  case AvatarError::NotAnImage:
  case AvatarError::Unsupported: return refuse(415, QStringLiteral("Envie uma imagem PNG, JPG ou GIF"));
  }
  // 22 random characters plus the extension the re-encoder chose for its format.
  const QString id = randomToken().left(22) + image.extension;
  if (!store_().setAvatar(u.id, id, image.mime, image.data))
    return refuse(500, QStringLiteral("não foi possível guardar a imagem"));
  notify_(u.id, QStringLiteral("account"));
  return json(200, QJsonObject{{"avatar", id}});
}

HttpResponse Service::servers_(const User& u) {
  const Directory directory = directory_();
  // The relay list comes from the database or from the directory snapshot, as the options say.
  QJsonObject out{{"servers", m_options.relaysFromDb ? store_().relays() : directory.servers},
                  {"account", accountRecord_(u)},
                  {"matrix", directory.matrix},
                  {"config", directory.config}};
  if (!m_options.masterKey.isEmpty()) {
    // exp is seconds since the epoch, narrowed to 32 bits like uid so both fit relayKey's message.
    const quint32 exp = quint32(m_now() + m_options.credentialTtlSecs);
    // A relay holding the master key recomputes this key from uid and exp alone.
    out.insert(
        "credential",
        QJsonObject{{"key", QString::fromLatin1(relayKey(m_options.masterKey, quint32(u.id), exp).toHex())},
                    {"uid", u.id},
                    {"exp", qint64(exp)}});
  }
  return json(200, out);
}

HttpResponse Service::latest_(const HttpRequest& r) {
  // Programs that do not say which platform they are get the Windows setup.
  QString platform = QStringLiteral("windows");
  // The query is split by hand; the last platform= pair wins, and its value is percent-decoded.
  for (const QString& pair : r.query.split(u'&', Qt::SkipEmptyParts))
    if (pair.startsWith(QLatin1String("platform=")))
      platform = QUrl::fromPercentEncoding(pair.mid(9).toLatin1());
  const Release release = release_();
  const auto it = release.platforms.constFind(platform);
  if (release.version.isEmpty() || it == release.platforms.cend())
    return refuse(404, QStringLiteral("nenhuma versão publicada"));
  // The URL is relative and served by download_; sha256 was computed when the manifest was loaded,
  // and sig is as published.
  return json(200, QJsonObject{{"version", release.version},
                               {"url", QStringLiteral("/v1/download/") + platform},
                               {"sha256", it->sha256},
                               {"sig", it->sig}});
}

// The platform must match a manifest key exactly; only the file's path goes in the response, for
// bodyFile.
HttpResponse Service::download_(const QString& platform) {
  const Release release = release_();
  const auto it = release.platforms.constFind(platform);
  if (it == release.platforms.cend())
    return refuse(404, QStringLiteral("nenhuma versão publicada"));
  HttpResponse file;
  file.contentType = "application/octet-stream";
  file.bodyFile = it->path;
  return file;
}

HttpResponse Service::report_(const HttpRequest& r) {
  // The size is checked before parsing; a body that is not a JSON object yields an empty object,
  // which fails the checks below with 422.
  if (r.body.size() > kMaxReportBytes)
    return refuse(413, QStringLiteral("relatório grande demais"));
  const QJsonObject body = QJsonDocument::fromJson(r.body).object();
  Report report;
  report.device = body.value("device_id").toString();
  report.version = body.value("version").toString();
  report.level = body.value("level").toString();
  report.message = body.value("message").toString();
  report.context = body.value("context").toString();
  static const QStringList levels = {"warning", "error", "crash"};
  if (!levels.contains(report.level) || report.message.isEmpty() || report.device.isEmpty() ||
      report.device.size() > 64 || report.version.size() > 32 || report.message.size() > kMaxReportMessage ||
      report.context.size() > kMaxReportContext)
    return refuse(422, QStringLiteral("relatório inválido"));
  const QString byDevice = QStringLiteral("report-dev:") + report.device,
                byAddress = QStringLiteral("report-addr:") + clientAddress_(r).toString();
  if (rateLimited_(byDevice, kReportsPerDevice, kReportWindowSecs) ||
      rateLimited_(byAddress, kReportsPerAddress, kReportWindowSecs))
    return retryLater(429, QStringLiteral("relatórios demais — espere alguns minutos"), kReportWindowSecs);
  remember_(byDevice);
  remember_(byAddress);
  // A token is optional here; a bad or expired one only leaves the report without a user.
  if (const auto user = bearer_(r))
    report.user = user->id;
  if (!store_().addReport(report, m_now()))
    return refuse(500, QStringLiteral("não foi possível guardar o relatório"));
  return json(200, {});
}

qint64 Service::droppedBodyLimit(const QByteArray& method, const QString& path) {
  // Only a POST to the upload path, with or without one trailing slash, gets a nonzero limit;
  // every other request gets 0.
  const bool upload = path == u"/v1/speedtest/up" || path == u"/v1/speedtest/up/";
  return method == "POST" && upload ? kMaxSpeedUploadBytes : 0;
}

HttpResponse Service::speedTest_(const HttpRequest& r, bool upload) {
  const QString byAddress = QStringLiteral("speed-addr:") + clientAddress_(r).toString();
  if (rateLimited_(byAddress, kSpeedTestsPerAddress, kSpeedTestWindowSecs))
    return retryLater(429, QStringLiteral("Testes de velocidade demais — espere um minuto"),
                      kSpeedTestWindowSecs);
  remember_(byAddress);
  // bodyBytes reports how much arrived even when the body itself was not kept.
  if (upload) // the body was counted and dropped by the server (or is small)
    return json(200, QJsonObject{{"ok", true}, {"bytes", r.bodyBytes}});
  int kb = kSpeedDefaultKb;
  static const QRegularExpression digits(QStringLiteral("^\\d{1,6}$"));
  // Each kb= pair overrides the one before; a value that is not 1 to 6 digits sets -1, so "kb=abc"
  // is refused unless a later valid pair follows.
  for (const QString& pair : r.query.split(u'&', Qt::SkipEmptyParts))
    if (pair.startsWith(QLatin1String("kb=")))
      kb = digits.match(pair.mid(3)).hasMatch() ? pair.mid(3).toInt() : -1;
  if (kb < 1 || kb > kSpeedMaxKb)
    return refuse(422, QStringLiteral("Tamanho inválido — kb de 1 a %1").arg(kSpeedMaxKb));
  HttpResponse filler;
  filler.contentType = "application/octet-stream";
  filler.headers = {{"Cache-Control", "no-store"}};
  // kb times 1024, in 64 bits.
  filler.bodyFill = qint64(kb) * 1024;
  return filler;
}

QByteArray Service::syncEvent(const QString& reason) {
  // One server-sent event, e.g. "event: sync" then data {"reason":"account"}; the empty line ends
  // it.
  return "event: sync\ndata: " +
         QJsonDocument(QJsonObject{{"reason", reason}}).toJson(QJsonDocument::Compact) + "\n\n";
}

// Through the database: a program whose stream is open on another server
// hears of a change made here.
void Service::notify_(qint64 user, const QString& reason) {
  // The store carries the notice, and each listener turns it into a sync event.
  store_().send(user, reason);
}

void Service::notifyAll() {
  // A "directory" notice sent to the all-streams target rather than to one user.
  store_().send(HttpServer::kAllStreams, QStringLiteral("directory"));
}

} // namespace twa
