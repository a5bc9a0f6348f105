// Avatar uploads: PNG, JPEG and GIF decoded by content and written again by
// us (scaled to fit 512×512), oversized headers refused before decoding,
// polyglots and other bytes refused; runs under QCoreApplication only.
#include "api/avatarimage.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

using twa::AvatarError;
using twa::AvatarImage;

Q_DECLARE_METATYPE(twa::AvatarError)

namespace {

QByteArray encoded(const QImage& img, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!img.save(&buffer, format, quality))
    qFatal("could not write a %s test image", format);
  return bytes;
}

// A picture with colour in both directions, so scaling and re-encoding
// cannot pass by accident.
QImage picture(int w, int h, QImage::Format format) {
  QImage img(w, h, format);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixel(
          x, y, qRgba(x * 255 / w, y * 255 / h, 128, format == QImage::Format_ARGB32 ? (x + y) % 256 : 255));
  return img;
}

quint32 crc32(const QByteArray& data) {
  quint32 c = 0xffffffffu;
  for (const char ch : data) {
    c ^= quint8(ch);
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

QByteArray pngChunk(const char* type, const QByteArray& payload) {
  QByteArray body = QByteArray(type, 4) + payload;
  QByteArray out(4, '\0');
  qToBigEndian(quint32(payload.size()), out.data());
  out += body;
  QByteArray crc(4, '\0');
  qToBigEndian(crc32(body), crc.data());
  return out + crc;
}

// A PNG whose valid header claims `w`×`h` RGBA pixels and whose data is an
// empty stream: only a reader that decodes would notice.
QByteArray pngHeaderOnly(quint32 w, quint32 h) {
  QByteArray ihdr(13, '\0');
  qToBigEndian(w, ihdr.data());
  qToBigEndian(h, ihdr.data() + 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", QByteArray::fromHex("789c030000000001")) + pngChunk("IEND", {});
}

// A GIF (Qt writes none) of one frame per colour index, each filling the
// whole w×h screen, from a four-colour palette: red, green, blue, white.
// LZW with a clear code before every two pixels keeps codes at 3 bits.
QByteArray gif(int w, int h, const QList<int>& frames) {
  QByteArray out("GIF89a");
  auto le16 = [&out](int v) { out += char(v & 0xff), out += char(v >> 8); };
  le16(w);
  le16(h);
  out += char(0x81); // global palette of 4 entries
  out += char(0);
  out += char(0);
  out += QByteArray::fromHex("ff000000ff000000ffffffff");
  for (const int colour : frames) {
    out += QByteArray::fromHex("21f904000a0000"); // 0.1 s, no transparency
    out += char(0);
    out += ',';
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    out += char(0);
    out += char(2); // minimum code size
    QByteArray codes;
    quint32 acc = 0;
    int bits = 0;
    auto put = [&](int code) {
      acc |= quint32(code) << bits;
      bits += 3;
      while (bits >= 8) {
        codes += char(acc & 0xff);
        acc >>= 8;
        bits -= 8;
      }
    };
    for (int i = 0; i < w * h; ++i) {
      if (i % 2 == 0)
        put(4); // clear
      put(colour);
    }
    put(5); // end
    if (bits > 0)
      codes += char(acc & 0xff);
    for (qsizetype i = 0; i < codes.size(); i += 255) {
      const QByteArray block = codes.mid(i, 255);
      out += char(block.size());
      out += block;
    }
    out += char(0);
  }
  out += ';';
  return out;
}

QImage filled(int w, int h, QRgb colour) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(colour);
  return img;
}

} // namespace

class TstApiAvatar : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void reencode_data();
  void reencode();
  void nothingOfTheSenderIsKept();
};

void TstApiAvatar::initTestCase() {
  // The JPEG and GIF readers are plugins: they must load without a
  // QGuiApplication, as in the server.
  QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
  const QList<QByteArray> formats = QImageReader::supportedImageFormats();
  for (const char* f : {"png", "jpeg", "gif"})
    QVERIFY2(formats.contains(f), f);
}

void TstApiAvatar::reencode_data() {
  QTest::addColumn<QByteArray>("upload");
  QTest::addColumn<AvatarError>("error");
  QTest::addColumn<QString>("mime");
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QImage>("pixels"); // exact ARGB32 result when lossless; null otherwise

  // Stored uncompressed, so that the same pixels written by us differ.
  const QImage alpha = picture(64, 48, QImage::Format_ARGB32);
  QTest::newRow("png with alpha") << encoded(alpha, "png", 100) << AvatarError::None << "image/png"
                                  << QSize(64, 48) << alpha;
  QTest::newRow("jpeg") << encoded(picture(120, 90, QImage::Format_RGB32), "jpeg") << AvatarError::None
                        << "image/jpeg" << QSize(120, 90) << QImage();
  QTest::newRow("opaque png scaled") << encoded(picture(2000, 1000, QImage::Format_RGB32), "png")
                                     << AvatarError::None << "image/jpeg" << QSize(512, 256) << QImage();
  QTest::newRow("thin strip keeps a row") << encoded(picture(4096, 1, QImage::Format_ARGB32), "png")
                                          << AvatarError::None << "image/png" << QSize(512, 1) << QImage();
  QTest::newRow("gif first frame") << gif(40, 30, {0, 2}) << AvatarError::None << "image/png" << QSize(40, 30)
                                   << filled(40, 30, qRgb(255, 0, 0));

  QTest::newRow("header of 30000x30000")
      << pngHeaderOnly(30000, 30000) << AvatarError::TooLarge << QString() << QSize() << QImage();
  QTest::newRow("4097 wide") << encoded(picture(4097, 1, QImage::Format_RGB32), "png")
                             << AvatarError::TooLarge << QString() << QSize() << QImage();
  QTest::newRow("png signature then html")
      << QByteArray("\x89PNG\r\n\x1a\n<html><script>alert(document.cookie)</script></html>")
      << AvatarError::NotAnImage << QString() << QSize() << QImage();
  QByteArray noise(4096, '\0');
  QRandomGenerator rng(20240611);
  rng.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
  QTest::newRow("random bytes") << noise << AvatarError::NotAnImage << QString() << QSize() << QImage();
  QTest::newRow("bmp") << encoded(picture(16, 16, QImage::Format_RGB32), "bmp") << AvatarError::Unsupported
                       << QString() << QSize() << QImage();
}

void TstApiAvatar::reencode() {
  QFETCH(QByteArray, upload);
  QFETCH(AvatarError, error);
  QFETCH(QString, mime);
  QFETCH(QSize, size);
  QFETCH(QImage, pixels);

  AvatarImage out;
  QCOMPARE(twa::reencodeAvatar(upload, out), error);
  if (error != AvatarError::None) {
    QVERIFY(out.data.isEmpty());
    return;
  }
  QCOMPARE(out.mime, mime);
  QCOMPARE(out.extension, mime == u"image/png" ? QStringLiteral(".png") : QStringLiteral(".jpg"));
  QVERIFY(out.data != upload);

  // What is stored is what its type says, by content, and decodes again.
  QBuffer buffer(&out.data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  QCOMPARE(reader.format(), mime == u"image/png" ? QByteArray("png") : QByteArray("jpeg"));
  const QImage back = reader.read();
  QVERIFY2(!back.isNull(), qPrintable(reader.errorString()));
  QCOMPARE(back.size(), size);
  if (!pixels.isNull())
    QCOMPARE(back.convertToFormat(QImage::Format_ARGB32), pixels.convertToFormat(QImage::Format_ARGB32));
}

// Text chunks, comments and bytes after the image's end are the sender's
// and are not written back.
void TstApiAvatar::nothingOfTheSenderIsKept() {
  QImage img = picture(32, 32, QImage::Format_ARGB32);
  img.setText("Comment", "<script>alert(1)</script>");
  const QByteArray png = encoded(img, "png") + "<html><script>alert(2)</script></html>";
  QVERIFY(png.contains("alert(1)"));

  QImage opaque = picture(32, 32, QImage::Format_RGB32);
  opaque.setText("Description", "<script>alert(3)</script>");
  const QByteArray jpeg = encoded(opaque, "jpeg");
  QVERIFY(jpeg.contains("alert(3)"));

  for (const QByteArray& upload : {png, jpeg}) {
    AvatarImage out;
    QCOMPARE(twa::reencodeAvatar(upload, out), AvatarError::None);
    QVERIFY(!out.data.contains("script"));
    QVERIFY(!out.data.contains("alert"));
    QVERIFY(QImage::fromData(out.data).text().isEmpty());
  }
}

QTEST_GUILESS_MAIN(TstApiAvatar)
#include "tst_api_avatar.moc"
