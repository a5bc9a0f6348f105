#pragma once
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>

class QMenu;
class QWindow;

namespace tw {

// The tray icon: brings the main window back, quits the program, and tells
// the user once per process that closing the window keeps it running.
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

  QSystemTrayIcon* icon() { return m_icon; }
  QMenu* menu() { return m_menu; }

  // Test seam: where balloons go and whether the tray supports them.
  void setBalloonSink(Balloon sink, bool supported);

  // Whether the "keeps running in the tray" hint was shown in this process.
  static bool hintShown();

  void showWindow(); // last state, raised and activated
  void openWindow(); // restored to normal, raised and activated

private:
  void onActivated_(QSystemTrayIcon::ActivationReason reason);
  void onVisibility_(bool visible);
  void balloon_(const QString& text, const QIcon& icon);

  QPointer<QWindow> m_window;
  QSystemTrayIcon* m_icon = nullptr;
  QMenu* m_menu = nullptr;
  QIcon m_windowIcon;
  Balloon m_balloon;
  bool m_balloonSupported = false;
};

} // namespace tw
