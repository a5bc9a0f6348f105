/*
 * Builds the overlay view: window flags, a transparent background and a place on the primary
 * screen, then the facade exposed to its QML engine before the source is set.
 */
#include "hud.h"

#include "tidewell/ui_qml/qml/backendtype.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>
#include <QUrl>

namespace tw {

Hud::Hud(Backend& facade, const QString& importPath, QWindow* parent) : QQuickView(parent) {
  setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
           Qt::WindowDoesNotAcceptFocus);
  setColor(Qt::transparent);
  setResizeMode(QQuickView::SizeViewToRootObject);
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen the overlay sits at (24, 24) from the origin.
  const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
  setPosition(origin + QPoint(kX, kY));

  engine()->addImportPath(importPath);
  engine()->addImportPath(QStringLiteral("qrc:/"));
  exposeBackend(*engine(), facade);

  const QString file = importPath + QStringLiteral("/Hud.qml");
  // A qrc: path is used as a URL as it stands; a local folder must become a file URL.
  setSource(importPath.startsWith(QLatin1String("qrc:")) ? QUrl(file) : QUrl::fromLocalFile(file));
}

Hud::~Hud() = default;

} // namespace tw
