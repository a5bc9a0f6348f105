#pragma once
// The release the server offers for update: a JSON manifest the publisher
// keeps next to the installers,
//   {"version": "1.2.0", "platforms": {"windows": {"file": "Tidewell-Setup-1.2.0.exe", "sig": "<Base64>"}}}
// where `sig` is the publisher's Ed25519 signature of the file's SHA-256
// digest (made offline: the server never holds the signing key). The server
// computes each file's SHA-256 when it loads the manifest.
#include <QHash>
#include <QString>

namespace twa {

struct ReleaseFile {
  QString path;   // absolute
  QString sha256; // lower-case hex
  QString sig;    // Base64, as published
};

struct Release {
  QString version;
  QHash<QString, ReleaseFile> platforms; // "windows", "linux-deb"
};

// False with `error` when the manifest or one of its files cannot be read,
// or the version or a platform name is not plain.
bool loadRelease(const QString& manifestPath, Release& out, QString& error);

// The publisher's side, run where the signing key is kept (not on the
// server): a new key pair (the secret key written owner-only to `keyPath`,
// the public key printed in hex), and the signature of an installer
// (printed in Base64). False, after saying why on stderr, on failure.
bool newReleaseKey(const QString& keyPath);
bool signRelease(const QString& keyPath, const QString& installerPath);

} // namespace twa
