/*
 * Finds the per-user data folder from environment variables, moves an older folder under the home
 * folder into it, and checks that the folder can be written. migrateLegacyDataDir() calls
 * dataDir() and stops at a non-empty target, so it moves data only before anything has been
 * created there.
 */
#include "datadir.h"

#include "jsonfile.h"
#include "logareas.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace tw {

namespace {

// A lone "/" is kept, while "/home/u//" becomes "/home/u".
QString withoutTrailingSeparators(QString path) {
  while (path.size() > 1 && (path.endsWith(u'/') || path.endsWith(u'\\')))
    path.chop(1);
  return path;
}

// Folders, files and links of `from` recreated under `to` (which exists).
bool copyTree(const QString& from, const QString& to) {
  const QFileInfoList entries =
      QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& e : entries) {
    const QString target = to + u'/' + e.fileName();
    // Tested before isDir(), which is also true for a link to a folder: the link is recreated with
    // its target, not followed.
    if (e.isSymLink()) {
      if (!QFile::link(e.symLinkTarget(), target))
        return false;
    } else if (e.isDir()) {
      if (!QDir().mkdir(target) || !copyTree(e.filePath(), target))
        return false;
    } else if (!QFile::copy(e.filePath(), target)) {
      return false;
    }
  }
  return true;
}

} // namespace

QString dataDir() {
  const QString appdata = qEnvironmentVariable("APPDATA");
  if (!appdata.isEmpty())
    return withoutTrailingSeparators(appdata) + QStringLiteral("/Tidewell");
  QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (xdg.isEmpty() || !QDir::isAbsolutePath(xdg))
    xdg = QDir::homePath() + QStringLiteral("/.local/share");
  return withoutTrailingSeparators(xdg) + QStringLiteral("/Tidewell");
}

QString migrateLegacyDataDir() {
  if (!qEnvironmentVariable("APPDATA").isEmpty())
    return {};
  const QString legacy = QDir::homePath() + QStringLiteral("/Tidewell");
  const QString target = dataDir();
  const QFileInfo old(legacy);
  // Also stops when both paths resolve to one folder, as when XDG_DATA_HOME equals the home
  // folder.
  if (!old.isDir() || old.isSymLink() || QFileInfo(target).absoluteFilePath() == old.absoluteFilePath())
    return {};
  if (QFileInfo::exists(target)) {
    if (!QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
      return QStringLiteral("both %1 and %2 hold data; %1 was left as it is").arg(legacy, target);
    // Removed so the rename below can take its name.
    QDir().rmdir(target);
  }
  // A failed rename, whatever its cause, falls through to the copy.
  QDir().mkpath(QFileInfo(target).path());
  if (QDir().rename(legacy, target))
    return QStringLiteral("data moved from %1 to %2").arg(legacy, target);
  // Another file system: a whole copy first, the old folder removed after.
  if (!QDir().mkdir(target) || !copyTree(legacy, target)) {
    // Leaves the target missing, so the next start tries the move again.
    QDir(target).removeRecursively();
    return QStringLiteral("could not move %1 to %2; the data stays in %1 for now").arg(legacy, target);
  }
  QDir(legacy).removeRecursively();
  return QStringLiteral("data copied from %1 to %2").arg(legacy, target);
}

QString dataDirProblem(const QString& dir) {
  QDir().mkpath(dir); // a failure shows in the probe below, with its cause
  // Deleted when probe goes out of scope, so the check leaves no file behind.
  QTemporaryFile probe(dir + QStringLiteral("/.write-test-XXXXXX"));
  QString systemText;
  if (!probe.open())
    systemText = probe.errorString();
  else if (probe.write("x", 1) != 1 || !probe.flush())
    systemText = probe.errorString();
  else
    return {};
  qCWarning(lcCore, "data directory %s is not writable: %s", qUtf8Printable(dir), qUtf8Printable(systemText));
  return QStringLiteral(
             "Não foi possível gravar na pasta de dados %1: %2. Suas configurações não serão salvas.")
      .arg(QDir::toNativeSeparators(dir), fileErrorReason(systemText, dir + QStringLiteral("/config.json")));
}

} // namespace tw
