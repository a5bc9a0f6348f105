/*
 * Reads and writes small state files with a size bound, keeps unusable ones aside as "<path>.bad",
 * and turns system error texts into Portuguese causes. readJsonObject() builds on
 * readBoundedFile() and keepUnusableFile(), while writeJsonFile() goes through QSaveFile and asks
 * fileErrorReason() for the text shown to the user. The functions share no state.
 */
#include "jsonfile.h"
#include "logareas.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tw {

FileReadStatus readBoundedFile(const QString& path, qint64 maxBytes, QByteArray& out) {
  // Cleared first so every non-Ok result leaves out empty.
  out.clear();
  // Only regular files: a FIFO would block the open, a device never ends.
  const QFileInfo info(path);
  if (!info.isFile())
    return FileReadStatus::Missing;
  // Checked before opening, so an oversized file is rejected without reading any of it.
  if (info.size() > maxBytes)
    return FileReadStatus::TooLarge;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return FileReadStatus::Missing;
  // The size may have changed since the look above: never read past the bound.
  out = f.read(maxBytes + 1);
  // Asking for one byte more than the bound tells an over-long file apart from one of exactly
  // maxBytes: with maxBytes 4, a 5-byte read is TooLarge.
  if (out.size() > maxBytes) {
    out.clear();
    return FileReadStatus::TooLarge;
  }
  return FileReadStatus::Ok;
}

bool keepUnusableFile(const QString& path, bool move) {
  const QString keep = path + QStringLiteral(".bad");
  // QFile::rename and QFile::copy refuse an existing destination, so the older .bad is removed
  // first.
  QFile::remove(keep);
  const bool kept = move ? QFile::rename(path, keep) : QFile::copy(path, keep);
  if (kept)
    qCWarning(lcCore, "%s is not usable; kept it as %s", qUtf8Printable(QFileInfo(path).fileName()),
              qUtf8Printable(QFileInfo(keep).fileName()));
  else
    qCWarning(lcCore, "%s is not usable and could not be kept aside",
              qUtf8Printable(QFileInfo(path).fileName()));
  return kept;
}

JsonRead readJsonObject(const QString& path, qint64 maxBytes) {
  JsonRead r;
  QByteArray bytes;
  switch (readBoundedFile(path, maxBytes, bytes)) {
  case FileReadStatus::Missing: return r;
  case FileReadStatus::TooLarge:
    qCWarning(lcCore, "%s is larger than %lld bytes; not read", qUtf8Printable(QFileInfo(path).fileName()),
              static_cast<long long>(maxBytes));
    r.status = JsonReadStatus::TooLarge;
    keepUnusableFile(path, true);
    return r;
  case FileReadStatus::Ok: break;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  // A valid top-level array or scalar still counts as Malformed.
  if (err.error == QJsonParseError::NoError && doc.isObject()) {
    r.object = doc.object();
    r.status = JsonReadStatus::Ok;
    return r;
  }
  r.status = JsonReadStatus::Malformed;
  keepUnusableFile(path, false);
  return r;
}

bool writeJsonFile(const QString& path, const QJsonDocument& doc, QJsonDocument::JsonFormat format,
                   QString* reason) {
  QSaveFile f(path);
  auto fail = [&] {
    qCWarning(lcCore, "could not write %s: %s", qUtf8Printable(QFileInfo(path).fileName()),
              qUtf8Printable(f.errorString()));
    if (reason)
      *reason = fileErrorReason(f.errorString(), path);
    return false;
  };
  if (!f.open(QIODevice::WriteOnly))
    return fail();
  const QByteArray bytes = doc.toJson(format);
  // QSaveFile does not notice a write error raised while its buffer is
  // flushed inside commit() and would publish a truncated file: flush here
  // and check.
  if (f.write(bytes) != bytes.size() || !f.flush()) {
    // fail() runs before cancelWriting() so the logged cause is the write error's.
    const bool failed = fail();
    f.cancelWriting();
    return failed;
  }
  // commit() puts the temporary file in place; when it fails, the old file remains.
  if (!f.commit())
    return fail();
  return true;
}

QString fileErrorReason(const QString& systemText, const QString& path) {
  // Walks up to the first path that exists or is a link. For /a/b/c/config.json, where /a/b is a
  // plain file and /a/b/c is absent, the walk stops at /a/b and names it.
  if (!path.isEmpty()) {
    // A file standing where a folder must be is the one cause worth naming
    // precisely: the user can see and remove it.
    for (QString dir = QFileInfo(path).absolutePath();;) {
      const QFileInfo info(dir);
      if (info.exists() || info.isSymLink()) {
        if (!info.isDir())
          return QStringLiteral("existe um arquivo chamado %1 no lugar da pasta")
              .arg(QDir::toNativeSeparators(dir));
        break;
      }
      const QString parent = QFileInfo(dir).absolutePath();
      // A root is its own parent, which ends the walk.
      if (parent == dir)
        break;
      dir = parent;
    }
    if (QFileInfo(path).isDir())
      return QStringLiteral("existe uma pasta chamada %1 no lugar do arquivo")
          .arg(QDir::toNativeSeparators(path));
  }
  const QString t = systemText.toLower();
  const auto has = [&t](const char* fragment) { return t.contains(QLatin1String(fragment)); };
  // Tried in order and the first match wins, so "disk full" outranks "permission" in one text.
  if (has("no space") || has("not enough space") || has("disk full") || has("disk is full"))
    return QStringLiteral("o disco está cheio");
  if (has("quota"))
    return QStringLiteral("a cota de disco acabou");
  if (has("file too large"))
    return QStringLiteral("o arquivo passou do tamanho permitido");
  if (has("read-only") || has("write-protected") || has("write protected"))
    return QStringLiteral("o disco é somente leitura");
  if (has("permission") || has("access is denied") || has("access denied") || has("not permitted") ||
      has("acesso negado"))
    return QStringLiteral("permissão negada");
  if (has("not a directory"))
    return QStringLiteral("existe um arquivo no lugar de uma pasta");
  if (has("is a directory"))
    return QStringLiteral("existe uma pasta no lugar do arquivo");
  if (has("no such file") || has("cannot find the path"))
    return QStringLiteral("a pasta não existe");
  if (has("too many open files"))
    return QStringLiteral("arquivos abertos demais");
  return QStringLiteral("erro do sistema de arquivos");
}

} // namespace tw
