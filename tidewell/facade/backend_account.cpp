// The account: login, registration, password recovery, e-mail confirmation,
// profile, logout and deletion; the start-up restore of a stored login; the
// server directory's sync and its apply to the model and the engine; the
// upload of finished sessions. Network work runs on the thread pool; only
// the completions touch what QML sees.
#include "backend.h"

#include "tidewell/cloud/account.h"
#include "tidewell/cloud/reporter.h"
#include "tidewell/core/datadir.h"
#include "tidewell/core/logareas.h"
#include "tidewell/core/model.h"
#include "tidewell/engine/engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThreadPool>
#include <QUrl>

namespace tw {
namespace {

// A badge counts when it does not say it is unearned.
bool earned(const QJsonObject& badge) {
  // An object without an "earned" key counts as earned. With the key, only a JSON true counts, so
  // {"earned": false} and a string "true" both read as unearned.
  return !badge.contains("earned") || badge.value("earned").toBool();
}

// Compares the first three dotted components numerically.
bool olderThan(const QString& version, const QString& minimum) {
  // Missing components read as 0, because value(i) yields an empty string and toInt() gives 0. So
  // "1.2" equals "1.2.0", and a part like "3-beta" also reads as 0.
  const QStringList a = version.split(u'.'), b = minimum.split(u'.');
  // Example: "1.10.0" against "1.9.5" differs at index 1, where 10 > 9, so it returns false. A
  // fourth component is never looked at.
  for (int i = 0; i < 3; ++i) {
    const int x = a.value(i).toInt(), y = b.value(i).toInt();
    if (x != y)
      return x < y;
  }
  // Equal versions are not older, so a client exactly at the minimum passes.
  return false;
}

} // namespace

// --- properties ------------------------------------------------------------------------

QString Backend::email() const {
  return m_model.account.value("email").toString();
}

QString Backend::displayName() const {
  const QString name = m_model.account.value("name").toString();
  return name.isEmpty() ? email().section(u'@', 0, 0) : name;
}

QString Backend::avatarUrl() const {
  // The copy in the data folder, once it holds the account's current one.
  const QString avatar = m_model.account.value("avatar").toString();
  // Nothing is shown until fetchAvatar_'s completion has recorded a file for exactly the account's
  // current avatar id. A file kept for an older id is never handed out after the avatar changes.
  if (avatar.isEmpty() || avatar != m_avatarId || m_avatarFile.isEmpty())
    return {};
  return QUrl::fromLocalFile(m_avatarFile).toString();
}

void Backend::fetchAvatar_() {
  const QString id = m_model.account.value("avatar").toString();
  // The id names a file here: only a plain name is taken.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}(\\.[a-z]{3,4})?$"));
  // A matching m_avatarId makes each directory apply fetch only when the id changes. The pattern
  // keeps separators and ".." out of the file name: "ab_1.png" passes, "../x" fails.
  if (!m_account || id.isEmpty() || id == m_avatarId || !plain.match(id).hasMatch())
    return;
  Account* account = m_account;
  const QString file = dataDir() + QStringLiteral("/avatar/") + id;
  quiet_(
      [account, id, file]() -> QVariant {
        // The download is capped at kMaxAvatarBytes, the same limit uploadAvatar enforces.
        const QByteArray bytes = account->fetch(QStringLiteral("/v1/avatars/") + id, kMaxAvatarBytes);
        if (QImage::fromData(bytes).isNull())
          return QString(); // not an image: nothing to show, nothing to fetch again
        // The whole avatar folder is emptied first, so only the current id's file stays on disk.
        QDir(QFileInfo(file).path()).removeRecursively(); // the previous one
        QDir().mkpath(QFileInfo(file).path());
        // QSaveFile replaces the target only on commit, so a failed write leaves no half-written
        // image behind.
        QSaveFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
          return QVariant(); // tried again at the next sync
        return file;
      },
      [this, id](const QVariant& v) {
        // An invalid result leaves m_avatarId as it was, so the next fetchAvatar_ call tries the
        // same id again.
        if (!v.isValid()) // not fetched (no connection): tried again at the next sync
          return;
        m_avatarId = id;
        m_avatarFile = v.toString();
        emit authChanged();
      });
}

bool Backend::emailVerified() const {
  return m_model.account.value("email_verified").toBool();
}

QString Backend::refCode() const {
  return m_model.account.value("ref_code").toString();
}

int Backend::refCount() const {
  return m_model.account.value("ref_count").toInt();
}

QVariantMap Backend::stats() const {
  return m_model.account.value("stats").toObject().toVariantMap();
}

QVariantList Backend::badges() const {
  return m_model.account.value("badges").toArray().toVariantList();
}

QVariantList Backend::earnedBadges() const {
  QVariantList out;
  // Entries that are not objects are skipped, as are badges marked unearned.
  for (const QJsonValue& v : m_model.account.value("badges").toArray())
    if (v.isObject() && earned(v.toObject()))
      out << v.toObject().toVariantMap();
  return out;
}

QString Backend::roleId() const {
  const QJsonArray list = m_model.account.value("badges").toArray();
  // Roles are tried in this fixed order, not in badge order. An account holding both "staff" and
  // "admin" earned badges gets "admin".
  for (const char* role : {"admin", "founder", "partner", "staff"})
    for (const QJsonValue& v : list)
      if (v.toObject().value("id").toString() == QLatin1String(role) && earned(v.toObject()))
        return QString::fromLatin1(role);
  return {};
}

QString Backend::roleLabel() const {
  const QString id = roleId();
  if (id.isEmpty())
    return {};
  // The label comes from the first badge with the chosen id.
  for (const QJsonValue& v : m_model.account.value("badges").toArray())
    if (v.toObject().value("id").toString() == id)
      return v.toObject().value("label").toString();
  return {};
}

QString Backend::roleColor() const {
  static const QHash<QString, QString> colours = {
      {"admin", "#FF4655"}, {"staff", "#5B9BFF"}, {"founder", "#FFD34D"}, {"partner", "#9B7BFF"}};
  // An empty or unlisted role gets the fallback colour.
  return colours.value(roleId(), QStringLiteral("#FF6A2B"));
}

QString Backend::announce() const {
  return m_model.serverConfig.value("announce").toString();
}

// --- background helpers -------------------------------------------------------------------

void Backend::authRun_(std::function<void()> work) {
  // Without an account nothing runs: no counter change and no signal.
  if (!m_account)
    return;
  // m_authRuns counts auth work in flight. It is raised here and lowered in the completion below.
  ++m_authRuns;
  m_authError.clear();
  emit authChanged();
  Account* account = m_account;
  quiet_(
      [account, work = std::move(work)]() -> QVariant {
        QString error, syncError;
        int syncStatus = 0;
        bool synced = false;
        try {
          work();
          // The directory is fetched only when the work itself did not throw. Its ApiError is kept
          // apart, so a working login with a failed sync keeps the login. Other exception types
          // from fetchServers fall to the outer catch as login errors.
          try { // the directory, right after the tokens
            account->fetchServers();
            synced = true;
          } catch (const ApiError& e) {
            syncError = QString::fromUtf8(e.what());
            syncStatus = e.status();
          }
        } catch (const std::exception& e) {
          error = QString::fromUtf8(e.what());
        } catch (...) {
          error = QStringLiteral("erro inesperado ao entrar");
        }
        // The completion reads this list by index: error, logged-in state, synced, sync error,
        // sync status.
        return QVariantList{error, account->isLoggedIn(), synced, syncError, syncStatus};
      },
      [this](const QVariant& v) {
        const QVariantList r = v.toList();
        --m_authRuns;
        m_authError = r.value(0).toString();
        // m_loggedIn changes only on an error or a confirmed login. A successful work that leaves
        // the account logged out keeps the previous value.
        if (!m_authError.isEmpty() || r.value(1).toBool())
          m_loggedIn = r.value(1).toBool();
        if (r.value(2).toBool()) {
          applyDirectory_(m_account->snapshot(), m_account->relayLines());
        } else if (!r.value(3).toString().isEmpty()) {
          m_authError = r.value(3).toString();
          // Example: the login succeeds but the directory answers 401, so the sync text is shown
          // and the user is signed out. A 500 shows the text but keeps the login.
          if (r.value(4).toInt() == 401 || r.value(4).toInt() == 403)
            m_loggedIn = false;
        }
        emit authChanged();
        emit changed();
      });
}

void Backend::syncDirectory_() {
  if (!m_account)
    return;
  Account* account = m_account;
  quiet_(
      [account]() -> QVariant {
        try {
          // Only the directory is reloaded here. The tokens already held by the account are used
          // as they are.
          account->fetchServers();
        } catch (const ApiError& e) {
          return QVariantList{false, QString::fromUtf8(e.what()), e.status()};
        } catch (const std::exception& e) {
          // Errors that are not ApiError report status 0, so they never sign the user out below.
          return QVariantList{false, QString::fromUtf8(e.what()), 0};
        }
        return QVariantList{true};
      },
      [this](const QVariant& v) {
        const QVariantList r = v.toList();
        if (!r.value(0).toBool()) {
          m_authError = r.value(1).toString();
          if (r.value(2).toInt() == 401 || r.value(2).toInt() == 403)
            m_loggedIn = false;
          qCInfo(lcCloud, "directory sync failed (%d)", r.value(2).toInt());
          emit authChanged();
          return;
        }
        // The snapshot is read on this object's thread, after fetchServers finished in the worker.
        applyDirectory_(m_account->snapshot(), m_account->relayLines());
      });
}

void Backend::applyDirectory_(const AccountSnapshot& s, const QStringList& relayLines) {
  if (Reporter* reporter = Reporter::instance())
    reporter->setAccessToken(s.accessToken);
  m_model.relayKey = s.relayKey;
  m_model.relayUid = s.uid;
  m_model.relayExp = s.exp;
  m_model.credentialPresent = s.credentialPresent;
  m_model.directoryLoaded = s.directoryLoaded;
  m_model.account = s.account;
  // The comparison comes before the assignment, so relaysChanged is emitted only when the relay
  // list really differs.
  const bool relaysChanged = m_model.relays != relayLines;
  m_model.relays = relayLines;
  m_model.serverMatrix = s.matrix;
  m_model.serverConfig = s.config;
  m_model.serverIds.clear();
  for (const QJsonValue& v : s.servers) {
    const QJsonObject e = v.toObject();
    // Keys are "host:port", for example host "h" and port 443 give "h:443". A missing port gives
    // "h:0". The map is rebuilt from scratch on every apply.
    m_model.serverIds.insert(e.value("host").toString() + u':' + QString::number(e.value("port").toInt()),
                             e.value("id").toInt());
  }
  bool newBadge = false;
  for (const QJsonValue& v : s.account.value("badges").toArray()) {
    const QJsonObject b = v.toObject();
    const QString id = b.value("id").toString();
    // Each earned id not yet in seenBadges raises badgeUnlocked exactly once and is added to the
    // set.
    if (!earned(b) || id.isEmpty() || m_model.seenBadges.contains(id))
      continue;
    m_model.seenBadges << id;
    newBadge = true;
    emit badgeUnlocked(b.toVariantMap());
  }
  // The model is saved only when at least one new badge id was recorded.
  if (newBadge)
    m_model.save();
  // This works one way only: the server flag can turn multipath off, but its absence never turns
  // it back on here.
  if (s.config.value("disable_multipath").toBool() && m_model.multipathAllowed) {
    m_model.multipathAllowed = false;
    emit m_model.multipathChanged();
  }
  // An absent key keeps the current invite. A present value that is not https clears it.
  if (s.config.contains("discord_invite")) {
    // The window opens it in the browser: a web address and nothing else.
    const QString invite = s.config.value("discord_invite").toString();
    const QString safe = invite.startsWith(QLatin1String("https://")) ? invite : QString();
    if (safe != m_discordInvite) {
      m_discordInvite = safe;
      emit discordChanged();
    }
  }
  const QString minimum = s.config.value("min_version").toString();
  // An empty or missing minimum skips the check. The error text is set here but never cleared by
  // this method.
  if (!minimum.isEmpty() && olderThan(m_version, minimum))
    m_engine.errorText = QStringLiteral("Versão %1 exigida — atualize pelo banner acima").arg(minimum);
  // This runs after m_model.account was replaced, so fetchAvatar_ sees the new avatar id.
  fetchAvatar_();
  if (relaysChanged)
    emit m_model.relaysChanged();
  emit m_model.credentialChanged();
  emit authChanged();
  emit changed();
}

void Backend::restore_() {
  if (!m_account)
    return;
  ++m_authRuns;
  Account* account = m_account;
  quiet_(
      [account]() -> QVariant {
        bool ok = false;
        try {
          // A refresh that works but is followed by any exception from fetchServers still counts
          // as not ok.
          ok = account->refresh();
          if (ok)
            account->fetchServers();
        } catch (...) {
          ok = false;
        }
        return QVariantList{ok, account->hasRefreshToken()};
      },
      [this](const QVariant& v) {
        const QVariantList r = v.toList();
        const bool ok = r.value(0).toBool(), stored = r.value(1).toBool();
        --m_authRuns;
        // Example: offline with a stored refresh token gives ok false and stored true. The user
        // stays signed in and one retry is scheduled. Without a stored token the user is signed
        // out.
        m_loggedIn = ok || stored; // offline with a stored login: still signed in
        if (ok)
          applyDirectory_(m_account->snapshot(), m_account->relayLines());
        else if (stored)
          QTimer::singleShot(m_restoreRetryMs, this, [this] {
            // The single retry is dropped if the user logged out in the meantime. A successful
            // refresh then reloads the directory through syncDirectory_.
            if (!m_loggedIn || !m_account)
              return;
            Account* account = m_account;
            quiet_(
                [account]() -> QVariant {
                  try {
                    return account->refresh();
                  } catch (...) {
                    return false;
                  }
                },
                [this](const QVariant& ok) {
                  if (ok.toBool())
                    syncDirectory_();
                });
          });
        emit authChanged();
        emit changed();
      });
}

// --- operations -----------------------------------------------------------------------

void Backend::login(const QString& e, const QString& p) {
  Account* a = m_account;
  // Only the e-mail is trimmed, so spaces in a password are kept. authRun_ returns before using a
  // null account.
  authRun_([a, e, p] { a->login(e.trimmed(), p); });
}

void Backend::registerAcc(const QString& e, const QString& p, const QString& ref) {
  Account* a = m_account;
  authRun_([a, e, p, ref] { a->registerAccount(e.trimmed(), p, ref.trimmed()); });
}

void Backend::forgotPass(const QString& e) {
  if (!m_account)
    return;
  Account* a = m_account;
  // The success text does not depend on the server's reply.
  bg([a, e] { a->forgotPassword(e.trimmed()); },
     [] { return QStringLiteral("Se o email estiver cadastrado, o código chegou — confere o spam"); });
}

void Backend::resetPass(const QString& e, const QString& code, const QString& pw) {
  if (!m_account)
    return;
  Account* a = m_account;
  // The e-mail and the code are trimmed, the new password is not.
  bg([a, e, code, pw] { a->resetPassword(e.trimmed(), code.trimmed(), pw); },
     [] { return QStringLiteral("Senha redefinida — entra com a nova senha"); });
}

void Backend::sendVerify() {
  if (!m_account || !m_loggedIn)
    return;
  Account* a = m_account;
  bg([a] { a->sendVerify(); }, [] { return QStringLiteral("Código enviado — confere o spam"); });
}

void Backend::verifyEmail(const QString& code) {
  if (!m_account || !m_loggedIn)
    return;
  Account* a = m_account;
  bg([a, code] { a->verifyEmail(code.trimmed()); },
     [this] {
       // invokeMethod runs syncDirectory_ on this object's thread, so the reload of email_verified
       // starts from there, not from the worker.
       QMetaObject::invokeMethod(this, [this] { syncDirectory_(); });
       return QStringLiteral("Email confirmado");
     });
}

void Backend::refreshAccount() {
  if (!m_account || !m_loggedIn)
    return;
  Account* a = m_account;
  // The directory is fetched in the worker. The apply is queued onto this object's thread so the
  // model is written there.
  bg([a] { a->fetchServers(); },
     [this] {
       QMetaObject::invokeMethod(this,
                                 [this] { applyDirectory_(m_account->snapshot(), m_account->relayLines()); });
       return QStringLiteral("Conta atualizada");
     });
}

void Backend::setDisplayName(const QString& name) {
  const QString n = name.trimmed();
  // The length is measured after trimming, in QChar units: "  a " is 1 character and is refused
  // before any network call.
  if (n.size() < 2 || n.size() > 24) {
    emit toast(QStringLiteral("Nome precisa ter 2–24 caracteres"), false);
    return;
  }
  if (!m_account)
    return;
  Account* a = m_account;
  bg(
      [a, n] {
        // The rename and the reload share one worker, so the queued apply already sees the new
        // name.
        a->rename(n);
        a->fetchServers();
      },
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { applyDirectory_(m_account->snapshot(), m_account->relayLines()); });
        return QStringLiteral("Nome atualizado");
      });
}

void Backend::pickAvatar() {
  if (!m_account || !m_loggedIn)
    return;
  // The dialog is modal and has no parent. A cancel returns an empty path and uploads nothing.
  const QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Escolher avatar"), QString(),
                                                    QStringLiteral("Imagens (*.png *.jpg *.jpeg *.gif)"));
  if (!path.isEmpty())
    uploadAvatar(path);
}

void Backend::uploadAvatar(const QString& path) {
  if (!m_account || !m_loggedIn)
    return;
  QFile f(path);
  // The size is checked before reading. The read takes at most one byte over the limit, so a file
  // that grew after the check is still caught below.
  if (f.size() > kMaxAvatarBytes) {
    emit toast(QStringLiteral("Imagem muito grande — máx. 4 MB"), false);
    return;
  }
  if (!f.open(QIODevice::ReadOnly)) {
    emit toast(QStringLiteral("Não consegui ler esse arquivo"), false);
    return;
  }
  const QByteArray data = f.read(kMaxAvatarBytes + 1);
  if (data.size() > kMaxAvatarBytes) {
    emit toast(QStringLiteral("Imagem muito grande — máx. 4 MB"), false);
    return;
  }
  // The type is chosen from the extension alone, never from the bytes.
  const QString mime = avatarMime(path);
  Account* a = m_account;
  bg(
      [a, data, mime] {
        a->uploadAvatar(data, mime);
        a->fetchServers();
        // An upload the server accepted without setting an avatar id becomes a failure with this
        // message.
        if (a->snapshot().account.value("avatar").toString().isEmpty())
          throw std::runtime_error("O servidor recusou a imagem — tente outra (PNG, JPG ou GIF).");
      },
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { applyDirectory_(m_account->snapshot(), m_account->relayLines()); });
        return QStringLiteral("Avatar atualizado");
      });
}

QString Backend::avatarMime(const QString& path) {
  const QString lower = path.toLower();
  // The match ignores case: "A.PNG" gives image/png. Any other extension, such as ".webp", gives
  // image/jpeg.
  return lower.endsWith(".gif")   ? QStringLiteral("image/gif")
         : lower.endsWith(".png") ? QStringLiteral("image/png")
                                  : QStringLiteral("image/jpeg");
}

void Backend::clearLogin_() {
  // A running boost is stopped before its credentials are cleared.
  if (m_engine.isBoosting())
    m_engine.stopBoost();
  if (m_account)
    m_account->clearLocal();
  m_model.directoryLoaded = false;
  m_model.credentialPresent = false;
  m_model.relayKey.clear();
  m_model.account = {};
  m_model.relays.clear();
  m_loggedIn = false;
  m_authError.clear();
  if (Reporter* reporter = Reporter::instance())
    reporter->setAccessToken(QString());
  emit m_model.relaysChanged();
  emit m_model.credentialChanged();
  emit authChanged();
  emit changed();
}

void Backend::logout() {
  if (!m_account)
    return;
  // Cleared here at once; the server hears of it from a worker.
  const QString token = m_account->snapshot().refreshToken;
  clearLogin_();
  Account* a = m_account;
  quiet_(
      [a, token]() -> QVariant {
        a->logoutRemote(token);
        return {};
      },
      [](const QVariant&) {});
}

void Backend::deleteAccount() {
  if (!m_account || !m_loggedIn)
    return;
  // A failed deletion only shows the error, and the login stays in place.
  Account* a = m_account;
  // The login is cleared only once the server confirmed the deletion.
  quiet_(
      [a]() -> QVariant {
        try {
          a->deleteRemote();
          return QString();
        } catch (const std::exception& e) {
          return QString::fromUtf8(e.what());
        }
      },
      [this](const QVariant& v) {
        const QString error = v.toString();
        if (!error.isEmpty()) {
          emit toast(QStringLiteral("A conta não foi excluída: ") + error, false);
          return;
        }
        clearLogin_();
        emit toast(QStringLiteral("Conta excluída"), true);
      });
}

void Backend::uploadSession_(const QVariantMap& record) {
  // The UI flag and the account's own state must both say logged in, since restore_ can set
  // m_loggedIn from a stored login alone. Sessions are dropped otherwise, not queued.
  if (!m_account || !m_loggedIn || !m_account->isLoggedIn())
    return;
  QJsonObject body = QJsonObject::fromVariantMap(record);
  // The client version is added to the body, replacing any "version" key the record already has.
  body.insert("version", m_version);
  Account* a = m_account;
  quiet_(
      [a, body]() -> QVariant {
        // The upload's outcome is ignored, and nothing retries it.
        a->uploadSession(body);
        return {};
      },
      [](const QVariant&) {});
}

} // namespace tw
