/*
 * Serves cover art by id from a given folder as HTTP responses. gameArt checks the id against a
 * short lowercase-alphanumeric pattern, so no slash or dot can reach the file name. It then tries
 * the .jpg, .png and .webp names in that order and answers with the first one readPlainFile
 * returns, with a one-day public cache header. Any other outcome is a JSON 422 or 404.
 */
#include "gameart.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace twa {
namespace {

HttpResponse refuse(int status, const QString& detail) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(QJsonObject{{"detail", detail}}).toJson(QJsonDocument::Compact);
  return r;
}

// The whole file when it is a regular file (not a link) of at most the
// limit; nullopt otherwise.
std::optional<QByteArray> readPlainFile(const QString& path) {
  // O_NOFOLLOW makes a symbolic link fail to open and O_NONBLOCK keeps a FIFO from blocking the
  // open; fstat below then refuses anything but a regular file.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  std::optional<QByteArray> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxGameArtBytes) {
    QByteArray data(qsizetype(st.st_size) + 1, Qt::Uninitialized); // one more: a file that grew
    qsizetype got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
      if (n <= 0 || (got += n) == data.size())
        break;
    }
    // Read room is one byte past the stat size, so a file that grew after fstat gives got >
    // st_size and is refused rather than sent cut short.
    if (got <= st.st_size) {
      data.truncate(got);
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

} // namespace

HttpResponse gameArt(const QString& dir, const QString& id) {
  static const QRegularExpression valid(QStringLiteral("^[a-z0-9]{1,32}$"));
  if (!valid.match(id).hasMatch())
    return refuse(422, QStringLiteral("Id de imagem inválido"));
  if (dir.isEmpty())
    return refuse(404, QStringLiteral("imagem não encontrada"));
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{"jpg", "image/jpeg"}, {"png", "image/png"}, {"webp", "image/webp"}};
  for (const auto& t : kTypes) {
    const auto data = readPlainFile(dir + u'/' + id + u'.' + QLatin1String(t.ext));
    if (!data)
      continue;
    HttpResponse image;
    image.contentType = t.type;
    image.body = *data;
    image.headers = {{"Cache-Control", "public, max-age=86400"}};
    return image;
  }
  return refuse(404, QStringLiteral("imagem não encontrada"));
}

} // namespace twa
