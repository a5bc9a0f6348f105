#include "tray.h"

#include "brandmark.h"

#include "tidewell/facade/backend.h"

#include <QApplication>
#include <QMenu>
#include <QWindow>

#include <cmath>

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
  // The window's colours where the platform draws the menu itself (a menu
  // exported to the desktop's own tray is drawn by the desktop).
  m_menu->setStyleSheet(
      QStringLiteral("QMenu { background: #161A22; color: #E8EAF0; border: 1px solid #2A303C; padding: 6px; }"
                     "QMenu::item { padding: 6px 18px; border-radius: 6px; }"
                     "QMenu::item:selected { background: #2A2018; color: #FF6A2B; }"
                     "QMenu::item:disabled { color: #858C9B; }"
                     "QMenu::separator { height: 1px; background: #2A303C; margin: 5px 8px; }"));
  m_menu->addAction(QStringLiteral("Abrir Tidewell"), this, &Tray::openWindow);
  m_menu->addSeparator();
  m_menu->addAction(QStringLiteral("Sair"), this, &Tray::quit_);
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

void Tray::follow(Backend& backend) {
  m_backend = &backend;
  m_idleIcon = brandMarkIcon(false);
  m_boostIcon = brandMarkIcon(true);
  m_status = new QAction(m_menu);
  m_status->setEnabled(false);
  m_toggle = new QAction(m_menu);
  connect(m_toggle, &QAction::triggered, &backend, &Backend::toggleBoost);
  QAction* first = m_menu->actions().value(0);
  m_menu->insertAction(first, m_status);
  m_menu->insertAction(first, m_toggle);
  m_menu->insertSeparator(first);
  connect(&backend, &Backend::liveChanged, this, &Tray::showState_);
  connect(&backend, &Backend::notice, this, [this](const QString& title, const QString& text) {
    if (m_balloonSupported && m_balloon)
      m_balloon(title, text, QIcon(), kBalloonMs);
  });
  m_shownBoosting = !backend.boosting(); // so the first look sets everything
  showState_();
}

void Tray::showState_() {
  if (!m_backend)
    return;
  const bool boosting = m_backend->boosting();
  const double latency = m_backend->latency();
  QString status = boosting ? QStringLiteral("Boost ligado") : QStringLiteral("Boost desligado");
  // The relay's latency says nothing of the game while its server answers
  // none of the relayed connections.
  if (boosting && m_backend->noServerReply())
    status += QStringLiteral(" · sem resposta do servidor do jogo");
  else if (boosting && std::isfinite(latency) && latency >= 0)
    status += QStringLiteral(" · %1 ms").arg(std::lround(latency));
  m_status->setText(status);
  m_icon->setToolTip(QStringLiteral("Tidewell — ") + status);
  if (boosting == m_shownBoosting)
    return;
  m_shownBoosting = boosting;
  m_toggle->setText(boosting ? QStringLiteral("Desligar boost") : QStringLiteral("Ligar boost"));
  m_icon->setIcon(boosting ? m_boostIcon : m_idleIcon);
}

void Tray::setBalloonSink(Balloon sink, bool supported) {
  m_balloon = std::move(sink);
  m_balloonSupported = supported;
}

void Tray::quit_() {
  // Following the facade, the user's quit goes through it: it asks first
  // while a match uses the relay.
  if (m_backend)
    m_backend->requestQuit();
  else
    QCoreApplication::quit();
}

void Tray::showWindow() {
  if (!m_window)
    return;
  // Out of the taskbar too: a minimised window shown as it is stays out of
  // sight (maximised stays maximised).
  m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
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
