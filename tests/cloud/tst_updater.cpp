// The updater against an HTTPS server: the reference API server offering a
// signed release, and our own HTTP server answering what a hostile or broken
// server would. The release key is made here; the package install goes
// through a recording pkexec put in place of /usr/bin/pkexec.
#include "api/http.h"
#include "tests/support/apiprocess.h"
#include "tidewell/cloud/updater.h"
#include "tidewell/os/installer.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

using tw::test::ApiProcess;

namespace {

// Each instance makes a fresh Ed25519 pair with libsodium. m_key signs the good releases, and a
// second instance stands for a wrong key.
struct KeyPair {
  QByteArray publicKey{crypto_sign_PUBLICKEYBYTES, '\0'};
  QByteArray secretKey{crypto_sign_SECRETKEYBYTES, '\0'};
  KeyPair() {
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
  }
  // The publisher's signature: of the installer's SHA-256 digest.
  QByteArray sign(const QByteArray& digest) const {
    // crypto_sign_BYTES is 64. A null length pointer is passed because the detached signature
    // always has that fixed size.
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(digest.constData()),
                         std::size_t(digest.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return sig;
  }
};

// Gives the raw 32-byte digest, not hex; the signatures are made over these bytes.
QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Returns false when the file cannot be opened or is written short. The executable flag adds the
// owner's execute bit, which the fake pkexec and relaunch scripts need to run.
bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
    return false;
  f.close();
  if (executable)
    f.setPermissions(f.permissions() | QFile::ExeOwner);
  return true;
}

// An empty array when the file cannot be read, so a missing file compares unequal to any content.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestUpdater : public QObject {
  Q_OBJECT

  QTemporaryDir m_tmp;
  // The pin of server.pem. Both this file's server and the reference server use that certificate,
  // so one pin serves both.
  QByteArray m_pin;
  KeyPair m_key;
  // The bytes served as the download, and the bytes each staged or piped installer is compared
  // against.
  QByteArray m_installer;
  // Our own HTTP server, answering /v1/latest with m_latest and the
  // download with m_installerPath.
  std::unique_ptr<twa::HttpServer> m_http;
  QJsonObject m_latest;
  QString m_installerPath;
  // Holds "METHOD path" for each request to our own server. It is cleared before each test, so a
  // test can prove nothing was downloaded.
  QStringList m_requests;
  // Numbers each updater's download folder, so every updater starts with a fresh, empty folder.
  int m_case = 0;

  // The port is read after listen() picked a free one.
  QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_http->port()); }

  // The url is a path on the answering server. The sig is base64; sha256 is hex passed through
  // unchanged, so tests can give malformed values.
  QJsonObject release(const QString& version, const QByteArray& digestHex, const QByteArray& sig) const {
    return {{"version", version},
            {"url", "/v1/download/windows"},
            {"sha256", QString::fromLatin1(digestHex)},
            {"sig", QString::fromLatin1(sig.toBase64())}};
  }
  // toHex() gives lower-case hex. The signature is over the raw digest, not over the file.
  QJsonObject goodRelease(const QString& version = QStringLiteral("1.2.0")) const {
    const QByteArray digest = sha256(m_installer);
    return release(version, digest.toHex(), m_key.sign(digest));
  }

  // With an empty apiBase the updater talks to our own server; DebianPackage is the default
  // install kind.
  std::unique_ptr<tw::Updater> updater(tw::os::InstallKind kind = tw::os::InstallKind::DebianPackage,
                                       const QString& apiBase = QString()) {
    auto u = std::make_unique<tw::Updater>(apiBase.isEmpty() ? base() : apiBase, QStringLiteral("1.1.29"));
    u->setPins({m_pin});
    u->setPublicKey(m_key.publicKey);
    u->setInstallKind(kind);
    // m_case is incremented first, so the folder is "download1", "download2" and so on.
    u->setDownloadDir(m_tmp.path() + QStringLiteral("/download%1").arg(++m_case));
    u->setRelaunchExe(m_tmp.path() + "/bin/relaunch");
    return u;
  }

  // The file the fake pkexec and the fake relaunch wrote, once they ran.
  QString recorded(const QString& name) {
    const QString path = m_tmp.path() + "/" + name;
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(path) && t.elapsed() < 10000)
      QTest::qWait(20);
    return QString::fromUtf8(readFile(path)).trimmed();
  }

private slots:
  void initTestCase() {
    // sodium_init returns 1 when already initialized, so only a negative value is a failure.
    QVERIFY(sodium_init() >= 0);
    QVERIFY(m_tmp.isValid());
    QVERIFY(tw::test::makeServerCertificate(m_tmp.path()));
    m_pin = tw::test::certificatePin(m_tmp.path() + "/server.pem");
    qputenv("APPDATA", (m_tmp.path() + "/appdata").toUtf8());

    // 18 bytes repeated 20000 times is 360000 bytes.
    m_installer = QByteArray("MZ fake installer\n").repeated(20000); // ~360 KB, several reads
    m_installerPath = m_tmp.path() + "/Tidewell-Setup-1.2.0.exe";
    QVERIFY(writeFile(m_installerPath, m_installer));

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(QSslCertificate::fromPath(m_tmp.path() + "/server.pem"));
    // The private key is read as PEM and taken as RSA.
    tls.setPrivateKey(QSslKey(readFile(m_tmp.path() + "/server.key"), QSsl::Rsa));
    // The server asks clients for no certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The handler reads m_latest and m_installerPath at each request, so a test sets them before
    // check(). Every request is recorded, including those answered 404.
    m_http = std::make_unique<twa::HttpServer>(
        [this](const twa::HttpRequest& r) {
          m_requests << QString::fromLatin1(r.method) + ' ' + r.path;
          twa::HttpResponse res;
          if (r.path == u"/v1/latest")
            res.body = QJsonDocument(m_latest).toJson();
          else if (r.path == u"/v1/download/windows")
            res.bodyFile = m_installerPath;
          else
            res.status = 404;
          return res;
        },
        1024);
    // Port 0 lets the system choose a free port, which base() reads afterwards.
    QVERIFY(m_http->listen(QHostAddress::LocalHost, 0, tls));

    // A pkexec that records what it was asked and the package it was handed
    // (its standard input), and a program started again afterwards that
    // records its arguments.
    const QString bin = m_tmp.path() + "/bin";
    QDir().mkpath(bin);
    // The script saves its standard input to pkexec.stdin, writes its arguments one per line to
    // pkexec.args, and exits 0.
    QVERIFY(writeFile(bin + "/pkexec",
                      ("#!/bin/sh\ncat > '" + m_tmp.path() + "/pkexec.stdin'\nprintf '%s\\n' \"$@\" > '" +
                       m_tmp.path() + "/pkexec.args'\nexit 0\n")
                          .toUtf8(),
                      true));
    // This script only writes its arguments, one per line, so an empty file means it was started
    // with none.
    QVERIFY(writeFile(bin + "/relaunch",
                      ("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_tmp.path() + "/relaunch.args'\n").toUtf8(),
                      true));
    // Updater installs run this script instead of the real pkexec; cleanupTestCase resets it.
    tw::os::setPkexecForTesting((bin + "/pkexec").toStdString());
  }
  void cleanupTestCase() { tw::os::setPkexecForTesting({}); }

  // Runs before each test and each data row. It restores the served file and removes old records,
  // so recorded() waits only for files written by this test.
  void init() {
    m_requests.clear();
    QVERIFY(writeFile(m_installerPath, m_installer));
    QFile::remove(m_tmp.path() + "/pkexec.args");
    QFile::remove(m_tmp.path() + "/pkexec.stdin");
    QFile::remove(m_tmp.path() + "/relaunch.args");
  }

  // --- the check --------------------------------------------------------------

  void versionOrder_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same") << "1.1.29"
                          << "1.1.29" << false;
    QTest::newRow("patch") << "1.1.30"
                           << "1.1.29" << true;
    // Parts compare as numbers: 10 is more than 9, though "1.10" sorts before "1.9" as text.
    QTest::newRow("numeric, not text") << "1.10.0"
                                       << "1.9.9" << true;
    QTest::newRow("older") << "1.1.3"
                           << "1.1.29" << false;
    QTest::newRow("fourth part ignored") << "1.1.29.7"
                                         << "1.1.29" << false;
    // "2" reads as 2.0.0, which is more than 1.9.9.
    QTest::newRow("missing parts are 0") << "2"
                                         << "1.9.9" << true;
    // "1.x.5" reads as 1.0.5, which is more than 1.0.4.
    QTest::newRow("words are 0") << "1.x.5"
                                 << "1.0.4" << true;
  }
  void versionOrder() {
    QFETCH(QString, latest);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE(tw::Updater::isNewer(latest, current), newer);
  }

  void theSameVersionIsLeftAlone() {
    m_latest = goodRelease(QStringLiteral("1.1.29"));
    auto u = updater();
    QSignalSpy found(u.get(), &tw::Updater::found), checked(u.get(), &tw::Updater::checked);
    u->check();
    QVERIFY(checked.wait(10000));
    QCOMPARE(found.count(), 0);
    // Only the check was made; an equal version downloads nothing.
    QCOMPARE(m_requests, QStringList{"GET /v1/latest"});
    QVERIFY(u->version().isEmpty());
  }

  // A hostile answer must not lead a file outside the download folder, nor
  // the download to another host.
  void aHostileAnswerIsNotActedUpon_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");
    QTest::newRow("path in the version") << "9.0.0/../../../evil"
                                         << "/v1/download/windows";
    // Five parts are refused as a whole answer, unlike the four-part version that isNewer merely
    // compares.
    QTest::newRow("five parts") << "9.0.0.0.1"
                                << "/v1/download/windows";
    // A URL starting with "//" names another host rather than a path on this one.
    QTest::newRow("another host") << "9.0.0"
                                  << "//evil.example/setup.exe";
    QTest::newRow("not a path") << "9.0.0"
                                << "@evil.example/setup.exe";
  }
  void aHostileAnswerIsNotActedUpon() {
    QFETCH(QString, version);
    QFETCH(QString, url);
    m_latest = goodRelease(version);
    m_latest.insert("url", url);
    auto u = updater();
    QSignalSpy found(u.get(), &tw::Updater::found), checked(u.get(), &tw::Updater::checked);
    // QTest::ignoreMessage also fails the test if this warning is never logged, so the refusal
    // must be reported.
    QTest::ignoreMessage(QtWarningMsg, "ignoring a release answer with a malformed version or address");
    u->check();
    QVERIFY(checked.wait(10000));
    QCOMPARE(found.count(), 0);
    QCOMPARE(m_requests, QStringList{"GET /v1/latest"});
    // Nothing may be written to this updater's download folder.
    QVERIFY(QDir(m_tmp.path() + "/download" + QString::number(m_case)).isEmpty());
  }

  // --- download and verification -----------------------------------------------

  void aSignedReleaseIsStagedInAPrivateFolder() {
    m_latest = goodRelease();
    auto u = updater();
    QSignalSpy found(u.get(), &tw::Updater::found), staged(u.get(), &tw::Updater::staged),
        progressed(u.get(), &tw::Updater::progressed), failed(u.get(), &tw::Updater::failed);
    u->check();
    // Staging comes only after the download and both checks have passed.
    QVERIFY(staged.wait(20000));
    QCOMPARE(found.value(0).value(0).toString(), QStringLiteral("1.2.0"));
    QCOMPARE(staged.value(0).value(0).toString(), QStringLiteral("1.2.0"));
    QCOMPARE(failed.count(), 0);
    QVERIFY(u->isStaged());
    QVERIFY(!u->busy());
    QVERIFY(progressed.count() > 0);
    QCOMPARE(u->progress(), 100);
    QCOMPARE(readFile(u->installerPath()), m_installer);
    const QFileInfo folder(QFileInfo(u->installerPath()).absolutePath());
    // The folder must give no write access to the group or others and no read access to others.
    QCOMPARE(folder.permissions() & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadOther),
             QFile::Permissions());
    // Exactly the check and one download, in that order.
    QCOMPARE(m_requests, (QStringList{"GET /v1/latest", "GET /v1/download/windows"}));
  }

  void aFileThatFailsACheckIsDeleted_data() {
    // Computed from the same pattern as m_installer, so the digest matches the file the server
    // serves.
    const QByteArray digest = sha256(QByteArray("MZ fake installer\n").repeated(20000));
    const KeyPair other;
    QTest::addColumn<QByteArray>("digestHex");
    QTest::addColumn<QByteArray>("sig");
    QTest::addColumn<QString>("log");
    // The digest is compared as lower-case hex. An upper-case answer is a mismatch, and the log
    // shows the lower-case digest it got.
    QTest::newRow("upper-case digest")
        << digest.toHex().toUpper() << m_key.sign(digest)
        << QString::fromLatin1("sha256 mismatch got=" + digest.toHex() + " want=.*");
    // A valid signature over the wrong digest still fails on the digest check.
    QTest::newRow("another file's digest")
        << sha256("other").toHex() << m_key.sign(sha256("other")) << QStringLiteral("sha256 mismatch.*");
    QTest::newRow("signed by another key")
        << digest.toHex() << other.sign(digest)
        << QStringLiteral("ED25519 SIGNATURE INVALID — refusing to execute \\(sig=64 bytes\\)");
    // The signature must be over the digest; a signature over the whole file is refused.
    QTest::newRow("signature of the file, not the digest")
        << digest.toHex() << m_key.sign(QByteArray("MZ fake installer\n").repeated(20000))
        << QStringLiteral("ED25519 SIGNATURE INVALID.*sig=64 bytes.*");
    // Wrong signature lengths are refused, and the log reports the length received.
    QTest::newRow("63-byte signature") << digest.toHex() << m_key.sign(digest).left(63)
                                       << QStringLiteral("ED25519 SIGNATURE INVALID.*sig=63 bytes.*");
    QTest::newRow("65-byte signature") << digest.toHex() << m_key.sign(digest) + 'x'
                                       << QStringLiteral("ED25519 SIGNATURE INVALID.*sig=65 bytes.*");
  }
  void aFileThatFailsACheckIsDeleted() {
    QFETCH(QByteArray, digestHex);
    QFETCH(QByteArray, sig);
    QFETCH(QString, log);
    m_latest = release(QStringLiteral("1.2.0"), digestHex, sig);
    auto u = updater();
    QSignalSpy staged(u.get(), &tw::Updater::staged), failed(u.get(), &tw::Updater::failed);
    // Anchored so the whole warning must match, not just part of it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + log + "$"));
    u->check();
    QVERIFY(failed.wait(20000));
    // The user-facing failure text, compared exactly.
    QCOMPARE(failed.value(0).value(0).toString(), QStringLiteral("Falha ao baixar a atualização"));
    QCOMPARE(staged.count(), 0);
    QVERIFY(!u->isStaged());
    QVERIFY(!u->busy());
    // The file that failed a check is deleted, not kept in the folder.
    QVERIFY(!QFileInfo::exists(u->installerPath()));
    // Asking again downloads again, and runs nothing that failed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + log + "$"));
    // applyUpdate downloads again and fails the same way; the pkexec script must never run.
    u->applyUpdate();
    QVERIFY(failed.wait(20000));
    QVERIFY(!QFileInfo::exists(m_tmp.path() + "/pkexec.args"));
  }

  // --- install -------------------------------------------------------------------

  void aPackageInstallAsksForConsentAndStartsUsAgain_data() {
    QTest::addColumn<bool>("toTray");
    QTest::newRow("from the banner") << false;
    QTest::newRow("idle, to the tray") << true;
  }
  void aPackageInstallAsksForConsentAndStartsUsAgain() {
    QFETCH(bool, toTray);
    m_latest = goodRelease();
    auto u = updater();
    QSignalSpy staged(u.get(), &tw::Updater::staged), quit(u.get(), &tw::Updater::quitRequested);
    u->check();
    QVERIFY(staged.wait(20000));
    // A Debian package install asks the administrator, so it is not unattended.
    QVERIFY(!u->installsUnattended()); // the administrator's password is asked
    u->apply(toTray);
    // quitRequested is checked right away, so apply() emits it before returning.
    QCOMPARE(quit.count(), 1);
    // The package goes to the privileged step with the digest it is to have.
    const QString pkexec = recorded("pkexec.args");
    // The first argument pkexec gets is /usr/bin/env, and the last is the expected hex digest.
    QCOMPARE(pkexec.section(u'\n', 0, 0), QStringLiteral("/usr/bin/env"));
    QCOMPARE(pkexec.section(u'\n', -1), QString::fromLatin1(sha256(m_installer).toHex()));
    // The package reaches the privileged step on standard input, not by path.
    QCOMPARE(readFile(m_tmp.path() + "/pkexec.stdin"), m_installer);
    // The program is started again with "--tray" only when apply() was given true.
    QCOMPARE(recorded("relaunch.args"), toTray ? QStringLiteral("--tray") : QString());
  }

  void applyBeforeStagingRunsOnceVerified() {
    m_latest = goodRelease();
    auto u = updater();
    QSignalSpy found(u.get(), &tw::Updater::found), quit(u.get(), &tw::Updater::quitRequested);
    // Found, but its download failed: the banner's button tries again and
    // installs as soon as the file is verified.
    const QString kept = m_installerPath;
    // The served path names no file, so this download fails.
    m_installerPath = m_tmp.path() + "/missing.exe";
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^download failed: .*"));
    QSignalSpy failed(u.get(), &tw::Updater::failed);
    u->check();
    QVERIFY(failed.wait(20000));
    // Restored before the retry, so the second download serves the real installer.
    m_installerPath = kept;
    u->applyUpdate();
    // QTRY waits because the retry downloads and verifies before it installs.
    QTRY_COMPARE_WITH_TIMEOUT(quit.count(), 1, 20000);
    QCOMPARE(recorded("pkexec.args").section(u'\n', -1), QString::fromLatin1(sha256(m_installer).toHex()));
    QCOMPARE(readFile(m_tmp.path() + "/pkexec.stdin"), m_installer);
  }

  void aFileReplacedAfterStagingIsNeverRun() {
    m_latest = goodRelease();
    auto u = updater();
    QSignalSpy staged(u.get(), &tw::Updater::staged), failed(u.get(), &tw::Updater::failed),
        quit(u.get(), &tw::Updater::quitRequested);
    u->check();
    QVERIFY(staged.wait(20000));
    // The staged file is overwritten after it was verified. apply() checks it again, refuses it,
    // deletes it and emits failed, all before returning.
    QVERIFY(writeFile(u->installerPath(), "#!/bin/sh\necho swapped\n"));
    QTest::ignoreMessage(QtWarningMsg, "installer changed after verification — refusing to run");
    u->apply(false);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(quit.count(), 0);
    QVERIFY(!u->isStaged());
    QVERIFY(!QFileInfo::exists(u->installerPath()));
    QVERIFY(!QFileInfo::exists(m_tmp.path() + "/pkexec.args"));
  }

  void aCopyThatCannotUpdateItselfOnlyAnnounces() {
    m_latest = goodRelease();
    // An Unmanaged copy announces the release but downloads nothing.
    auto u = updater(tw::os::InstallKind::Unmanaged);
    QSignalSpy found(u.get(), &tw::Updater::found), checked(u.get(), &tw::Updater::checked);
    u->check();
    QVERIFY(checked.wait(10000));
    QCOMPARE(found.count(), 1);
    QVERIFY(!u->selfUpdates());
    QCOMPARE(m_requests, QStringList{"GET /v1/latest"}); // nothing downloaded
    QVERIFY(u->manualText().contains("1.2.0"));
    // Without a release key nothing is installed either.
    auto keyless = updater();
    // An empty public key also turns self-updating off.
    keyless->setPublicKey({});
    QVERIFY(!keyless->selfUpdates());
  }

  // --- the reference server --------------------------------------------------------

  // The publisher's key and signature made with the server's own tool, the
  // release offered by the server.
  void theReferenceServerOffersASignedRelease() {
    QVERIFY(QDir().mkpath(m_tmp.path() + "/release"));
    QVERIFY(writeFile(m_tmp.path() + "/release/tidewell-1.3.0.deb", m_installer));
    // Runs the reference server's binary with the given arguments. It returns trimmed standard
    // output, or an empty string on a timeout or a non-zero exit.
    const auto tool = [](const QStringList& args) {
      QProcess p;
      p.start(QStringLiteral(TIDEWELL_API_BIN), args);
      return p.waitForFinished(30000) && p.exitCode() == 0
                 ? QString::fromLatin1(p.readAllStandardOutput()).trimmed()
                 : QString();
    };
    const QString keyFile = m_tmp.path() + "/publisher.key";
    // The tool prints the public key as hex; an Ed25519 public key is 32 bytes.
    const QByteArray publicKey = QByteArray::fromHex(tool({"--new-release-key", keyFile}).toLatin1());
    QCOMPARE(publicKey.size(), 32);
    // The secret key file must not be readable by the group or others.
    QCOMPARE(QFileInfo(keyFile).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    const QString sig =
        tool({"--sign-release", m_tmp.path() + "/release/tidewell-1.3.0.deb", "--release-key", keyFile});
    // The signature is printed as base64 and decodes to 64 bytes.
    QCOMPARE(QByteArray::fromBase64(sig.toLatin1()).size(), 64);
    // The manifest names the file and signature per platform; its linux-deb entry is what the
    // server's log shows being downloaded.
    const QJsonObject manifest{
        {"version", "1.3.0"},
        {"platforms", QJsonObject{{"linux-deb", QJsonObject{{"file", "tidewell-1.3.0.deb"}, {"sig", sig}}}}}};
    QVERIFY(writeFile(m_tmp.path() + "/release/release.json", QJsonDocument(manifest).toJson()));
    QDir().mkpath(m_tmp.path() + "/apidata");
    // A second server, on the same certificate, so the pin set in updater() still holds.
    ApiProcess api(m_tmp.path(), m_tmp.path() + "/apidata",
                   {"--release", m_tmp.path() + "/release/release.json"});
    QVERIFY(api.port != 0);
    auto u = updater(tw::os::InstallKind::DebianPackage, api.base());
    // The tool's key replaces the test's own key, so only the tool's signature verifies.
    u->setPublicKey(publicKey);
    QSignalSpy staged(u.get(), &tw::Updater::staged);
    u->check();
    QVERIFY(staged.wait(20000));
    QCOMPARE(staged.value(0).value(0).toString(), QStringLiteral("1.3.0"));
    QVERIFY(u->installerPath().endsWith("/tidewell-1.3.0.deb"));
    QCOMPARE(readFile(u->installerPath()), m_installer);
    const QString log = api.takeLog();
    QVERIFY2(log.contains("request: GET /v1/latest") && log.contains("request: GET /v1/download/linux-deb"),
             qPrintable(log));
    // Nothing for a platform the release does not have.
    auto windows = updater(tw::os::InstallKind::Installer, api.base());
    QSignalSpy checked(windows.get(), &tw::Updater::checked), found(windows.get(), &tw::Updater::found);
    windows->check();
    QVERIFY(checked.wait(10000));
    QCOMPARE(found.count(), 0);
  }
};

QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
