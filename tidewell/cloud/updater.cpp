/*
 * Runs the update as a chain of asynchronous steps. check() asks /v1/latest, and onLatest_()
 * validates the answer and keeps its version, address, digest and signature. download_() streams
 * the file into a private folder, onDownloaded_() hands it to checkInstaller() on a worker thread,
 * and onVerified_() marks it staged. apply() hashes the staged file again and starts it only if it
 * still matches. m_busy and m_staged keep downloads from overlapping, and fail_() resets both and
 * deletes the file.
 */
#include "updater.h"

#include "pins.h"
#include "tidewell/core/datadir.h"
#include "tidewell/core/logareas.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QtConcurrent>

#include <sodium.h>

// The publisher's Ed25519 public key (64 hex digits), a build setting; without
// one this build never installs a release.
#ifndef TW_UPDATE_PUBKEY
#define TW_UPDATE_PUBKEY ""
#endif

namespace tw {
namespace {

// One user-facing message serves every failure after the download starts; the details go only to
// the log.
const QString kDownloadFailed = QStringLiteral("Falha ao baixar a atualização");

QByteArray sha256Of(QFile& file) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // An empty result marks a read failure; both checkInstaller() and apply() then treat the file as
  // not matching.
  if (!hash.addData(&file))
    return {};
  return hash.result();
}

} // namespace

Updater::Updater(const QString& apiBase, const QString& currentVersion, const QString& caPath,
                 QObject* parent)
    : QObject(parent), m_apiBase(apiBase), m_currentVersion(currentVersion), m_pins(apiPins()),
      m_kind(os::installKind()), m_downloadDir(dataDir() + QStringLiteral("/update")),
      m_relaunchExe(QCoreApplication::applicationFilePath()) {
  Q_UNUSED(caPath) // installed process-wide by the entry
  if (sodium_init() < 0)
    qCWarning(lcUpdate, "libsodium failed to initialise: no release can be verified");
  if (m_apiBase.endsWith(u'/'))
    m_apiBase.chop(1);
  setPublicKey(QByteArray::fromHex(TW_UPDATE_PUBKEY));
}

void Updater::setPublicKey(const QByteArray& key) {
  // Anything but exactly crypto_sign_PUBLICKEYBYTES bytes is stored as empty, so a build without
  // TW_UPDATE_PUBKEY, or with a malformed one, never installs a release itself.
  m_publicKey = key.size() == crypto_sign_PUBLICKEYBYTES ? key : QByteArray();
}

bool Updater::selfUpdates() const {
  return m_kind != os::InstallKind::Unmanaged && !m_publicKey.isEmpty();
}

QString Updater::manualText() const {
  return QStringLiteral("Esta cópia do Tidewell não se atualiza sozinha: instale a versão %1 do mesmo jeito "
                        "que instalou esta (pelo pacote da sua distribuição ou por %2).")
      .arg(m_version, website());
}

bool Updater::isPlainVersion(const QString& version) {
  // One to four dot-separated numbers: "1.2.3" passes, while "1.2.3-rc1", "1..2" and "" do not.
  static const QRegularExpression rule(QStringLiteral("^\\d+(\\.\\d+){0,3}$"));
  return rule.match(version).hasMatch();
}

bool Updater::isNewer(const QString& latest, const QString& current) {
  const QStringList a = latest.split(u'.'), b = current.split(u'.');
  for (int i = 0; i < 3; ++i) {
    const qlonglong x = a.value(i).toLongLong(), y = b.value(i).toLongLong(); // not a number: 0
    if (x != y)
      return x > y;
  }
  return false;
}

QString Updater::platform_() const {
  // Every install kind other than Installer asks for the Debian package.
  return m_kind == os::InstallKind::Installer ? QStringLiteral("windows") : QStringLiteral("linux-deb");
}

QString Updater::fileName_() const {
  return m_kind == os::InstallKind::Installer ? QStringLiteral("Tidewell-Setup-%1.exe").arg(m_version)
                                              : QStringLiteral("tidewell-%1.deb").arg(m_version);
}

void Updater::check() {
  QUrl url(m_apiBase + QStringLiteral("/v1/latest"));
  if (m_kind != os::InstallKind::Installer)
    url.setQuery(QStringLiteral("platform=") + platform_());
  QNetworkReply* reply = m_net.get(QNetworkRequest(url));
  pinReply(reply, m_pins);
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    // Aborting past kMaxLatestBytes ends the reply with an error, so onLatest_() returns before
    // parsing anything.
    if (received > kMaxLatestBytes)
      reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    onLatest_(reply);
    emit checked();
  });
}

void Updater::onLatest_(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    qCInfo(lcUpdate, "no release information: %s", qUtf8Printable(reply->errorString()));
    return;
  }
  // Invalid JSON gives an empty object, hence an empty version and no action.
  const QJsonObject o = QJsonDocument::fromJson(reply->read(kMaxLatestBytes)).object();
  const QString version = o.value("version").toString();
  if (version.isEmpty() || !isNewer(version, m_currentVersion))
    return;
  // The version names the downloaded file and the URL stays on our server:
  // an answer that would lead anywhere else is not acted upon.
  const QString path = o.value("url").toString();
  // "/dl/x.deb" is accepted and becomes m_apiBase + "/dl/x.deb"; a full address with a scheme,
  // "//host/y", and any path with a backslash are rejected.
  if (!isPlainVersion(version) || !path.startsWith(u'/') || path.startsWith(QLatin1String("//")) ||
      path.contains(u'\\')) {
    qCWarning(lcUpdate, "ignoring a release answer with a malformed version or address");
    return;
  }
  m_version = version;
  m_downloadUrl = m_apiBase + path;
  // The digest and signature are kept unchecked here; checkInstaller() is where they are compared.
  m_expectedDigest = o.value("sha256").toString();
  m_signature = o.value("sig").toString();
  // found fires before the self-update test, so a copy that cannot install still learns of the
  // release.
  emit found(m_version);
  if (!selfUpdates()) {
    qCInfo(lcUpdate, "release %s announced; this copy cannot install it itself", qUtf8Printable(m_version));
    return;
  }
  download_();
}

bool Updater::preparePrivateDir_() {
  if (!QDir().mkpath(m_downloadDir))
    return false;
  const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  QFile::setPermissions(m_downloadDir, ownerOnly);
  const QFileInfo info(m_downloadDir);
  // Nobody else may place or swap a file between the checks and the start.
  const QFile::Permissions others = QFile::WriteGroup | QFile::WriteOther;
  // Returns false for a symlink, or for a folder that group or others can write; download_() turns
  // that into the permission failure.
  return info.isDir() && !info.isSymLink() && !(info.permissions() & others);
}

void Updater::download_() {
  // Each of these ends silently: a download already running, one already staged, no release found
  // yet, or no self-update.
  if (m_busy || m_staged || m_version.isEmpty() || m_downloadUrl.isEmpty() || !selfUpdates())
    return;
  m_busy = true;
  m_progress = 0;
  // Set before any check, so a later fail_() removes this file and apply() knows which one to run.
  m_installerPath = QDir(m_downloadDir).filePath(fileName_());
  const bool folderReady = preparePrivateDir_();
  if (folderReady) {
    // Installers of earlier attempts are not kept.
    const QDir dir(m_downloadDir);
    // Runs only in a folder that passed the checks, and removes leftovers of both installer kinds,
    // whatever the current kind.
    for (const QString& old : dir.entryList({"Tidewell-Setup-*.exe", "tidewell-*.deb"}, QDir::Files))
      QFile::remove(dir.filePath(old));
  }
  m_file.setFileName(m_installerPath);
  if (!folderReady || !m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    m_busy = false;
    emit failed(QStringLiteral("Sem permissão para baixar a atualização"));
    qCWarning(lcUpdate, "cannot open %s for writing", qUtf8Printable(m_installerPath));
    return;
  }
  qCInfo(lcUpdate, "downloading %s -> %s", qUtf8Printable(m_downloadUrl), qUtf8Printable(m_installerPath));
  QNetworkReply* reply = m_net.get(QNetworkRequest(QUrl(m_downloadUrl)));
  pinReply(reply, m_pins);
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    // Bytes that arrive after m_file was closed are dropped.
    if (m_file.isOpen())
      m_file.write(reply->readAll());
  });
  connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
    // The abort ends the reply with an error, which onDownloaded_() handles as a failed download.
    if (received > kMaxInstallerBytes) {
      reply->abort();
      return;
    }
    if (total > 0) {
      // A percentage in whole numbers, capped at 100: 30000000 of 120000000 bytes gives 3000000000
      // / 120000000 = 25. Without a known length (total 0 or -1) no progress is emitted.
      m_progress = int(std::min<qint64>(100, received * 100 / total));
      emit progressed();
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onDownloaded_(reply); });
}

void Updater::onDownloaded_(QNetworkReply* reply) {
  reply->deleteLater();
  if (m_file.isOpen()) {
    // This last readAll takes any bytes readyRead has not yet consumed, before the file is closed.
    m_file.write(reply->readAll());
    m_file.close();
  }
  if (reply->error() != QNetworkReply::NoError) {
    qCWarning(lcUpdate, "download failed: %s", qUtf8Printable(reply->errorString()));
    fail_(kDownloadFailed);
    return;
  }
  // Reading and hashing a whole installer takes a while: off the UI thread.
  auto* watcher = new QFutureWatcher<Verdict>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    watcher->deleteLater();
    // The watcher's context is the updater, so this runs on the updater's thread and not on the
    // worker.
    onVerified_(watcher->result());
  });
  // Everything the check needs is passed as arguments to the static function, so the worker reads
  // no member of the updater.
  watcher->setFuture(QtConcurrent::run(&Updater::checkInstaller, m_installerPath, m_expectedDigest,
                                       m_signature, m_publicKey));
}

Updater::Verdict Updater::checkInstaller(const QString& path, const QString& expectedDigest,
                                         const QString& signature, const QByteArray& publicKey) {
  Verdict v;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    v.problem = QStringLiteral("cannot reopen %1").arg(path);
    return v;
  }
  v.digest = sha256Of(file);
  const QByteArray got = v.digest.toHex();
  // A read failure, or any difference at all, fails the check: toHex() is lowercase, so an
  // uppercase expected digest never matches.
  if (v.digest.isEmpty() || got != expectedDigest.toLatin1()) {
    v.problem = QStringLiteral("sha256 mismatch got=%1 want=%2")
                    .arg(QString::fromLatin1(got), expectedDigest.left(64));
    return v;
  }
  // The publisher signs the digest, not the file.
  const QByteArray sig = QByteArray::fromBase64(signature.toLatin1());
  // Both size checks come before libsodium is called, so a signature that is not exactly
  // crypto_sign_BYTES after base64 decoding, or a key of the wrong length, fails here.
  if (sig.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.constData()),
                                  reinterpret_cast<const unsigned char*>(v.digest.constData()),
                                  std::size_t(v.digest.size()),
                                  reinterpret_cast<const unsigned char*>(publicKey.constData())) != 0)
    v.problem =
        QStringLiteral("ED25519 SIGNATURE INVALID — refusing to execute (sig=%1 bytes)").arg(sig.size());
  return v;
}

void Updater::onVerified_(const Verdict& verdict) {
  if (!verdict.problem.isEmpty()) {
    qCWarning(lcUpdate, "%s", qUtf8Printable(verdict.problem));
    fail_(kDownloadFailed);
    return;
  }
  // This digest is the reference that apply() hashes the file against right before starting it.
  m_verifiedDigest = verdict.digest;
  m_busy = false;
  m_staged = true;
  qCInfo(lcUpdate, "staged %s (verified)", qUtf8Printable(m_version));
  emit staged(m_version);
  // Set by applyUpdate() when nothing was staged yet; it is cleared before apply(), so it acts
  // only once.
  if (m_applyWhenStaged) {
    m_applyWhenStaged = false;
    apply(m_applyToTray);
  }
}

void Updater::fail_(const QString& msg) {
  m_busy = false;
  // Dropping the staged flag and the digest makes apply() refuse until a new download passes.
  m_staged = false;
  m_verifiedDigest.clear();
  if (m_file.isOpen())
    m_file.close();
  if (!m_installerPath.isEmpty())
    QFile::remove(m_installerPath); // a rejected file is never run
  emit failed(msg);
}

void Updater::applyUpdate() {
  // applyUpdate() always restarts visibly; only a direct apply(true) restarts hidden.
  m_applyToTray = false;
  if (m_staged) {
    apply(false);
    return;
  }
  // If download_() returns early because a download is already running, the flag still waits for
  // that download's verification.
  m_applyWhenStaged = true;
  download_();
}

void Updater::apply(bool toTray) {
  if (!m_staged || m_installerPath.isEmpty())
    return;
  QFile file(m_installerPath);
  // The file is hashed again right before the start; a file changed since verification, or gone,
  // fails and is deleted.
  if (!file.open(QIODevice::ReadOnly) || sha256Of(file) != m_verifiedDigest) {
    qCWarning(lcUpdate, "installer changed after verification — refusing to run");
    fail_(kDownloadFailed);
    return;
  }
  file.close();
  // The digest goes along: the package install checks its own copy against it.
  const os::InstallerStart start =
      os::startInstaller(QDir::toNativeSeparators(m_installerPath).toStdString(), toTray,
                         m_relaunchExe.toStdString(), m_verifiedDigest.toHex().toStdString());
  qCInfo(lcUpdate, "installer spawned=%d pid=%lld tray=%d — quitting so it can replace us",
         start.started ? 1 : 0, start.pid, toTray ? 1 : 0);
  // A failed start emits failed but keeps the staged state, so apply() can be called again.
  if (!start.started) {
    qCWarning(lcUpdate, "installer did not start: %s", start.error.c_str());
    emit failed(QStringLiteral("Não consegui iniciar o instalador"));
    return;
  }
  emit quitRequested();
}

} // namespace tw
