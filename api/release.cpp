/*
 * Holds the update release tools. loadRelease reads a manifest, resolves each platform's installer
 * next to it and records the installer's SHA-256 digest. newReleaseKey makes an Ed25519 key pair
 * and stores the secret half as one hex line. signRelease reads that file back and signs an
 * installer's SHA-256 digest, not the installer bytes, with a detached signature. The manifest's
 * "sig" is stored as given and never checked here.
 */
#include "release.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <sodium.h>

#include <cstdio>

namespace twa {

// At most 1 MiB of the manifest is read; unreadable JSON yields an empty object and fails the
// version rule. "1.2.3" passes, while "v1" and "1.2.3.4.5" fail. An empty "platforms" is accepted,
// and out is written only on success.
bool loadRelease(const QString& manifestPath, Release& out, QString& error) {
  QFile f(manifestPath);
  if (!f.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read %1").arg(manifestPath);
    return false;
  }
  const QJsonObject o = QJsonDocument::fromJson(f.read(1024 * 1024)).object();
  static const QRegularExpression versionRule(QStringLiteral("^\\d+(\\.\\d+){0,3}$"));
  static const QRegularExpression nameRule(QStringLiteral("^[a-z0-9-]{1,32}$"));
  Release r;
  r.version = o.value("version").toString();
  if (!versionRule.match(r.version).hasMatch()) {
    error = QStringLiteral("%1: \"version\" must be digits and dots").arg(manifestPath);
    return false;
  }
  const QDir base = QFileInfo(manifestPath).absoluteDir();
  const QJsonObject platforms = o.value("platforms").toObject();
  for (auto it = platforms.begin(); it != platforms.end(); ++it) {
    const QJsonObject p = it.value().toObject();
    const QString file = p.value("file").toString();
    if (!nameRule.match(it.key()).hasMatch() || file.isEmpty()) {
      error = QStringLiteral("%1: platform \"%2\" needs a plain name and a file").arg(manifestPath, it.key());
      return false;
    }
    ReleaseFile rf;
    rf.path = base.absoluteFilePath(file);
    rf.sig = p.value("sig").toString();
    QFile installer(rf.path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each installer is hashed once, at load time, so a replaced installer keeps its old digest
    // until the manifest is loaded again.
    if (!installer.open(QIODevice::ReadOnly) || !hash.addData(&installer)) {
      error = QStringLiteral("cannot read %1").arg(rf.path);
      return false;
    }
    rf.sha256 = QString::fromLatin1(hash.result().toHex());
    r.platforms.insert(it.key(), rf);
  }
  out = r;
  return true;
}

// QSaveFile writes the key to a temporary file and commit() puts it in place, so a failed write
// leaves no partial key. The public key is printed only when the secret one was stored.
bool newReleaseKey(const QString& keyPath) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  QSaveFile f(keyPath);
  const bool ok =
      f.open(QIODevice::WriteOnly) && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
      f.write(QByteArray(reinterpret_cast<const char*>(sk), sizeof sk).toHex() + '\n') > 0 && f.commit();
  sodium_memzero(sk, sizeof sk);
  if (!ok) {
    std::fprintf(stderr, "tidewell-api: cannot write %s\n", qUtf8Printable(keyPath));
    return false;
  }
  std::printf("%s\n", QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toHex().constData());
  return true;
}

bool signRelease(const QString& keyPath, const QString& installerPath) {
  QFile keyFile(keyPath);
  const QByteArray sk =
      keyFile.open(QIODevice::ReadOnly) ? QByteArray::fromHex(keyFile.read(1024).trimmed()) : QByteArray();
  // Anything other than exactly crypto_sign_SECRETKEYBYTES bytes after hex decoding is refused,
  // including a missing or empty --release-key.
  if (sk.size() != crypto_sign_SECRETKEYBYTES) {
    std::fprintf(stderr, "tidewell-api: --release-key must name a key made by --new-release-key\n");
    return false;
  }
  QFile installer(installerPath);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!installer.open(QIODevice::ReadOnly) || !hash.addData(&installer)) {
    std::fprintf(stderr, "tidewell-api: cannot read %s\n", qUtf8Printable(installerPath));
    return false;
  }
  const QByteArray digest = hash.result();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(digest.constData()),
                       std::size_t(digest.size()), reinterpret_cast<const unsigned char*>(sk.constData()));
  std::printf("%s\n", QByteArray(reinterpret_cast<const char*>(sig), sizeof sig).toBase64().constData());
  return true;
}

} // namespace twa
