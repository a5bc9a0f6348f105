// tw-iconsizes: writes the application icon at the hicolor theme's sizes.
// Usage: tw-iconsizes <source.png> <output dir> <size>...
// Each size lands in <output dir>/<size>x<size>/apps/tidewell.png; a size
// larger than the source is refused rather than blown up.
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tw-iconsizes <source.png> <output dir> <size>...\n");
    return 2;
  }
  const QImage source(QString::fromLocal8Bit(argv[1]));
  if (source.isNull() || source.width() != source.height()) {
    std::fprintf(stderr, "tw-iconsizes: %s is not a square image\n", argv[1]);
    return 1;
  }
  const QDir out(QString::fromLocal8Bit(argv[2]));
  for (int i = 3; i < argc; ++i) {
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
    if (!ok || size < 8 || size > source.width()) {
      std::fprintf(stderr, "tw-iconsizes: size %s must be 8..%d\n", argv[i], source.width());
      return 1;
    }
    const QString dir = QStringLiteral("%1x%1/apps").arg(size);
    if (!out.mkpath(dir)) {
      std::fprintf(stderr, "tw-iconsizes: cannot create %s\n", qUtf8Printable(out.filePath(dir)));
      return 1;
    }
    const QImage scaled = size == source.width()
                              ? source
                              : source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QString file = out.filePath(dir + QStringLiteral("/tidewell.png"));
    if (!scaled.convertToFormat(QImage::Format_ARGB32).save(file, "PNG")) {
      std::fprintf(stderr, "tw-iconsizes: cannot write %s\n", qUtf8Printable(file));
      return 1;
    }
  }
  return 0;
}
