#pragma once
// Profile avatars: an upload is decoded and drawn again by us, so what is
// stored and served is only pixels we wrote (no chunk, comment, colour
// profile or trailing byte of the sender survives). Needs Qt Gui's image
// classes, not a display: it runs under QCoreApplication.
#include <QByteArray>
#include <QString>

namespace twa {

// The header's size is checked before anything is decoded.
inline constexpr int kMaxAvatarSide = 4096;
inline constexpr qint64 kMaxAvatarPixels = qint64(kMaxAvatarSide) * kMaxAvatarSide;
// The decoder's own allocation limit, a second guard behind the header
// check: the largest accepted picture at 8 bytes a pixel (16-bit RGBA PNG).
inline constexpr int kAvatarAllocationLimitMb = int(kMaxAvatarPixels * 8 / (1024 * 1024));
// What is stored fits in this square, aspect ratio kept.
inline constexpr int kAvatarStoredSide = 512;
inline constexpr int kAvatarJpegQuality = 90;

struct AvatarImage {
  QByteArray data;   // the re-encoded bytes
  QString mime;      // "image/png" or "image/jpeg"
  QString extension; // ".png" or ".jpg"
};

enum class AvatarError {
  None,
  NotAnImage,  // not a PNG, JPEG or GIF we can read (includes a broken or truncated one)
  TooLarge,    // the header's width × height is over the limit
  Unsupported, // a picture, but of another format (BMP, ICO, ...)
};

// Decodes an uploaded avatar (PNG, JPEG or GIF, by content not by name),
// refusing before decoding when the header's width×height is over the
// limit, and re-encodes it: PNG when it has transparency or came as a GIF
// (its first frame), JPEG otherwise, scaled down to fit kAvatarStoredSide.
// `out` is set only when None is returned.
AvatarError reencodeAvatar(const QByteArray& upload, AvatarImage& out);

} // namespace twa
