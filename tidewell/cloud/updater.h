#pragma once
// Keeps the installation current: asks the API for the latest release once
// per run, downloads a newer one into a folder only this user can write,
// checks its SHA-256 and the publisher's Ed25519 signature of that digest,
// and starts it only after checking the file again. A copy that cannot
// replace itself (built or unpacked by hand) only announces the release and
// says how to update.
#include "tidewell/os/installer.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class QNetworkReply;

namespace tw {

class Updater : public QObject {
  Q_OBJECT
public:
  static constexpr qint64 kMaxInstallerBytes = 512LL * 1024 * 1024;
  static constexpr qint64 kMaxLatestBytes = 64 * 1024;

  // `caPath` is the trust anchor the entry installs process-wide; nothing is
  // added here.
  Updater(const QString& apiBase, const QString& currentVersion, const QString& caPath = QString(),
          QObject* parent = nullptr);

  void check();
  // Runs the staged installer now, or downloads it and runs it once staged.
  void applyUpdate();
  // Runs the staged installer; `toTray` restarts the program hidden.
  void apply(bool toTray);

  QString version() const { return m_version; }
  bool busy() const { return m_busy; }
  bool isStaged() const { return m_staged; }
  int progress() const { return m_progress; }
  QString installerPath() const { return m_installerPath; }
  // Whether this copy can install a release itself (a package or our setup,
  // and a release key built in); otherwise manualText() says what to do.
  bool selfUpdates() const;
  // Installs without asking when idle: only our own setup program does that
  // (a package install asks for the administrator's consent).
  bool installsUnattended() const { return selfUpdates() && m_kind == os::InstallKind::Installer; }
  QString manualText() const;

  // "1.10.0" is newer than "1.9.9": the first three numbers decide.
  static bool isNewer(const QString& latest, const QString& current);
  // Digits and dots only: what may become part of a file name.
  static bool isPlainVersion(const QString& version);
  static QString website() { return QStringLiteral("https://tidewell.gg"); }

  // Test seams: the publisher's key, the pins, how this copy is installed,
  // where downloads go, what is started again after a package install.
  void setPublicKey(const QByteArray& key);
  void setPins(QList<QByteArray> pins) { m_pins = std::move(pins); }
  void setInstallKind(os::InstallKind kind) { m_kind = kind; }
  void setDownloadDir(const QString& dir) { m_downloadDir = dir; }
  void setRelaunchExe(const QString& exe) { m_relaunchExe = exe; }

signals:
  void found(const QString& version);
  void staged(const QString& version);
  void progressed();
  void failed(const QString& msg);
  void quitRequested();
  // The release check was answered (or failed), whatever it found.
  void checked();

private:
  void onLatest_(QNetworkReply* reply);
  void download_();
  // The downloaded file's checks: its digest, and what is wrong with it in
  // words for the log (empty when it passed).
  struct Verdict {
    QByteArray digest;
    QString problem;
  };
  static Verdict checkInstaller(const QString& path, const QString& expectedDigest, const QString& signature,
                                const QByteArray& publicKey);
  void onDownloaded_(QNetworkReply* reply);
  void onVerified_(const Verdict& verdict);
  void fail_(const QString& msg);
  QString platform_() const;
  QString fileName_() const;
  // Creates the download folder with access for this user only.
  bool preparePrivateDir_();

  QString m_version;
  QString m_expectedDigest;
  bool m_busy = false;
  bool m_staged = false;
  int m_progress = 0;
  QNetworkAccessManager m_net;
  QString m_apiBase;
  QString m_downloadUrl;
  QString m_signature;
  QString m_installerPath;
  QString m_currentVersion;
  QByteArray m_verifiedDigest;
  bool m_applyWhenStaged = false;
  bool m_applyToTray = false;
  QFile m_file;
  QByteArray m_publicKey;
  QList<QByteArray> m_pins;
  os::InstallKind m_kind;
  QString m_downloadDir;
  QString m_relaunchExe;
};

} // namespace tw
