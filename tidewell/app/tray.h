#pragma once
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

class QAction;
class QMenu;
class QWindow;

namespace tw {

class Backend;

// The tray icon: brings the main window back, quits the program, and tells
// the user once per process that closing the window keeps it running. When
// it follows the facade it also shows the boost's state (icon, tooltip, the
// menu's first line), starts and stops the boost, turns the facade's
// notices into notifications, and quits through the facade (which asks
// first while a match uses the relay).
class Tray : public QObject {
  Q_OBJECT
public:
  using Balloon = std::function<void(const QString& title, const QString& text, const QIcon& icon, int ms)>;

  static constexpr int kBalloonMs = 4000;

  // A tray needs a system tray and an icon to show.
  static bool canCreate(const QIcon& icon);

  Tray(QWindow* window, const QIcon& icon, QObject* parent = nullptr);
  ~Tray() override;

  // Shows the icon; `startedInTray` (the program was started with --tray)
  // announces the start in a balloon.
  void start(bool startedInTray);

  // Shows the boost of this facade and offers to start and stop it.
  void follow(Backend& backend);

  QSystemTrayIcon* icon() { return m_icon; }
  QMenu* menu() { return m_menu; }

  // Test seam: where balloons go and whether the tray supports them.
  void setBalloonSink(Balloon sink, bool supported);

  // Whether the "keeps running in the tray" hint was shown in this process.
  static bool hintShown();

  void showWindow(); // last state but minimised, raised and activated
  void openWindow(); // restored to normal, raised and activated

private:
  void onActivated_(QSystemTrayIcon::ActivationReason reason);
  void onVisibility_(bool visible);
  void balloon_(const QString& text, const QIcon& icon);
  void showState_();
  void quit_();

  QPointer<QWindow> m_window;
  QSystemTrayIcon* m_icon = nullptr;
  QMenu* m_menu = nullptr;
  QPointer<Backend> m_backend;
  QAction* m_status = nullptr; // the boost's state, not clickable
  QAction* m_toggle = nullptr; // "Ligar boost" / "Desligar boost"
  bool m_shownBoosting = false;
  QIcon m_idleIcon, m_boostIcon;
  QIcon m_windowIcon;
  Balloon m_balloon;
  bool m_balloonSupported = false;
};

} // namespace tw
