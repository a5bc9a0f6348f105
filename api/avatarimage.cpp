#include "avatarimage.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>

#include <cstring>

namespace twa {
namespace {

Q_LOGGING_CATEGORY(lcAvatar, "avatar")

// JPEG and GIF come from Qt's image-format plugins (PNG is built in). A
// missing plugin would make every such upload look like "not an image", so
// say it once in the log.
void warnIfFormatsMissing() {
  static const bool once = [] {
    const QList<QByteArray> have = QImageReader::supportedImageFormats();
    for (const char* f : {"png", "jpeg", "gif"})
      if (!have.contains(f))
        qCWarning(lcAvatar, "no image reader for %s (Qt image-format plugin missing)", f);
    return true;
  }();
  Q_UNUSED(once);
}

// A new image holding only the pixels of `img`: no text chunks or comments,
// no colour profile, nothing of the reader's metadata.
QImage barePixels(const QImage& img) {
  QImage out(img.size(), img.format());
  if (out.isNull())
    return out;
  const size_t line = size_t(qMin(out.bytesPerLine(), img.bytesPerLine()));
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(out.scanLine(y), img.constScanLine(y), line);
  return out;
}

QByteArray encode(const QImage& img, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  if (!writer.write(img))
    return {};
  return bytes;
}

} // namespace

AvatarError reencodeAvatar(const QByteArray& upload, AvatarImage& out) {
  warnIfFormatsMissing();
  QBuffer buffer;
  buffer.setData(upload);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true); // a JPEG's orientation is applied, not stored

  const QByteArray format = reader.format();
  if (format.isEmpty())
    return AvatarError::NotAnImage;
  const bool gif = format == "gif";
  if (format != "png" && format != "jpeg" && format != "jpg" && !gif)
    return AvatarError::Unsupported;

  // The header only: nothing is decoded yet.
  const QSize size = reader.size();
  if (size.width() <= 0 || size.height() <= 0)
    return AvatarError::NotAnImage;
  if (size.width() > kMaxAvatarSide || size.height() > kMaxAvatarSide ||
      qint64(size.width()) * size.height() > kMaxAvatarPixels)
    return AvatarError::TooLarge;

  reader.setAllocationLimit(kAvatarAllocationLimitMb);
  QImage img = reader.read(); // a GIF's first frame
  if (img.isNull())
    return AvatarError::NotAnImage;

  const bool alpha = img.hasAlphaChannel();
  img.convertTo(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (img.colorSpace().isValid() && img.colorSpace() != QColorSpace(QColorSpace::SRgb))
    img.convertToColorSpace(QColorSpace::SRgb);
  if (img.width() > kAvatarStoredSide || img.height() > kAvatarStoredSide) {
    // At least one pixel across: a 4096×1 strip stays 512×1, not empty.
    const QSize fit =
        img.size().scaled(kAvatarStoredSide, kAvatarStoredSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    img = img.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  img = barePixels(img);
  if (img.isNull())
    return AvatarError::NotAnImage;

  const bool png = alpha || gif;
  AvatarImage result;
  result.data = png ? encode(img, "png", -1) : encode(img, "jpeg", kAvatarJpegQuality);
  if (result.data.isEmpty())
    return AvatarError::NotAnImage;
  result.mime = png ? QStringLiteral("image/png") : QStringLiteral("image/jpeg");
  result.extension = png ? QStringLiteral(".png") : QStringLiteral(".jpg");
  out = std::move(result);
  return AvatarError::None;
}

} // namespace twa
