#include "tray.h"

#include <QApplication>
#include <QMenu>
#include <QWindow>

namespace tw {

namespace {
// Shown at most once per process, whatever becomes of the tray object.
bool g_hintShown = false;
} // namespace

bool Tray::canCreate(const QIcon& icon) {
  return !icon.isNull() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool Tray::hintShown() {
  return g_hintShown;
}

Tray::Tray(QWindow* window, const QIcon& icon, QObject* parent)
    : QObject(parent), m_window(window), m_windowIcon(icon) {
  m_icon = new QSystemTrayIcon(icon, this);
  m_icon->setToolTip(QStringLiteral("Tidewell"));
  m_balloonSupported = QSystemTrayIcon::supportsMessages();
  m_balloon = [this](const QString& title, const QString& text, const QIcon& ic, int ms) {
    if (ic.isNull())
      m_icon->showMessage(title, text, QSystemTrayIcon::Information, ms);
    else
      m_icon->showMessage(title, text, ic, ms);
  };

  m_menu = new QMenu();
  m_menu->addAction(QStringLiteral("Abrir Tidewell"), this, &Tray::openWindow);
  m_menu->addSeparator();
  m_menu->addAction(QStringLiteral("Sair"), qApp, &QCoreApplication::quit);
  m_icon->setContextMenu(m_menu);

  connect(m_icon, &QSystemTrayIcon::activated, this, &Tray::onActivated_);
  if (window)
    connect(window, &QWindow::visibleChanged, this, &Tray::onVisibility_);
}

void Tray::start(bool startedInTray) {
  if (startedInTray && m_balloonSupported)
    balloon_(QStringLiteral("Iniciado com o Windows — rodando na bandeja."), QIcon());
  m_icon->show();
}

Tray::~Tray() {
  m_icon->hide();
  delete m_menu; // a QMenu cannot be parented to a non-widget
}

void Tray::setBalloonSink(Balloon sink, bool supported) {
  m_balloon = std::move(sink);
  m_balloonSupported = supported;
}

void Tray::showWindow() {
  if (!m_window)
    return;
  m_window->setVisible(true);
  m_window->raise();
  m_window->requestActivate();
}

void Tray::openWindow() {
  if (!m_window)
    return;
  m_window->showNormal();
  m_window->raise();
  m_window->requestActivate();
}

void Tray::onActivated_(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
    showWindow();
}

void Tray::onVisibility_(bool visible) {
  if (visible || g_hintShown || !m_balloonSupported)
    return;
  g_hintShown = true;
  balloon_(QStringLiteral("Segue rodando na bandeja — botão direito para sair."), m_windowIcon);
}

void Tray::balloon_(const QString& text, const QIcon& icon) {
  if (m_balloon)
    m_balloon(QStringLiteral("Tidewell"), text, icon, kBalloonMs);
}

} // namespace tw
